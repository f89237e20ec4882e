#pragma once
// Field objects: one per column a dataset shows, with one class per field type.
//
//   TField& f = dataset.FieldByName("Contact");
//   std::string s = f.AsString();        // UTF-8
//   dataset.Edit(); f.SetAsString("Ann"); dataset.Post();
//
// Each field type has one native buffer format, and every exchange with the dataset passes the
// buffer with its length (the dataset never writes past it):
//   ftString, ftFixedChar, ftGuid   8-bit characters and one 0 byte         Size + 1 (GUID: 39)
//   ftWideString, ftFixedWideChar   UTF-16 units and one 0 unit            (Size + 1) * 2
//   ftSmallint int16, ftWord uint16, ftBoolean int16 (0 or 1), ftShortint int8, ftByte uint8
//   ftInteger, ftAutoInc int32, ftLongWord uint32, ftSingle float
//   ftDate int32 day number (1 = 0001-01-01), ftTime int32 milliseconds of the day
//   ftLargeint int64, ftFloat and ftCurrency double, ftDateTime double milliseconds since
//   0001-01-01 plus one day (the time-stamp form), ftExtended 10-byte x87 value
//   ftBCD, ftFMTBcd TBcd (34 bytes), ftTimeStamp TSQLTimeStamp (16 bytes),
//   ftOraInterval the 25-byte interval record
//   ftBytes Size bytes, ftVarBytes uint16 length then up to Size bytes
//   blob types (ftBlob, ftMemo, ftWideMemo ...) have no fixed buffer: the dataset hands whole
//   values (GetBlobData / SetBlobData)
//
// Ownership: a dataset owns its fields (TFields). A field's dataset pointer is a back pointer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/component.h"
#include "platform/db/field_type.h"
#include "platform/rtl/enum_set.h"
#include "platform/rtl/variant.h"

namespace qv {

class TDataSet;

enum class TFieldKind : std::uint8_t {
  fkData,
  fkCalculated,
  fkLookup,
  fkInternalCalc,
  fkAggregate,
};

enum class TProviderFlag : std::uint8_t { pfInUpdate, pfInWhere, pfInKey, pfHidden };
using TProviderFlags = EnumSet<TProviderFlag>;

enum class TAutoRefreshFlag : std::uint8_t { arNone, arAutoInc, arDefault };

class TField : public TComponent {
 public:
  TField(TComponent* owner, TFieldType type);
  ~TField() override;

  // ---- Identity -------------------------------------------------------------------------------
  // The dataset whose TFields holds the field (set by TFields::Add).
  TDataSet* DataSet() const { return dataset_; }
  const std::string& FieldName() const { return field_name_; }
  void SetFieldName(std::string_view v) { field_name_ = v; }
  const std::string& DisplayLabel() const { return display_label_; }
  void SetDisplayLabel(std::string_view v) { display_label_ = v; }
  // DisplayLabel, else FieldName.
  const std::string& DisplayName() const {
    return display_label_.empty() ? field_name_ : display_label_;
  }
  TFieldType DataType() const { return data_type_; }
  TFieldKind FieldKind() const { return kind_; }
  void SetFieldKind(TFieldKind v) { kind_ = v; }
  bool Calculated() const { return kind_ == TFieldKind::fkCalculated; }
  bool Lookup() const { return kind_ == TFieldKind::fkLookup; }
  // Calculated or lookup: kept in the record buffer's calculated-field area.
  bool IsCalcArea() const {
    return kind_ == TFieldKind::fkCalculated || kind_ == TFieldKind::fkLookup;
  }
  // 1-based number of the field's definition; 0 for calculated and lookup fields.
  std::int32_t FieldNo() const { return field_no_; }
  void SetFieldNo(std::int32_t v) { field_no_ = v; }
  std::int32_t Index() const;
  std::int32_t Size() const { return size_; }
  virtual void SetSize(std::int32_t v) { size_ = v; }
  // Bytes of the native buffer (0 for blob fields).
  virtual std::int32_t DataSize() const = 0;
  // Offset of the field's value inside the calculated-field area (its null byte comes first).
  std::int32_t Offset() const { return offset_; }
  void SetOffset(std::int32_t v) { offset_ = v; }
  bool IsBlob() const;

