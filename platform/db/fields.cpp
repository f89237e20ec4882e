/*
 * Implements the field classes that turn a dataset's raw per-record bytes into Variants and back.
 * Reads go from GetData to the dataset's GetFieldData, or GetBlobData for blob types, where a
 * false result means null. Writes come in through SetData, which runs OnValidate and then hands
 * the bytes to SetFieldData or SetBlobData. Each typed field only converts between its native byte
 * layout and a Variant, and the As* accessors are built on Value() with null mapped to zero, false
 * or empty. TFields owns the field objects, binds each to its dataset on Add and refuses duplicate
 * names, while CreateDefaultField maps a TFieldType to the class that handles it.
 */
#include "platform/db/fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/db/dataset.h"
#include "platform/db/field_defs.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/guid.h"
#include "platform/rtl/text_convert.h"

namespace qv {

namespace {

// Date fields store a day number; this gives that day with a zero time part.
TDateTime DayNumberToDateTime(std::int32_t day) {
  return TimeStampToDateTime(TTimeStamp{0, day});
}

}  // namespace

// ---- TField -----------------------------------------------------------------------------------

TField::TField(TComponent* owner, TFieldType type) : TComponent(owner), data_type_(type) {}

TField::~TField() = default;

// Position in the dataset's field list, or -1 for a field bound to no dataset.
std::int32_t TField::Index() const {
  return dataset_ != nullptr ? dataset_->Fields().IndexOf(*this) : -1;
}

// These types carry their value through the dataset's blob calls in SetData and IsNull rather than
// through fixed-size field data.
bool TField::IsBlob() const {
  switch (data_type_) {
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
    case TFieldType::ftOraBlob:
    case TFieldType::ftOraClob:
    case TFieldType::ftWideMemo:
      return true;
    default:
      return false;
  }
}

// Both the field and its dataset must allow changes; an unbound field never can.
bool TField::CanModify() const {
  return !read_only_ && dataset_ != nullptr && dataset_->CanModify();
}

// An unbound field reads as null.
bool TField::GetData(std::span<std::byte> buffer) const {
  if (dataset_ == nullptr)
    return false;
  return dataset_->GetFieldData(*this, buffer);
}

// An unbound field throws the closed-dataset error named after the field. Validate runs first, so
// an OnValidate that throws leaves the record unchanged.
void TField::SetData(const std::byte* data, std::size_t length) {
  if (dataset_ == nullptr)
    DatabaseError(kSDataSetClosed, this);
  Validate(data, length);
  if (IsBlob())
    dataset_->SetBlobData(*this, data, length);
  else
    dataset_->SetFieldData(*this, data, length);
}

bool TField::ReadNative(std::vector<std::byte>& buffer) const {
  // The buffer is sized to DataSize, with a negative size treated as 0, and zeroed so text shorter
  // than the field ends in zeros.
  buffer.assign(static_cast<std::size_t>(std::max(DataSize(), 0)), std::byte{0});
  return GetData(buffer);
}

bool TField::IsNull() const {
  // Blobs have no fixed-size data, so they ask GetBlobData; other types rely on GetData reporting
  // whether data is present.
  if (IsBlob()) {
    std::vector<std::byte> v;
    return dataset_ == nullptr || !dataset_->GetBlobData(*this, v);
  }
  std::vector<std::byte> buffer;
  return !ReadNative(buffer);
}

// The bytes are not checked here; the only step is the OnValidate event.
void TField::Validate(const std::byte* data, std::size_t length) {
  (void)data;
  (void)length;
  if (OnValidate)
    OnValidate(*this);
}

void TField::Change() {
  if (OnChange)
    OnChange(*this);
}

std::string TField::AsString() const {
  return VarToStr(Value());
}

void TField::SetAsString(std::string_view utf8) {
  // An empty string clears the field to null instead of storing an empty value.
  if (utf8.empty())
    Clear();
  else
    SetValue(Variant::FromUtf8(utf8));
}

std::u16string TField::AsWideString() const {
  return Utf8ToUtf16(AsString());
}

// Null reads as 0, as do the other numeric accessors below.
std::int32_t TField::AsInteger() const {
  Variant v = Value();
  return v.IsNull() ? 0 : v.ToInt32();
}

std::int64_t TField::AsLargeInt() const {
  Variant v = Value();
  return v.IsNull() ? 0 : v.ToInt64();
}

double TField::AsFloat() const {
  Variant v = Value();
  return v.IsNull() ? 0.0 : v.ToDouble();
}

bool TField::AsBoolean() const {
  Variant v = Value();
  return v.IsNull() ? false : v.ToBoolean();
}

Currency TField::AsCurrency() const {
  Variant v = Value();
  return v.IsNull() ? Currency{} : v.ToCurrency();
}

TDateTime TField::AsDateTime() const {
  Variant v = Value();
  return v.IsNull() ? 0.0 : v.ToDateTime();
}

// ---- Text fields ------------------------------------------------------------------------------

TStringField::TStringField(TComponent* owner, TFieldType type) : TField(owner, type) {
  SetSize(20);
}

// strnlen bounds the text by the buffer, so a value filling the whole field without a terminator
// is still read safely.
std::string TStringField::AsString() const {
  std::vector<std::byte> b;
  if (!ReadNative(b))
    return {};
  const char* p = reinterpret_cast<const char*>(b.data());
  return std::string(p, strnlen(p, b.size()));
}

Variant TStringField::Value() const {
  std::vector<std::byte> b;
  if (!ReadNative(b))
    return Variant::Null();
  const char* p = reinterpret_cast<const char*>(b.data());
  return Variant::FromAnsi(std::string(p, strnlen(p, b.size())));
}

// Routed through SetValue so the UTF-8 text is converted to the field's ANSI storage there.
void TStringField::SetAsString(std::string_view utf8) {
  SetValue(Variant::FromUtf8(utf8));
}

void TStringField::SetValue(const Variant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
    return;
  }
  std::string s = value.ToAnsiString();
  s.push_back('\0');
  // As with wide strings, the dataset judges the length: a longer value is refused, or cut
  // where the format options ask for that.
  WriteNative(s.data(), s.size());
}

