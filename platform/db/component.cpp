/*
 * Keeps the owner's list in step: construction adds the component, destruction removes it, clears
 * its children's owner pointers and notifies the owner.
 */
#include "platform/db/component.h"

#include <algorithm>

namespace qv {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_ != nullptr)
    owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  state_ += TComponentStateItem::csDestroying;
  for (TComponent* c : components_)
    c->owner_ = nullptr;
  if (owner_ != nullptr) {
    auto& list = owner_->components_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    owner_->Notification(*this, true);
  }
}

}  // namespace qv