  // ---- Attributes -----------------------------------------------------------------------------
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v) { read_only_ = v; }
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  TProviderFlags ProviderFlags() const { return provider_flags_; }
  void SetProviderFlags(TProviderFlags v) { provider_flags_ = v; }
  TAutoRefreshFlag AutoGenerateValue() const { return auto_generate_; }
  void SetAutoGenerateValue(TAutoRefreshFlag v) { auto_generate_ = v; }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(std::string_view v) { origin_ = v; }
  const std::string& DefaultExpression() const { return default_expression_; }
  void SetDefaultExpression(std::string_view v) { default_expression_ = v; }
  const std::string& DisplayFormat() const { return display_format_; }
  void SetDisplayFormat(std::string_view v) { display_format_ = v; }
  const std::string& EditFormat() const { return edit_format_; }
  void SetEditFormat(std::string_view v) { edit_format_ = v; }
  // Conditions on the field's value, written with the field's name ("Qty > 0"): the custom one
  // is the application's, the imported one comes with the data's source. The dataset checks
  // them whenever the field's column changes (while its constraints are enabled); a violation
  // raises with ConstraintErrorMessage when one is set.
  const std::string& CustomConstraint() const { return custom_constraint_; }
  void SetCustomConstraint(std::string_view v) { custom_constraint_ = v; }
  const std::string& ImportedConstraint() const { return imported_constraint_; }
  void SetImportedConstraint(std::string_view v) { imported_constraint_ = v; }
  const std::string& ConstraintErrorMessage() const { return constraint_error_message_; }
  void SetConstraintErrorMessage(std::string_view v) { constraint_error_message_ = v; }
  bool IsIndexField() const { return is_index_field_; }
  void SetIsIndexField(bool v) { is_index_field_ = v; }
  // Whether CheckRequiredFields of the dataset asks this field.
  bool CanModify() const;

  // Lookup fields: the value is LookupDataSet.Lookup(LookupKeyFields, values of KeyFields,
  // LookupResultField).
  TDataSet* LookupDataSet() const { return lookup_dataset_; }
  void SetLookupDataSet(TDataSet* v) { lookup_dataset_ = v; }
  const std::string& KeyFields() const { return key_fields_; }
  void SetKeyFields(std::string_view v) { key_fields_ = v; }
  const std::string& LookupKeyFields() const { return lookup_key_fields_; }
  void SetLookupKeyFields(std::string_view v) { lookup_key_fields_ = v; }
  const std::string& LookupResultField() const { return lookup_result_field_; }
  void SetLookupResultField(std::string_view v) { lookup_result_field_ = v; }

  // ---- Raw exchange ---------------------------------------------------------------------------
  // Reads the native value into `buffer` (at least DataSize bytes); false when null.
  bool GetData(std::span<std::byte> buffer) const;
  // Writes the native value (`data` nullptr writes null): Validate, then the dataset's write.
  void SetData(const std::byte* data, std::size_t length);