TWideStringField::TWideStringField(TComponent* owner, TFieldType type) : TField(owner, type) {
  SetSize(20);
}

// Takes b.size()/2 units, dropping an odd trailing byte, then cuts at the first zero unit: bytes
// 'h',0,'i',0,0,0 give "hi".
std::u16string TWideStringField::Text() const {
  std::vector<std::byte> b;
  if (!ReadNative(b))
    return {};
  const std::size_t units = b.size() / 2;
  std::u16string s(units, u'\0');
  std::memcpy(s.data(), b.data(), units * 2);
  s.resize(std::char_traits<char16_t>::length(s.c_str()));
  return s;
}

Variant TWideStringField::Value() const {
  std::vector<std::byte> b;
  if (!ReadNative(b))
    return Variant::Null();
  const std::size_t units = b.size() / 2;
  std::u16string s(units, u'\0');
  std::memcpy(s.data(), b.data(), units * 2);
  s.resize(std::char_traits<char16_t>::length(s.c_str()));
  return Variant(std::move(s));
}

std::string TWideStringField::AsString() const {
  return Utf16ToUtf8(Text());
}

void TWideStringField::SetAsString(std::string_view utf8) {
  SetValue(Variant::FromUtf8(utf8));
}

void TWideStringField::SetValue(const Variant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
    return;
  }
  // "ab" becomes three units with the terminator, so 6 bytes are written.
  std::u16string s = value.ToUnicodeString();
  s.push_back(u'\0');
  // The dataset cuts the value to the field's size; the terminator travels with the length.
  WriteNative(s.data(), s.size() * 2);
}

TGuidField::TGuidField(TComponent* owner) : TStringField(owner, TFieldType::ftGuid) {
  SetSize(38);
}

// ---- Fixed-size fields ------------------------------------------------------------------------

template <class T>
std::optional<T> TFixedField<T>::Get() const {
  // Reads exactly sizeof(T) bytes straight into a zeroed value; a false GetData gives nullopt,
  // which the Value methods turn into Null.
  T v{};
  if (!GetData(std::span<std::byte>(reinterpret_cast<std::byte*>(&v), sizeof(T))))
    return std::nullopt;
  return v;
}

