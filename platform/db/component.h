#pragma once
// TComponent: the named part of a form or a program that the dataset framework builds on.
//
//   TComponent form(nullptr);  form.SetName("frmMain");
//   TComponent table(&form);   table.SetName("QvMemTable1");
//
// An owner does not own its components here: whoever made a component destroys it (a form
// holds its parts by value or unique_ptr). The owner pointer names the component in error
// texts and tells it where it lives; a component tells its owner when it goes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/enum_set.h"

namespace qv {

enum class TComponentStateItem : std::uint8_t {
  csLoading,  // its stored settings are being read
  csReading,
  csWriting,
  csDestroying,  // its destructor runs
  csDesigning,
  csAncestor,
  csUpdating,
  csFixups,
  csFreeNotification,
  csInline,
  csDesignInstance,
};
using TComponentState = EnumSet<TComponentStateItem>;

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  virtual ~TComponent();

  const std::string& Name() const { return name_; }
  virtual void SetName(std::string_view name) { name_ = name; }
  TComponent* Owner() const { return owner_; }
  TComponentState ComponentState() const { return state_; }
  bool IsLoading() const { return state_.Contains(TComponentStateItem::csLoading); }
  bool IsDestroying() const { return state_.Contains(TComponentStateItem::csDestroying); }
  bool IsDesigning() const { return state_.Contains(TComponentStateItem::csDesigning); }
  const std::vector<TComponent*>& Components() const { return components_; }

  // Reading of stored settings: Loading sets csLoading, Loaded clears it (overrides act on the
  // settings read, then call the base).
  void BeginLoading() { state_ += TComponentStateItem::csLoading; }
  virtual void Loaded() { state_ -= TComponentStateItem::csLoading; }
  // Marks the component as being destroyed (a derived destructor calls it first).
  void Destroying() { state_ += TComponentStateItem::csDestroying; }
  void SetDesigning(bool value) {
    if (value)
      state_ += TComponentStateItem::csDesigning;
    else
      state_ -= TComponentStateItem::csDesigning;
  }

 protected:
  // `component` leaves its owner (it is destroyed): a holder of a reference to it forgets it.
  virtual void Notification(TComponent& component, bool removing) {
    (void)component;
    (void)removing;
  }

 private:
  std::string name_;
  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
  TComponentState state_;
};

}  // namespace qv
