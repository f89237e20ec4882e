#pragma once
// Field and index definitions: what a dataset's fields and indexes are made from.
//
//   TFieldDefs defs;
//   defs.Add("Company", TFieldType::ftWideString, 40);
//   defs.Find("company");               // names compare without regard to case
//   TIndexDefs idx;
//   idx.Add("Idx_Company", "Company", {TIndexOption::ixCaseInsensitive});
//
// A definition list owns its definitions; a definition may own child definitions (object and
// array fields). Each list carries an up-to-date flag and an update hook: Update() calls the
// hook when the list is out of date (the dataset fills it from its data).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/field_type.h"
#include "platform/rtl/enum_set.h"

namespace qv {

enum class TFieldAttribute : std::uint8_t {
  faHiddenCol,
  faReadonly,
  faRequired,
  faLink,
  faUnNamed,
  faFixed,
};
using TFieldAttributes = EnumSet<TFieldAttribute>;

class TFieldDefs;

class TFieldDef {
 public:
  TFieldDef(TFieldDefs* owner, std::string_view name, TFieldType type, std::int32_t size,
            std::int32_t field_no);
  TFieldDef(const TFieldDef&) = delete;
  TFieldDef& operator=(const TFieldDef&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string_view v) { name_ = v; }
  TFieldType DataType() const { return data_type_; }
  void SetDataType(TFieldType v) { data_type_ = v; }
  std::int32_t Size() const { return size_; }
  void SetSize(std::int32_t v) { size_ = v; }
  std::int32_t Precision() const { return precision_; }
  void SetPrecision(std::int32_t v) { precision_ = v; }
  std::int32_t FieldNo() const { return field_no_; }
  void SetFieldNo(std::int32_t v) { field_no_ = v; }
  TFieldAttributes Attributes() const { return attributes_; }
  void SetAttributes(TFieldAttributes v) { attributes_ = v; }
  bool Required() const { return attributes_.Contains(TFieldAttribute::faRequired); }
  bool InternalCalcField() const { return internal_calc_; }
  void SetInternalCalcField(bool v) { internal_calc_ = v; }
  TFieldDefs* Collection() const { return owner_; }
  // The child definitions (object, array and nested dataset fields); created on first use.
  TFieldDefs& ChildDefs();
  bool HasChildDefs() const;
  TFieldDef* Parent() const;

 private:
  TFieldDefs* owner_;
  std::string name_;
  TFieldType data_type_;
  std::int32_t size_;
  std::int32_t precision_ = 0;
  std::int32_t field_no_;
  TFieldAttributes attributes_;
  bool internal_calc_ = false;
  std::unique_ptr<TFieldDefs> child_defs_;
};

class TFieldDefs {
 public:
  explicit TFieldDefs(TFieldDef* parent = nullptr) : parent_(parent) {}
  TFieldDefs(const TFieldDefs&) = delete;
  TFieldDefs& operator=(const TFieldDefs&) = delete;

  std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  TFieldDef& Items(std::int32_t index) const { return *items_[static_cast<std::size_t>(index)]; }
  // Adds a definition with the next field number (count + 1 at the top level).
  TFieldDef& Add(std::string_view name, TFieldType type, std::int32_t size = 0,
                 bool required = false);
  // Adds a definition with an explicit field number.
  TFieldDef& AddFieldDef(std::string_view name, TFieldType type, std::int32_t size,
                         std::int32_t field_no);
  void Clear();
  // Case-insensitive; nullptr / -1 when absent.
  TFieldDef* Find(std::string_view name) const;
  std::int32_t IndexOf(std::string_view name) const;
  // Every definition, depth first (children after their parent).
  std::vector<TFieldDef*> Flat() const;

  bool Updated() const { return updated_; }
  void SetUpdated(bool value) { updated_ = value; }
  // Called by Update when the list is out of date.
  void SetUpdateHook(std::function<void()> hook) { update_hook_ = std::move(hook); }
  void Update();
  TFieldDef* ParentDef() const { return parent_; }

 private:
  TFieldDef* parent_;
  std::vector<std::unique_ptr<TFieldDef>> items_;
  bool updated_ = false;
  std::function<void()> update_hook_;
};

enum class TIndexOption : std::uint8_t {
  ixPrimary,
  ixUnique,
  ixDescending,
  ixCaseInsensitive,
  ixExpression,
  ixNonMaintained,
};
using TIndexOptions = EnumSet<TIndexOption>;

class TIndexDefs;

class TIndexDef {
 public:
  explicit TIndexDef(TIndexDefs* owner) : owner_(owner) {}
  TIndexDef(const TIndexDef&) = delete;
  TIndexDef& operator=(const TIndexDef&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string_view v) { name_ = v; }
  const std::string& Fields() const { return fields_; }
  void SetFields(std::string_view v) { fields_ = v; }
  const std::string& DescFields() const { return desc_fields_; }
  void SetDescFields(std::string_view v) { desc_fields_ = v; }
  const std::string& CaseInsFields() const { return case_ins_fields_; }
  void SetCaseInsFields(std::string_view v) { case_ins_fields_ = v; }
  const std::string& Expression() const { return expression_; }
  void SetExpression(std::string_view v) { expression_ = v; }
  const std::string& Source() const { return source_; }
  void SetSource(std::string_view v) { source_ = v; }
  TIndexOptions Options() const { return options_; }
  void SetOptions(TIndexOptions v) { options_ = v; }
  std::int32_t GroupingLevel() const { return grouping_level_; }
  void SetGroupingLevel(std::int32_t v) { grouping_level_ = v; }
  TIndexDefs* Collection() const { return owner_; }
  void Assign(const TIndexDef& source);

 private:
  TIndexDefs* owner_;
  std::string name_;
  std::string fields_;
  std::string desc_fields_;
  std::string case_ins_fields_;
  std::string expression_;
  std::string source_;
  TIndexOptions options_;
  std::int32_t grouping_level_ = 0;
};

class TIndexDefs {
 public:
  TIndexDefs() = default;
  TIndexDefs(const TIndexDefs&) = delete;
  TIndexDefs& operator=(const TIndexDefs&) = delete;

  std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  TIndexDef& Items(std::int32_t index) const { return *items_[static_cast<std::size_t>(index)]; }
  TIndexDef& AddIndexDef();
  // Adds a definition; "Duplicate index name '%s'" (EDatabaseError) when the name is taken.
  TIndexDef& Add(std::string_view name, std::string_view fields, TIndexOptions options);
  void Delete(std::int32_t index);
  void Clear();
  // Case-insensitive; nullptr / -1 when absent.
  TIndexDef* FindIndexDef(std::string_view name) const;
  std::int32_t IndexOf(std::string_view name) const;
  // As FindIndexDef; "Index '%s' not found" when absent.
  TIndexDef& Find(std::string_view name) const;
  // The first definition whose Fields begin with `fields` (case-insensitive), or nullptr.
  TIndexDef* GetIndexForFields(std::string_view fields, bool case_insensitive) const;

  bool Updated() const { return updated_; }
  void SetUpdated(bool value) { updated_ = value; }
  void SetUpdateHook(std::function<void()> hook) { update_hook_ = std::move(hook); }
  // Calls the update hook when out of date.
  void Update();

 private:
  std::vector<std::unique_ptr<TIndexDef>> items_;
  bool updated_ = false;
  std::function<void()> update_hook_;
};

// True when the two names are equal without regard to ASCII case.
bool SameText(std::string_view a, std::string_view b);

}  // namespace qv