// Get is defined only in this file, so every T the field classes use must be instantiated here or
// their calls would not link.
template class TFixedField<std::int8_t>;
template class TFixedField<std::uint8_t>;
template class TFixedField<std::int16_t>;
template class TFixedField<std::uint16_t>;
template class TFixedField<std::int32_t>;
template class TFixedField<std::uint32_t>;
template class TFixedField<std::int64_t>;
template class TFixedField<float>;
template class TFixedField<double>;
template class TFixedField<TBcd>;
template class TFixedField<TSQLTimeStamp>;

// Defines Value and SetValue for one fixed-size class: MakeVariant builds the result from *v,
// Convert turns the incoming Variant into the stored type, and a null or empty Variant clears the
// field.
#define QV_FIXED_VALUE(Class, MakeVariant, Convert) \
  Variant Class::Value() const {                    \
    auto v = Get();                                 \
    if (!v)                                         \
      return Variant::Null();                       \
    return MakeVariant;                             \
  }                                                 \
  void Class::SetValue(const Variant& value) {      \
    if (value.IsNullOrEmpty()) {                    \
      Clear();                                      \
      return;                                       \
    }                                               \
    Put(Convert);                                   \
  }

// Booleans are stored as a 16-bit 0 or 1, and any nonzero value reads as true. Dates store a day
// number. Times store milliseconds of the day divided by kMSecsPerDay on reading, so half of
// kMSecsPerDay reads as 0.5. Date-times store milliseconds as a double.
QV_FIXED_VALUE(TSmallintField, Variant(static_cast<short>(*v)), value.ToInt16())
QV_FIXED_VALUE(TWordField, Variant(static_cast<unsigned short>(*v)), value.ToUInt16())
QV_FIXED_VALUE(TShortintField, Variant(static_cast<signed char>(*v)), value.ToInt8())
QV_FIXED_VALUE(TByteField, Variant(static_cast<unsigned char>(*v)), value.ToUInt8())
QV_FIXED_VALUE(TIntegerField, Variant(static_cast<int>(*v)), value.ToInt32())
QV_FIXED_VALUE(TLongWordField, Variant(static_cast<unsigned>(*v)), value.ToUInt32())
QV_FIXED_VALUE(TLargeintField, Variant(static_cast<long long>(*v)), value.ToInt64())
QV_FIXED_VALUE(TBooleanField, Variant(*v != 0),
               static_cast<std::int16_t>(value.ToBoolean() ? 1 : 0))
QV_FIXED_VALUE(TFloatField, Variant(*v), value.ToDouble())
QV_FIXED_VALUE(TSingleField, Variant(*v), value.ToSingle())
QV_FIXED_VALUE(TBCDField, Variant(*v), value.ToBcd())
QV_FIXED_VALUE(TDateField, Variant::FromDateTime(DayNumberToDateTime(*v)),
               DateTimeToTimeStamp(value.ToDateTime()).Date)
QV_FIXED_VALUE(TTimeField, Variant::FromDateTime(static_cast<double>(*v) / kMSecsPerDay),
               DateTimeToTimeStamp(value.ToDateTime()).Time)
QV_FIXED_VALUE(TDateTimeField,
               Variant::FromDateTime(MSecsToDateTime(static_cast<std::int64_t>(*v))),
               static_cast<double>(DateTimeToMSecs(value.ToDateTime())))
QV_FIXED_VALUE(TSQLTimeStampField, Variant(*v), value.ToSQLTimeStamp())

#undef QV_FIXED_VALUE

Variant TCurrencyField::Value() const {
  auto v = Get();
  if (!v)
    return Variant::Null();
  // The stored number passes through a Variant only to be converted, so Value() returns a
  // currency-kind Variant.
  return Variant(Variant(*v).ToCurrency());
}

Variant TExtendedField::Value() const {
  std::vector<std::byte> b;
  if (!ReadNative(b))
    return Variant::Null();
  // The value starts at zero, so any bytes not copied stay zero.
  long double v = 0;
  std::memcpy(&v, b.data(), 10);
  return Variant(v);
}

void TExtendedField::SetValue(const Variant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
    return;
  }
  long double v = value.ToLongDouble();
  std::byte b[sizeof(long double)] = {};
  std::memcpy(b, &v, sizeof(long double));
  WriteNative(b, 10);
}