  // ---- Values ---------------------------------------------------------------------------------
  bool IsNull() const;
  void Clear() { SetData(nullptr, 0); }
  // The value as a variant (Null when null).
  virtual Variant Value() const = 0;
  // Writes a variant; Null or Empty clears. Conversion errors are the variant's.
  virtual void SetValue(const Variant& value) = 0;
  // UTF-8 text; "" for null.
  virtual std::string AsString() const;
  virtual void SetAsString(std::string_view utf8);
  std::u16string AsWideString() const;
  std::int32_t AsInteger() const;
  void SetAsInteger(std::int32_t v) { SetValue(Variant(v)); }
  std::int64_t AsLargeInt() const;
  void SetAsLargeInt(std::int64_t v) { SetValue(Variant(static_cast<long long>(v))); }
  double AsFloat() const;
  void SetAsFloat(double v) { SetValue(Variant(v)); }
  bool AsBoolean() const;
  void SetAsBoolean(bool v) { SetValue(Variant(v)); }
  Currency AsCurrency() const;
  void SetAsCurrency(Currency v) { SetValue(Variant(v)); }
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime v) { SetValue(Variant::FromDateTime(v)); }

  // Called before every write with the new native value (nullptr for null): the OnValidate
  // event may reject it by throwing.
  void Validate(const std::byte* data, std::size_t length);
  std::function<void(TField&)> OnValidate;
  std::function<void(TField&)> OnChange;
  // The dataset tells the field that its value changed (after a write in an editing state).
  void Change();

 protected:
  // Native buffer of DataSize bytes read for this field; false when null.
  bool ReadNative(std::vector<std::byte>& buffer) const;
  void WriteNative(const void* data, std::size_t length) {
    SetData(static_cast<const std::byte*>(data), length);
  }

 private:
  friend class TFields;
  TDataSet* dataset_ = nullptr;
  std::string field_name_;
  std::string display_label_;
  TFieldType data_type_;
  TFieldKind kind_ = TFieldKind::fkData;
  std::int32_t field_no_ = 0;
  std::int32_t size_ = 0;
  std::int32_t offset_ = 0;
  bool read_only_ = false;
  bool required_ = false;
  bool visible_ = true;
  bool is_index_field_ = false;
  TProviderFlags provider_flags_{TProviderFlag::pfInUpdate, TProviderFlag::pfInWhere};
  TAutoRefreshFlag auto_generate_ = TAutoRefreshFlag::arNone;
  std::string origin_;
  std::string default_expression_;
  std::string display_format_;
  std::string edit_format_;
  std::string custom_constraint_;
  std::string imported_constraint_;
  std::string constraint_error_message_;
  TDataSet* lookup_dataset_ = nullptr;
  std::string key_fields_;
  std::string lookup_key_fields_;
  std::string lookup_result_field_;
};

// ---- Text fields ------------------------------------------------------------------------------

class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner, TFieldType type = TFieldType::ftString);
  std::int32_t DataSize() const override { return Size() + 1; }
  Variant Value() const override;
  void SetValue(const Variant& value) override;
  std::string AsString() const override;
  void SetAsString(std::string_view utf8) override;
};

class TWideStringField : public TField {
 public:
  explicit TWideStringField(TComponent* owner, TFieldType type = TFieldType::ftWideString);
  std::int32_t DataSize() const override { return (Size() + 1) * 2; }
  Variant Value() const override;
  void SetValue(const Variant& value) override;
  std::string AsString() const override;
  void SetAsString(std::string_view utf8) override;
  // The value without a detour through a variant; "" for null.
  std::u16string Text() const;
};

class TGuidField : public TStringField {
 public:
  explicit TGuidField(TComponent* owner);
};

// ---- Numeric and other fixed-size fields ------------------------------------------------------

// A field whose native buffer is one value of T. The class per field type below names it.
template <class T>
class TFixedField : public TField {
 public:
  TFixedField(TComponent* owner, TFieldType type) : TField(owner, type) {}
  std::int32_t DataSize() const override { return static_cast<std::int32_t>(sizeof(T)); }
  std::optional<T> Get() const;
  void Put(T v) { WriteNative(&v, sizeof(T)); }
};

