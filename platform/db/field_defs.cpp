/*
 * Implements the field and index definition lists, each owning its definitions through unique_ptr
 * and finding names with SameText, which compares without ASCII case. Every structural change
 * clears the list's updated_ flag, so the next Update() calls the hook that refills the list. A
 * field definition creates its child list on first use and finds its parent through the list that
 * owns it, which lets Flat walk the tree depth first. Index definitions are found by name for Add
 * and Find, and by a leading run of their field list for GetIndexForFields.
 */
#include "platform/db/field_defs.h"

#include <cctype>

#include "platform/db/db_error.h"

namespace qv {

// Lengths are compared first; each byte is cast to unsigned char because std::tolower requires a
// value representable as unsigned char.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

TFieldDef::TFieldDef(TFieldDefs* owner, std::string_view name, TFieldType type, std::int32_t size,
                     std::int32_t field_no)
    : owner_(owner), name_(name), data_type_(type), size_(size), field_no_(field_no) {}

// The new child list records this definition as its parent, which is how a child's Parent() finds
// it.
TFieldDefs& TFieldDef::ChildDefs() {
  if (!child_defs_)
    child_defs_ = std::make_unique<TFieldDefs>(this);
  return *child_defs_;
}

// Does not create the child list, unlike ChildDefs.
bool TFieldDef::HasChildDefs() const {
  return child_defs_ && child_defs_->Count() > 0;
}

// A top-level list has no parent definition, so its entries return nullptr.
TFieldDef* TFieldDef::Parent() const {
  return owner_ ? owner_->ParentDef() : nullptr;
}

TFieldDef& TFieldDefs::Add(std::string_view name, TFieldType type, std::int32_t size,
                           bool required) {
  // The field number is the position after the last entry: the third Add gets 3; faRequired is
  // added to whatever attributes the definition already has.
  TFieldDef& def = AddFieldDef(name, type, size, Count() + 1);
  if (required)
    def.SetAttributes(def.Attributes() + TFieldAttribute::faRequired);
  return def;
}

TFieldDef& TFieldDefs::AddFieldDef(std::string_view name, TFieldType type, std::int32_t size,
                                   std::int32_t field_no) {
  items_.push_back(std::make_unique<TFieldDef>(this, name, type, size, field_no));
  updated_ = false;
  return *items_.back();
}

void TFieldDefs::Clear() {
  items_.clear();
  updated_ = false;
}

TFieldDef* TFieldDefs::Find(std::string_view name) const {
  for (const auto& d : items_) {
    if (SameText(d->Name(), name))
      return d.get();
  }
  return nullptr;
}

std::int32_t TFieldDefs::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (SameText(items_[i]->Name(), name))
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

// Checks HasChildDefs first so walking does not create empty child lists; for ID and Addr with
// child City the order is ID, Addr, City.
std::vector<TFieldDef*> TFieldDefs::Flat() const {
  std::vector<TFieldDef*> out;
  for (const auto& d : items_) {
    out.push_back(d.get());
    if (d->HasChildDefs()) {
      for (TFieldDef* c : d->ChildDefs().Flat())
        out.push_back(c);
    }
  }
  return out;
}

// The hook itself must set the flag; if it does not, every later Update calls it again.
void TFieldDefs::Update() {
  if (!updated_ && update_hook_)
    update_hook_();
}

// Copies every property but owner_, so the target stays in its own list.
void TIndexDef::Assign(const TIndexDef& source) {
  name_ = source.name_;
  fields_ = source.fields_;
  desc_fields_ = source.desc_fields_;
  case_ins_fields_ = source.case_ins_fields_;
  expression_ = source.expression_;
  source_ = source.source_;
  options_ = source.options_;
  grouping_level_ = source.grouping_level_;
}

TIndexDef& TIndexDefs::AddIndexDef() {
  items_.push_back(std::make_unique<TIndexDef>(this));
  updated_ = false;
  return *items_.back();
}

// The duplicate check ignores case and runs before anything is added, so a refused name leaves the
// list unchanged. With ixExpression the text becomes the expression and Fields stays empty.
TIndexDef& TIndexDefs::Add(std::string_view name, std::string_view fields, TIndexOptions options) {
  if (FindIndexDef(name) != nullptr)
    DatabaseError(kSDuplicateIndexName, {name});
  TIndexDef& def = AddIndexDef();
  def.SetName(name);
  if (options.Contains(TIndexOption::ixExpression))
    def.SetExpression(fields);
  else
    def.SetFields(fields);
  def.SetOptions(options);
  return def;
}

// Marks the list out of date, as adding does.
void TIndexDefs::Delete(std::int32_t index) {
  items_.erase(items_.begin() + index);
  updated_ = false;
}

void TIndexDefs::Clear() {
  items_.clear();
  updated_ = false;
}

TIndexDef* TIndexDefs::FindIndexDef(std::string_view name) const {
  std::int32_t i = IndexOf(name);
  return i < 0 ? nullptr : items_[static_cast<std::size_t>(i)].get();
}

std::int32_t TIndexDefs::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (SameText(items_[i]->Name(), name))
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

TIndexDef& TIndexDefs::Find(std::string_view name) const {
  TIndexDef* def = FindIndexDef(name);
  if (def == nullptr)
    DatabaseError(kSIndexNotFound, {name});
  return *def;
}

// Expression indexes are skipped, and the case option must match exactly. For Fields "Name;ID",
// "name" and "Name;ID" match because the next character is ';' or the end, while "Nam" does not
// because 'e' follows.
TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields, bool case_insensitive) const {
  for (const auto& d : items_) {
    if (d->Options().Contains(TIndexOption::ixExpression))
      continue;
    if (case_insensitive != d->Options().Contains(TIndexOption::ixCaseInsensitive))
      continue;
    const std::string& f = d->Fields();
    if (f.size() >= fields.size() &&
        SameText(std::string_view(f).substr(0, fields.size()), fields) &&
        (f.size() == fields.size() || f[fields.size()] == ';'))
      return d.get();
  }
  return nullptr;
}

void TIndexDefs::Update() {
  if (!updated_ && update_hook_)
    update_hook_();
}

}  // namespace qv