Variant TIntervalField::Value() const {
  std::vector<std::byte> b;
  if (!ReadNative(b))
    return Variant::Null();
  // Views exactly kSQLTimeIntervalBytes of the buffer as a fixed-size span for decoding.
  std::span<const std::uint8_t, kSQLTimeIntervalBytes> in(
      reinterpret_cast<const std::uint8_t*>(b.data()), kSQLTimeIntervalBytes);
  return Variant(TQvSQLTimeIntervalData(SQLTimeIntervalFromBytes(in)));
}

void TIntervalField::SetValue(const Variant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
    return;
  }
  // Zeroed so any bytes the encoder does not set are written as zeros.
  std::uint8_t b[kSQLTimeIntervalBytes] = {};
  SQLTimeIntervalToBytes(value.ToInterval().Record(), b);
  WriteNative(b, sizeof b);
}

// ---- Binary fields ----------------------------------------------------------------------------

Variant TBytesField::Value() const {
  std::vector<std::byte> b;
  if (!ReadNative(b))
    return Variant::Null();
  // Returns the whole native buffer, trailing zeros included.
  return Variant::FromBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

void TBytesField::SetValue(const Variant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
    return;
  }
  std::string bytes = value.ToAnsiString();
  // Pads with zeros or cuts to Size(): with Size 4, "abcdef" stores "abcd" and "ab" stores "ab"
  // followed by two zeros.
  bytes.resize(static_cast<std::size_t>(Size()), '\0');
  WriteNative(bytes.data(), bytes.size());
}

Variant TVarBytesField::Value() const {
  std::vector<std::byte> b;
  if (!ReadNative(b))
    return Variant::Null();
  // The first 2 bytes hold the length, clamped to what the buffer holds: a prefix of 20 in a
  // 10-byte buffer yields 8 bytes.
  std::uint16_t len = 0;
  std::memcpy(&len, b.data(), 2);
  len = static_cast<std::uint16_t>(std::min<std::size_t>(len, b.size() - 2));
  return Variant::FromBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()) + 2, len));
}

void TVarBytesField::SetValue(const Variant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
    return;
  }
  std::string bytes = value.ToAnsiString();
  // Cuts the value to Size() and writes the 2-byte length prefix in front of the bytes.
  const std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(Size()));
  std::vector<std::byte> b(n + 2);
  const auto len = static_cast<std::uint16_t>(n);
  std::memcpy(b.data(), &len, 2);
  std::memcpy(b.data() + 2, bytes.data(), n);
  WriteNative(b.data(), b.size());
}

// The wide_ flag or either wide memo type makes the blob UTF-16.
bool TBlobField::IsWide() const {
  return wide_ || DataType() == TFieldType::ftWideMemo || DataType() == TFieldType::ftFmtMemo;
}