class TSmallintField : public TFixedField<std::int16_t> {
 public:
  explicit TSmallintField(TComponent* owner) : TFixedField(owner, TFieldType::ftSmallint) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TWordField : public TFixedField<std::uint16_t> {
 public:
  explicit TWordField(TComponent* owner) : TFixedField(owner, TFieldType::ftWord) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TShortintField : public TFixedField<std::int8_t> {
 public:
  explicit TShortintField(TComponent* owner) : TFixedField(owner, TFieldType::ftShortint) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TByteField : public TFixedField<std::uint8_t> {
 public:
  explicit TByteField(TComponent* owner) : TFixedField(owner, TFieldType::ftByte) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TIntegerField : public TFixedField<std::int32_t> {
 public:
  explicit TIntegerField(TComponent* owner, TFieldType type = TFieldType::ftInteger)
      : TFixedField(owner, type) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* owner) : TIntegerField(owner, TFieldType::ftAutoInc) {}
};
class TLongWordField : public TFixedField<std::uint32_t> {
 public:
  explicit TLongWordField(TComponent* owner) : TFixedField(owner, TFieldType::ftLongWord) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TLargeintField : public TFixedField<std::int64_t> {
 public:
  explicit TLargeintField(TComponent* owner) : TFixedField(owner, TFieldType::ftLargeint) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TBooleanField : public TFixedField<std::int16_t> {
 public:
  explicit TBooleanField(TComponent* owner) : TFixedField(owner, TFieldType::ftBoolean) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TFloatField : public TFixedField<double> {
 public:
  explicit TFloatField(TComponent* owner, TFieldType type = TFieldType::ftFloat)
      : TFixedField(owner, type) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
// A currency value travels as a double (the unit, not ten-thousandths).
class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* owner) : TFloatField(owner, TFieldType::ftCurrency) {}
  Variant Value() const override;
};
class TSingleField : public TFixedField<float> {
 public:
  explicit TSingleField(TComponent* owner) : TFixedField(owner, TFieldType::ftSingle) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TExtendedField : public TField {
 public:
  explicit TExtendedField(TComponent* owner) : TField(owner, TFieldType::ftExtended) {}
  std::int32_t DataSize() const override { return 10; }
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TBCDField : public TFixedField<TBcd> {
 public:
  explicit TBCDField(TComponent* owner, TFieldType type = TFieldType::ftBCD)
      : TFixedField(owner, type) {}
  std::int32_t Precision() const { return precision_; }
  void SetPrecision(std::int32_t v) { precision_ = v; }
  Variant Value() const override;
  void SetValue(const Variant& value) override;

 private:
  std::int32_t precision_ = 0;
};
class TFMTBCDField : public TBCDField {
 public:
  explicit TFMTBCDField(TComponent* owner) : TBCDField(owner, TFieldType::ftFMTBcd) {}
};
class TDateField : public TFixedField<std::int32_t> {
 public:
  explicit TDateField(TComponent* owner) : TFixedField(owner, TFieldType::ftDate) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TTimeField : public TFixedField<std::int32_t> {
 public:
  explicit TTimeField(TComponent* owner) : TFixedField(owner, TFieldType::ftTime) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TDateTimeField : public TFixedField<double> {
 public:
  explicit TDateTimeField(TComponent* owner) : TFixedField(owner, TFieldType::ftDateTime) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TSQLTimeStampField : public TFixedField<TSQLTimeStamp> {
 public:
  explicit TSQLTimeStampField(TComponent* owner) : TFixedField(owner, TFieldType::ftTimeStamp) {}
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TIntervalField : public TField {
 public:
  explicit TIntervalField(TComponent* owner) : TField(owner, TFieldType::ftOraInterval) {}
  std::int32_t DataSize() const override { return kNativeSize; }
  static constexpr std::int32_t kNativeSize = 25;
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};

// ---- Binary fields ----------------------------------------------------------------------------

class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* owner, TFieldType type = TFieldType::ftBytes)
      : TField(owner, type) {}
  std::int32_t DataSize() const override { return Size(); }
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};
class TVarBytesField : public TBytesField {
 public:
  explicit TVarBytesField(TComponent* owner) : TBytesField(owner, TFieldType::ftVarBytes) {}
  std::int32_t DataSize() const override { return Size() + 2; }
  Variant Value() const override;
  void SetValue(const Variant& value) override;
};

// Blob and memo fields: whole values through the dataset's GetBlobData / SetBlobData.
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner, TFieldType type = TFieldType::ftBlob)
      : TField(owner, type) {}
  std::int32_t DataSize() const override { return 0; }
  Variant Value() const override;
  void SetValue(const Variant& value) override;
  std::string AsString() const override;
  void SetAsString(std::string_view utf8) override;
  // True for the UTF-16 memo types (ftWideMemo, ftFmtMemo) and fields marked wide.
  bool IsWide() const;
  void SetWide(bool value) { wide_ = value; }

 private:
  bool wide_ = false;
};
class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner) : TBlobField(owner, TFieldType::ftMemo) {}
};
class TWideMemoField : public TBlobField {
 public:
  explicit TWideMemoField(TComponent* owner, TFieldType type = TFieldType::ftWideMemo)
      : TBlobField(owner, type) {}
};

// Object and nested dataset fields: no value of their own in this framework.
class TObjectField : public TField {
 public:
  TObjectField(TComponent* owner, TFieldType type) : TField(owner, type) {}
  std::int32_t DataSize() const override { return 0; }
  Variant Value() const override { return Variant::Null(); }
  void SetValue(const Variant& value) override;
};

// A field whose value is an aggregate over the dataset's records ("Sum(Qty)"), optionally per
// group of the current order's first GroupingLevel fields. It has no place in a record buffer:
// reading it asks the dataset for the aggregate's current value (Null while the dataset does
// not maintain it). Read-only.
class TAggregateField : public TField {
 public:
  explicit TAggregateField(TComponent* owner);
  std::int32_t DataSize() const override { return 0; }
  Variant Value() const override;
  // "Field '%s' cannot be modified".
  void SetValue(const Variant& value) override;
  std::string AsString() const override;

  const std::string& Expression() const { return expression_; }
  void SetExpression(std::string_view v);
  bool Active() const { return active_; }
  void SetActive(bool v);
  std::int32_t GroupingLevel() const { return grouping_level_; }
  void SetGroupingLevel(std::int32_t v);
  // The index whose order the groups follow; empty: any order.
  const std::string& IndexName() const { return index_name_; }
  void SetIndexName(std::string_view v);
  // The field type of the result, set by the dataset while it maintains the value.
  TFieldType ResultType() const { return result_type_; }
  void SetResultType(TFieldType v) { result_type_ = v; }
  // The dataset's object behind the value (nullptr while none).
  void* Handle() const { return handle_; }
  void SetHandle(void* v) { handle_ = v; }

 private:
  void Changed();
  std::string expression_;
  bool active_ = false;
  std::int32_t grouping_level_ = 0;
  std::string index_name_;
  TFieldType result_type_ = TFieldType::ftUnknown;
  void* handle_ = nullptr;
};

// A field that holds a nested dataset: the rows of a nested table that belong to the current
// record. NestedDataSet shows them; the parent's dataset makes it on first use (its nested
// dataset class) and the field owns that one, or a dataset names the field as its DataSetField
// and registers itself. A registered dataset is closed and let go when the field goes.
class TDataSetField : public TObjectField {
 public:
  explicit TDataSetField(TComponent* owner);
  ~TDataSetField() override;
  // The nested dataset; made by the parent dataset when none is registered (nullptr when the
  // parent dataset makes none).
  TDataSet* NestedDataSet();
  // Registers `dataset` (nullptr: none). A dataset made by the field is destroyed first.
  void SetNestedDataSet(TDataSet* dataset);
  TDataSet* RegisteredDataSet() const { return nested_; }

 private:
  friend class TDataSet;
  TDataSet* nested_ = nullptr;
  std::unique_ptr<TDataSet> owned_;
};

// A new field of the framework's class for `type` (nullptr for a type without one).
std::unique_ptr<TField> CreateDefaultField(TFieldType type, TComponent* owner);

// The dataset's fields. Owns them.
class TFields {
 public:
  explicit TFields(TDataSet& dataset) : dataset_(dataset) {}
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;

  std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  TField& Fields(std::int32_t index) const { return *items_[static_cast<std::size_t>(index)]; }
  TField& operator[](std::int32_t index) const { return Fields(index); }
  TField& Add(std::unique_ptr<TField> field);
  // Removes and destroys `field`.
  void Remove(TField& field);
  void Clear();
  // Case-insensitive; nullptr when absent.
  TField* FindField(std::string_view name) const;
  // The field with that field number, or nullptr.
  TField* FieldByNumber(std::int32_t field_no) const;
  std::int32_t IndexOf(const TField& field) const;
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  TDataSet& dataset_;
  std::vector<std::unique_ptr<TField>> items_;
};

}  // namespace qv