// Wide blobs become UTF-16 text with an odd trailing byte dropped, ftMemo becomes ANSI text, and
// every other type is returned as a byte array; nothing is cut at a terminator.
Variant TBlobField::Value() const {
  std::vector<std::byte> b;
  if (DataSet() == nullptr || !DataSet()->GetBlobData(*this, b))
    return Variant::Null();
  if (IsWide()) {
    std::u16string s(b.size() / 2, u'\0');
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return Variant(std::move(s));
  }
  if (DataType() == TFieldType::ftMemo)
    return Variant::FromAnsi(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  return Variant::FromBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

std::string TBlobField::AsString() const {
  Variant v = Value();
  if (v.IsNull())
    return {};
  // Byte arrays are returned as raw bytes rather than converted as text.
  if (v.Kind() == VariantKind::kByteArray) {
    auto b = v.Bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return v.ToString();
}

void TBlobField::SetAsString(std::string_view utf8) {
  SetValue(Variant::FromUtf8(utf8));
}

void TBlobField::SetValue(const Variant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
    return;
  }
  // Wide text is written without a terminator, unlike TWideStringField.
  if (IsWide()) {
    std::u16string s = value.ToUnicodeString();
    WriteNative(s.data(), s.size() * 2);
    return;
  }
  // Byte arrays are copied unchanged; any other kind is converted to ANSI text.
  std::string s =
      value.Kind() == VariantKind::kByteArray
          ? std::string(reinterpret_cast<const char*>(value.Bytes().data()), value.Bytes().size())
          : value.ToAnsiString();
  WriteNative(s.data(), s.size());
}

void TObjectField::SetValue(const Variant& value) {
  (void)value;
  // Object fields never take a value; the read-only error is named after the field and prefixed by
  // its dataset.
  DatabaseError(kSFieldReadOnly, {DisplayName()}, DataSet());
}

// ---- Aggregate fields -------------------------------------------------------------------------

TAggregateField::TAggregateField(TComponent* owner) : TField(owner, TFieldType::ftUnknown) {
  // Aggregates are computed by the dataset, so the field is read-only from the start.
  SetFieldKind(TFieldKind::fkAggregate);
  SetReadOnly(true);
}

// The dataset computes the value; an unbound field is null.
Variant TAggregateField::Value() const {
  return DataSet() != nullptr ? DataSet()->GetAggregateValue(*this) : Variant::Null();
}

void TAggregateField::SetValue(const Variant& value) {
  (void)value;
  DatabaseError(kSFieldReadOnly, {DisplayName()}, DataSet());
}

std::string TAggregateField::AsString() const {
  const Variant v = Value();
  // Null and empty both give an empty string.
  return v.IsNull() || v.IsEmpty() ? std::string() : v.ToString();
}

void TAggregateField::SetExpression(std::string_view v) {
  // Only a real change notifies the dataset, so setting the same value costs nothing; the three
  // setters below work the same way.
  if (v == expression_)
    return;
  expression_ = v;
  Changed();
}

void TAggregateField::SetActive(bool v) {
  if (v == active_)
    return;
  active_ = v;
  Changed();
}

void TAggregateField::SetGroupingLevel(std::int32_t v) {
  if (v == grouping_level_)
    return;
  grouping_level_ = v;
  Changed();
}

void TAggregateField::SetIndexName(std::string_view v) {
  if (v == index_name_)
    return;
  index_name_ = v;
  Changed();
}

// An unbound field just keeps its new settings.
void TAggregateField::Changed() {
  if (DataSet() != nullptr)
    DataSet()->AggregateFieldChanged(*this);
}

// ---- Nested dataset fields --------------------------------------------------------------------

TDataSetField::TDataSetField(TComponent* owner) : TObjectField(owner, TFieldType::ftDataSet) {}

TDataSetField::~TDataSetField() {
  // nested_ is cleared before detaching, so any call back into this field during the detach
  // already finds no nested dataset.
  TDataSet* dataset = nested_;
  nested_ = nullptr;
  if (dataset != nullptr && dataset->DataSetField() == this) {
    // The nested dataset closes: its rows belong to the parent's record that goes with us.
    try {
      // Exceptions are swallowed because a destructor must not throw.
      dataset->SetDataSetField(nullptr);
    } catch (...) {
    }
  }
  owned_.reset();
}

// An owned nested dataset is created through the parent dataset on first use and then linked to
// this field. The result is nested_, so it is non-null only once the link has recorded the dataset
// here; an unbound field with no owned dataset returns nullptr.
TDataSet* TDataSetField::NestedDataSet() {
  if (nested_ != nullptr)
    return nested_;
  if (!owned_ && DataSet() != nullptr)
    owned_ = DataSet()->CreateNestedDataSet(*this);
  if (owned_)
    owned_->SetDataSetField(this);
  return nested_;
}

void TDataSetField::SetNestedDataSet(TDataSet* dataset) {
  if (dataset == nested_)
    return;
  TDataSet* old = nested_;
  // nested_ changes before either side is told, so when the dataset calls back with the same value
  // the early return above stops the loop.
  nested_ = dataset;
  // The old dataset is unlinked only if it still points at this field.
  if (old != nullptr && old->DataSetField() == this)
    old->SetDataSetField(nullptr);
  if (dataset != nullptr && dataset->DataSetField() != this)
    dataset->SetDataSetField(this);
}

// ---- Factory ----------------------------------------------------------------------------------

std::unique_ptr<TField> CreateDefaultField(TFieldType type, TComponent* owner) {
  using FT = TFieldType;
  // Several types share one class that keeps the exact type, for example ftFixedChar in
  // TStringField; types without a class, such as ftUnknown or ftVariant, give nullptr.
  switch (type) {
    case FT::ftString:
    case FT::ftFixedChar:
      return std::make_unique<TStringField>(owner, type);
    case FT::ftWideString:
    case FT::ftFixedWideChar:
      return std::make_unique<TWideStringField>(owner, type);
    case FT::ftGuid:
      return std::make_unique<TGuidField>(owner);
    case FT::ftSmallint:
      return std::make_unique<TSmallintField>(owner);
    case FT::ftWord:
      return std::make_unique<TWordField>(owner);
    case FT::ftShortint:
      return std::make_unique<TShortintField>(owner);
    case FT::ftByte:
      return std::make_unique<TByteField>(owner);
    case FT::ftInteger:
      return std::make_unique<TIntegerField>(owner);
    case FT::ftAutoInc:
      return std::make_unique<TAutoIncField>(owner);
    case FT::ftLongWord:
      return std::make_unique<TLongWordField>(owner);
    case FT::ftLargeint:
      return std::make_unique<TLargeintField>(owner);
    case FT::ftBoolean:
      return std::make_unique<TBooleanField>(owner);
    case FT::ftFloat:
      return std::make_unique<TFloatField>(owner);
    case FT::ftCurrency:
      return std::make_unique<TCurrencyField>(owner);
    case FT::ftSingle:
      return std::make_unique<TSingleField>(owner);
    case FT::ftExtended:
      return std::make_unique<TExtendedField>(owner);
    case FT::ftBCD:
      return std::make_unique<TBCDField>(owner);
    case FT::ftFMTBcd:
      return std::make_unique<TFMTBCDField>(owner);
    case FT::ftDate:
      return std::make_unique<TDateField>(owner);
    case FT::ftTime:
      return std::make_unique<TTimeField>(owner);
    case FT::ftDateTime:
      return std::make_unique<TDateTimeField>(owner);
    case FT::ftTimeStamp:
    case FT::ftOraTimeStamp:
    case FT::ftTimeStampOffset:
      return std::make_unique<TSQLTimeStampField>(owner);
    case FT::ftOraInterval:
      return std::make_unique<TIntervalField>(owner);
    case FT::ftBytes:
      return std::make_unique<TBytesField>(owner);
    case FT::ftVarBytes:
      return std::make_unique<TVarBytesField>(owner);
    case FT::ftMemo:
      return std::make_unique<TMemoField>(owner);
    case FT::ftWideMemo:
    case FT::ftFmtMemo:
      return std::make_unique<TWideMemoField>(owner, type);
    case FT::ftBlob:
    case FT::ftGraphic:
    case FT::ftParadoxOle:
    case FT::ftDBaseOle:
    case FT::ftTypedBinary:
    case FT::ftOraBlob:
    case FT::ftOraClob:
      return std::make_unique<TBlobField>(owner, type);
    case FT::ftADT:
    case FT::ftArray:
    case FT::ftReference:
      return std::make_unique<TObjectField>(owner, type);
    case FT::ftDataSet:
      return std::make_unique<TDataSetField>(owner);
    default:
      return nullptr;
  }
}

// ---- TFields ----------------------------------------------------------------------------------

TField& TFields::Add(std::unique_ptr<TField> field) {
  // Names compare without case, and the error is named after the dataset. On a throw the field is
  // destroyed with the by-value parameter and never joins the list.
  if (FindField(field->FieldName()) != nullptr)
    DatabaseError(kSDuplicateFieldName, {field->FieldName()}, &dataset_);
  // The field is bound to this dataset before the list takes ownership.
  field->dataset_ = &dataset_;
  items_.push_back(std::move(field));
  return *items_.back();
}

void TFields::Remove(TField& field) {
  // Removing destroys the field; a field not in the list is ignored.
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const std::unique_ptr<TField>& p) { return p.get() == &field; });
  if (it != items_.end())
    items_.erase(it);
}

void TFields::Clear() {
  items_.clear();
}

TField* TFields::FindField(std::string_view name) const {
  for (const auto& f : items_) {
    if (SameText(f->FieldName(), name))
      return f.get();
  }
  return nullptr;
}

// The first field with that number, or nullptr.
TField* TFields::FieldByNumber(std::int32_t field_no) const {
  for (const auto& f : items_) {
    if (f->FieldNo() == field_no)
      return f.get();
  }
  return nullptr;
}

// Matches by object identity, not by name.
std::int32_t TFields::IndexOf(const TField& field) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].get() == &field)
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

}  // namespace qv
