#pragma once
// Option groups with inheritance.
//
// Every dataset, and the process-wide manager, carries four groups of settings in an options
// container: fetch, format, update and resource options. A group answers each setting from its
// own value when the value was assigned in this group, else from the same group of the parent
// container; the chain ends at a container without a parent, which answers from its own values.
//
//   IntfPtr<TQvOptionsContainer> opts = TQvOptionsContainer::Create(
//       &my_dataset, [] { return ManagerOptions(); },
//       OptionsClassOf<TQvBottomResourceOptions>(), OptionsClassOf<TQvBottomUpdateOptions>(),
//       OptionsClassOf<TQvFetchOptions>());
//   opts->FetchOptions()->Mode();                       // the manager's Mode until assigned here
//   opts->FetchOptions()->SetMode(TQvFetchMode::fmAll); // now this dataset's own value
//
// Each option X has X() (the effective value), SetX() (assigns it here, which cuts the
// inheritance of that value even when it equals the inherited one) and IsXStored() (assigned
// here). The options are declared once, in the QV_*_OPTIONS lists below, which generate the
// accessors, fields, defaults and Assign of every group.
//
// Thread safety: a group is used by the thread that uses its owner; ManagerOptions() and the
// silent switch may be used from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/field_type.h"
#include "platform/rtl/intf.h"
#include "support/data_type.h"
#include "support/options_types.h"

namespace qv {

class TQvOptionsContainer;
class TQvFetchOptions;
class TQvFormatOptions;
class TQvUpdateOptions;
class TQvResourceOptions;

// The options container's interface.
class IQvStanOptions : public IInterface {
 public:
  static constexpr TGUID IID = {
      0x3E9B315B, 0xF456, 0x4175, {0xA8, 0x64, 0xB2, 0x57, 0x3C, 0x4A, 0x20, 0x18}};

  virtual TQvFetchOptions* FetchOptions() = 0;
  virtual TQvFormatOptions* FormatOptions() = 0;
  virtual TQvUpdateOptions* UpdateOptions() = 0;
  virtual TQvResourceOptions* ResourceOptions() = 0;
  // The parent options from the parent callback in use; null when there is none.
  virtual IntfPtr<IQvStanOptions> GetParentOptions() = 0;
  // Makes `parent` the parent (null: back to the callback given at creation).
  // Throws qv::Exception when `parent` is this container or inherits from it.
  virtual void AttachParentOptions(IQvStanOptions* parent) = 0;
  // Forgets the owner when it is `owner` (the owner is being destroyed).
  virtual void ForgetOwner(const void* owner) = 0;

 protected:
  ~IQvStanOptions() = default;
};

// Yields the parent options (or null); empty for a container without a parent.
using TQvOptionsParentCallback = std::function<IntfPtr<IQvStanOptions>()>;

// The base of the four groups: the container back-pointer and a change counter.
class TQvCustomOptions {
 public:
  explicit TQvCustomOptions(TQvOptionsContainer* container) : FContainer(container) {}
  TQvCustomOptions(const TQvCustomOptions&) = delete;
  TQvCustomOptions& operator=(const TQvCustomOptions&) = delete;
  virtual ~TQvCustomOptions() = default;

  virtual std::string_view ClassName() const = 0;
  TQvOptionsContainer* Container() const { return FContainer; }
  // The container's owning component; null when there is none or it was forgotten.
  const void* Owner() const;
  // Raised by every change and by RestoreDefaults, so that users can detect changes.
  std::uint32_t Version() const { return FVersion; }

  // Returns every value to its default and clears the assigned values.
  virtual void RestoreDefaults() { Changed(); }
  // Copies the values `source` has assigned, through the setters (so they become assigned here).
  // Throws EConvertError when `source` is a group of another kind.
  virtual void Assign(const TQvCustomOptions& source);

 protected:
  void Changed() { ++FVersion; }
  bool HasParentCallback() const;
  IntfPtr<IQvStanOptions> ParentOptions() const;

 private:
  TQvOptionsContainer* FContainer;  // not owned; owns this group
  std::uint32_t FVersion = 0;
};

// The assigned-values bookkeeping shared by the groups; `V` is the group's value enumeration.
template <class V>
class TQvOptionsGroup : public TQvCustomOptions {
 public:
  using ValueEnum = V;
  using Values = EnumSet<V>;
  using TQvCustomOptions::TQvCustomOptions;

  Values AssignedValues() const { return FAssignedValues; }
  // Replaces the set of values counted as assigned; the own values stay as they are.
  void SetAssignedValues(Values values) {
    FAssignedValues = values;
    Changed();
  }

  // True when `value` is answered from this group. Without a parent callback every value is
  // owned; with one, an assigned value is owned, and an unassigned one is owned only when the
  // callback yields no parent. When not owned, `parent` holds the parent options.
  bool IsValueOwned(V value, IntfPtr<IQvStanOptions>& parent) const {
    parent.reset();
    if (!HasParentCallback() || FAssignedValues.Contains(value))
      return true;
    parent = ParentOptions();
    return !parent;
  }

  void RestoreDefaults() override {
    FAssignedValues = {};
    TQvCustomOptions::RestoreDefaults();
  }

 protected:
  // Stores an assigned value: nothing happens when it is assigned already with this value.
  template <class T>
  void SetOwnValue(T& field, const T& value, V member) {
    if (FAssignedValues.Contains(member) && field == value)
      return;
    field = value;
    FAssignedValues += member;
    Changed();
  }
  // Writes a default back directly and clears its assigned mark.
  template <class T>
  void ResetOwnValue(T& field, const T& value, V member) {
    field = value;
    FAssignedValues -= member;
  }

  Values FAssignedValues;
};

// --- The option lists: X(Name, Type, assigned-value member, default) ---

inline constexpr TQvFetchItems kAllFetchItems{TQvFetchItem::fiBlobs, TQvFetchItem::fiDetails,
                                              TQvFetchItem::fiMeta};
inline constexpr TQvStoreItems kDefaultStoreItems{TQvStoreItem::siMeta, TQvStoreItem::siData,
                                                  TQvStoreItem::siDelta};

#define QV_FETCH_OPTIONS(X)                                                                \
  X(Mode, TQvFetchMode, evMode, TQvFetchMode::fmOnDemand)                                  \
  X(Items, TQvFetchItems, evItems, kAllFetchItems)                                         \
  X(RecsSkip, std::int32_t, evRecsSkip, -1)                                                \
  X(RecsMax, std::int32_t, evRecsMax, -1)                                                  \
  X(RowsetSize, std::int32_t, evRowsetSize, 50)                                            \
  X(Cache, TQvFetchItems, evCache, kAllFetchItems)                                         \
  X(AutoClose, bool, evAutoClose, true)                                                    \
  X(RecordCountMode, TQvRecordCountMode, evRecordCountMode, TQvRecordCountMode::cmVisible) \
  X(Unidirectional, bool, evUnidirectional, false)                                         \
  X(CursorKind, TQvCursorKind, evCursorKind, TQvCursorKind::ckAutomatic)                   \
  X(AutoFetchAll, TQvAutoFetchAll, evAutoFetchAll, TQvAutoFetchAll::afAll)                 \
  X(LiveWindowParanoic, bool, evLiveWindowParanoic, true)                                  \
  X(LiveWindowFastFirst, bool, evLiveWindowFastFirst, false)                               \
  X(DetailDelay, std::int32_t, evDetailDelay, 0)                                           \
  X(DetailOptimize, bool, evDetailOptimize, true)                                          \
  X(DetailCascade, bool, evDetailCascade, false)                                           \
  X(DetailServerCascade, bool, evDetailServerCascade, false)

// MapRules is declared by hand in TQvFormatOptions: it is inherited as a whole collection.
#define QV_FORMAT_OPTIONS(X)                                                         \
  X(StrsEmpty2Null, bool, fvSE2Null, false)                                          \
  X(StrsTrim, bool, fvStrsTrim, true)                                                \
  X(StrsTrim2Len, bool, fvStrsTrim2Len, false)                                       \
  X(StrsDivLen2, bool, fvStrsDivLen2, false)                                         \
  X(MaxStringSize, std::uint32_t, fvMaxStringSize, 32767u)                           \
  X(MaxBcdPrecision, std::int32_t, fvMaxBcdPrecision, 18)                            \
  X(MaxBcdScale, std::int32_t, fvMaxBcdScale, 4)                                     \
  X(InlineDataSize, std::int32_t, fvInlineDataSize, 1000)                            \
  X(DefaultParamDataType, TFieldType, fvDefaultParamDataType, TFieldType::ftUnknown) \
  X(Round2Scale, bool, fvRound2Scale, false)                                         \
  X(CheckPrecision, bool, fvCheckPrecision, false)                                   \
  X(ClientDataSetCompatibility, bool, fvClientDataSetCompatibility, false)           \
  X(FmtDisplayDateTime, std::string, fvFmtDisplayDateTime, "")                       \
  X(FmtDisplayDate, std::string, fvFmtDisplayDate, "")                               \
  X(FmtDisplayTime, std::string, fvFmtDisplayTime, "")                               \
  X(FmtDisplayNumeric, std::string, fvFmtDisplayNumeric, "")                         \
  X(FmtEditNumeric, std::string, fvFmtEditNumeric, "")                               \
  X(QuoteIdentifiers, bool, fvQuoteIdentifiers, false)                               \
  X(SortLocale, std::uint32_t, fvSortLocale, 1024u)                                  \
  X(SortOptions, TQvSortOptions, fvSortOptions, TQvSortOptions{})

#define QV_UPDATE_OPTIONS(X)                                                \
  X(EnableDelete, bool, uvEDelete, true)                                    \
  X(EnableInsert, bool, uvEInsert, true)                                    \
  X(EnableUpdate, bool, uvEUpdate, true)                                    \
  X(UpdateChangedFields, bool, uvUpdateChngFields, true)                    \
  X(UpdateMode, TUpdateMode, uvUpdateMode, TUpdateMode::upWhereKeyOnly)     \
  X(LockMode, TQvLockMode, uvLockMode, TQvLockMode::lmNone)                 \
  X(LockPoint, TQvLockPoint, uvLockPoint, TQvLockPoint::lpDeferred)         \
  X(LockWait, bool, uvLockWait, false)                                      \
  X(RefreshMode, TQvRefreshMode, uvRefreshMode, TQvRefreshMode::rmOnDemand) \
  X(RefreshDelete, bool, uvRefreshDelete, true)                             \
  X(CountUpdatedRecords, bool, uvCountUpdatedRecords, true)                 \
  X(FetchGeneratorsPoint, TQvFetchGeneratorsPoint, uvFetchGeneratorsPoint,  \
    TQvFetchGeneratorsPoint::gpDeferred)                                    \
  X(GeneratorName, std::string, uvGeneratorName, "")                        \
  X(CheckRequired, bool, uvCheckRequired, true)                             \
  X(CheckReadOnly, bool, uvCheckReadOnly, true)                             \
  X(CheckUpdatable, bool, uvCheckUpdatable, true)                           \
  X(UpdateNonBaseFields, bool, uvUpdateNonBaseFields, false)                \
  X(AutoCommitUpdates, bool, uvAutoCommitUpdates, false)

#define QV_RESOURCE_OPTIONS(X)                                                    \
  X(ParamCreate, bool, rvParamCreate, true)                                       \
  X(MacroCreate, bool, rvMacroCreate, true)                                       \
  X(ParamExpand, bool, rvParamExpand, true)                                       \
  X(MacroExpand, bool, rvMacroExpand, true)                                       \
  X(EscapeExpand, bool, rvEscapeExpand, true)                                     \
  X(CmdExecMode, TQvStanAsyncMode, rvCmdExecMode, TQvStanAsyncMode::amBlocking)   \
  X(CmdExecTimeout, std::uint32_t, rvCmdExecTimeout, 0xFFFFFFFFu)                 \
  X(DirectExecute, bool, rvDirectExecute, false)                                  \
  X(DefaultParamType, TParamType, rvDefaultParamType, TParamType::ptInput)        \
  X(Persistent, bool, rvPersistent, false)                                        \
  X(Backup, bool, rvBackup, false)                                                \
  X(StoreVersion, std::int32_t, rvStoreVersion, -1)                               \
  X(StoreItems, TQvStoreItems, rvStoreItems, kDefaultStoreItems)                  \
  X(StorePrettyPrint, bool, rvStorePrettyPrint, false)                            \
  X(StoreMergeData, TQvMergeDataMode, rvStoreMergeData, TQvMergeDataMode::dmNone) \
  X(StoreMergeMeta, TQvMergeMetaMode, rvStoreMergeMeta, TQvMergeMetaMode::mmNone) \
  X(ArrayDMLSize, std::int32_t, rvArrayDMLSize, 2147483647)                       \
  X(SilentMode, bool, rvSilentMode, false)                                        \
  X(UnifyParams, bool, rvUnifyParams, false)

// The manager's own resource options (TQvTopResourceOptions). Other resource groups answer them
// from their parent, or with these defaults when they have none.
#define QV_TOP_RESOURCE_OPTIONS(X)                                                        \
  X(MaxCursors, std::int32_t, rvMaxCursors, -1)                                           \
  X(ServerOutput, bool, rvServerOutput, false)                                            \
  X(ServerOutputSize, std::int32_t, rvServerOutputSize, 20000)                            \
  X(DefaultStoreFolder, std::string, rvDefaultStoreFolder, "")                            \
  X(BackupFolder, std::string, rvBackupFolder, "")                                        \
  X(DefaultStoreExt, std::string, rvDefaultStoreExt, "")                                  \
  X(DefaultStoreFormat, TQvStorageFormat, rvDefaultStoreFormat, TQvStorageFormat::sfAuto) \
  X(BackupExt, std::string, rvBackupExt, ".BAK")                                          \
  X(AutoConnect, bool, rvAutoConnect, true)                                               \
  X(AutoReconnect, bool, rvAutoReconnect, false)                                          \
  X(KeepConnection, bool, rvKeepConnection, true)

// --- Generators used inside the group classes ---

// Getter, setter and stored-test of one inheritable option.
#define QV_OPTION_ACCESSORS(Name, Type, Member, Default)    \
  Type Name() const {                                       \
    IntfPtr<IQvStanOptions> parent_options;                 \
    if (!IsValueOwned(ValueEnum::Member, parent_options)) { \
      return ParentGroup(*parent_options)->Name();          \
    }                                                       \
    return F##Name;                                         \
  }                                                         \
  void Set##Name(const Type& value) {                       \
    SetOwnValue(F##Name, value, ValueEnum::Member);         \
  }                                                         \
  bool Is##Name##Stored() const {                           \
    return FAssignedValues.Contains(ValueEnum::Member);     \
  }

#define QV_OPTION_FIELD(Name, Type, Member, Default) Type F##Name = Default;
#define QV_OPTION_RESTORE(Name, Type, Member, Default) F##Name = Default;
#define QV_OPTION_ASSIGN(Name, Type, Member, Default)     \
  if (src->FAssignedValues.Contains(ValueEnum::Member)) { \
    Set##Name(src->F##Name);                              \
  }

// --- Fetch options ---

class TQvFetchOptions : public TQvOptionsGroup<TQvFetchOptionValue> {
 public:
  using FamilyBase = TQvFetchOptions;
  explicit TQvFetchOptions(TQvOptionsContainer* container) : TQvOptionsGroup(container) {}
  std::string_view ClassName() const override { return "TQvFetchOptions"; }

  QV_FETCH_OPTIONS(QV_OPTION_ACCESSORS)

  // The rows fetched at once: RowsetSize, or RecsMax when Mode is fmExactRecsMax and RecsMax
  // is positive, or RecsMax when 0 < RecsMax < RowsetSize; at least 1.
  std::int32_t EffectiveRowsetSize() const;

  void RestoreDefaults() override;
  void Assign(const TQvCustomOptions& source) override;

 protected:
  static TQvFetchOptions* ParentGroup(IQvStanOptions& parent) { return parent.FetchOptions(); }

 private:
  QV_FETCH_OPTIONS(QV_OPTION_FIELD)
};

// --- Format options and data type mapping ---

// One data type mapping rule. A bound of -1 means no bound.
struct TQvMapRule {
  static constexpr std::uint32_t kNoSizeBound = 0xFFFFFFFFu;  // -1 as a 32-bit unsigned

  std::int32_t PrecMax = -1;
  std::int32_t PrecMin = -1;
  std::int32_t ScaleMax = -1;
  std::int32_t ScaleMin = -1;
  std::uint32_t SizeMax = kNoSizeBound;
  std::uint32_t SizeMin = kNoSizeBound;
  TQvDataType SourceDataType = TQvDataType::dtUnknown;
  TQvDataType TargetDataType = TQvDataType::dtUnknown;
  std::string NameMask;
  std::string TypeMask;

  friend bool operator==(const TQvMapRule&, const TQvMapRule&) = default;
};
using TQvMapRules = std::vector<TQvMapRule>;

// A field definition in the dataset framework's terms.
struct FieldDefShape {
  TFieldType field_type = TFieldType::ftUnknown;
  std::uint32_t size = 0;
  std::int32_t precision = 0;
  std::int32_t scale = 0;
  friend bool operator==(const FieldDefShape&, const FieldDefShape&) = default;
};

// A column definition in the engine's terms. Attributes are only caFixedLen, caBlobData or
// caAutoInc.
struct ColumnDefShape {
  TQvDataType data_type = TQvDataType::dtUnknown;
  TQvDataAttributes attributes;
  std::uint32_t size = 0;
  std::int32_t precision = 0;
  std::int32_t scale = 0;
  friend bool operator==(const ColumnDefShape&, const ColumnDefShape&) = default;
};

// The result of ResolveDataType.
struct ResolvedDataType {
  TQvDataType data_type = TQvDataType::dtUnknown;
  std::uint32_t size = 0;
  friend bool operator==(const ResolvedDataType&, const ResolvedDataType&) = default;
};

// Scale and precision that a field hands to FieldDef2ColumnDef.
struct FieldScalePrecision {
  std::int32_t scale = 0;
  std::int32_t precision = 0;
  friend bool operator==(const FieldScalePrecision&, const FieldScalePrecision&) = default;
};

class TQvFormatOptions : public TQvOptionsGroup<TQvFormatOptionValue> {
 public:
  using FamilyBase = TQvFormatOptions;
  explicit TQvFormatOptions(TQvOptionsContainer* container) : TQvOptionsGroup(container) {}
  std::string_view ClassName() const override { return "TQvFormatOptions"; }

  QV_FORMAT_OPTIONS(QV_OPTION_ACCESSORS)

  // The effective rules: this group's own when OwnMapRules, else the parent's collection. The
  // reference stays valid while the group that owns the rules lives and is not changed.
  const TQvMapRules& MapRules() const;
  // Makes `rules` this group's own rules.
  void SetMapRules(TQvMapRules rules);
  // Appends `rule` to this group's own rules; inherited rules are copied first (OwnMapRules).
  void AddMapRule(const TQvMapRule& rule);
  bool IsMapRulesStored() const { return FAssignedValues.Contains(ValueEnum::fvMapRules); }
  bool OwnMapRules() const { return IsMapRulesStored(); }
  // true: copies the effective rules into this group and marks them assigned. false: empties
  // the own rules (when there is a parent) and clears the mark.
  void SetOwnMapRules(bool value);

  // Column definition -> field definition (the engine's type, size, attributes, scale and
  // precision to the framework's field type, size, precision and scale).
  FieldDefShape ColumnDef2FieldDef(TQvDataType data_type, std::uint32_t size,
                                   TQvDataAttributes attributes, std::int32_t scale,
                                   std::int32_t precision) const;
  // Field definition -> column definition.
  ColumnDefShape FieldDef2ColumnDef(TFieldType field_type, std::uint32_t size, std::int32_t scale,
                                    std::int32_t precision) const;
  // The scale and precision a field object gives: single, float and extended 0 and 0; BCD and
  // formatted BCD their size as scale and their precision; currency scale 4 and its precision.
  static FieldScalePrecision FieldObjectScalePrecision(TFieldType field_type, std::uint32_t size,
                                                       std::int32_t precision);
  // The scale and precision a field definition gives: scale = size for BCD and formatted BCD,
  // 4 for currency, else 0; the definition's precision.
  static FieldScalePrecision FieldDefScalePrecision(TFieldType field_type, std::uint32_t size,
                                                    std::int32_t precision);

  // Applies the first qualifying map rule. Forward maps a source type to a rule's target type;
  // backward maps a target type back to the rule's source type. An empty name or type name is
  // "not given".
  ResolvedDataType ResolveDataType(std::string_view src_name, std::string_view type_name,
                                   bool forward, TQvDataType src_data_type, std::uint32_t src_size,
                                   std::int32_t src_prec, std::int32_t src_scale) const;
  // Field definition -> column definition, refined by the engine type `hint` (dtUnknown: none),
  // mapped forward by the rules, and back to a field definition.
  FieldDefShape ResolveFieldType(std::string_view src_name, std::string_view type_name,
                                 TQvDataType hint, TFieldType src_field_type,
                                 std::uint32_t src_size, std::int32_t src_prec,
                                 std::int32_t src_scale) const;

  void RestoreDefaults() override;
  void Assign(const TQvCustomOptions& source) override;

 protected:
  static TQvFormatOptions* ParentGroup(IQvStanOptions& parent) { return parent.FormatOptions(); }

 private:
  QV_FORMAT_OPTIONS(QV_OPTION_FIELD)
  TQvMapRules FMapRules;
};

// Case-insensitive LIKE match used by the map rules: "%" any run of characters, "_" one
// character, "\" escapes the next character. Runs in O(len(text) * len(mask)) at worst.
bool MatchesMask(std::string_view text, std::string_view mask);

// --- Update options ---

class TQvUpdateOptions : public TQvOptionsGroup<TQvUpdateOptionValue> {
 public:
  using FamilyBase = TQvUpdateOptions;
  explicit TQvUpdateOptions(TQvOptionsContainer* container) : TQvOptionsGroup(container) {}
  std::string_view ClassName() const override { return "TQvUpdateOptions"; }

  QV_UPDATE_OPTIONS(QV_OPTION_ACCESSORS)

  // True when none of EnableDelete, EnableInsert, EnableUpdate is true; setting it sets all
  // three to its negation.
  bool ReadOnly() const;
  void SetReadOnly(bool value);
  // True when the options are set for the fastest updates (see SetFastUpdates).
  bool FastUpdates() const;
  // true: assigns UpdateChangedFields false, UpdateMode upWhereKeyOnly, LockMode lmNone,
  // LockPoint lpDeferred, LockWait true, RefreshMode rmManual, FetchGeneratorsPoint gpNone and
  // the three Check options false. false: writes those options' defaults back and clears their
  // assigned marks.
  void SetFastUpdates(bool value);
  // True when the container's fetch items contain fiMeta and ReadOnly is false.
  bool RequestLive() const;

  void RestoreDefaults() override;
  void Assign(const TQvCustomOptions& source) override;

 protected:
  static TQvUpdateOptions* ParentGroup(IQvStanOptions& parent) { return parent.UpdateOptions(); }

 private:
  QV_UPDATE_OPTIONS(QV_OPTION_FIELD)
};

// A dataset's update options: adds the dataset's own update target names (not inherited).
class TQvBottomUpdateOptions : public TQvUpdateOptions {
 public:
  using TQvUpdateOptions::TQvUpdateOptions;
  std::string_view ClassName() const override { return "TQvBottomUpdateOptions"; }

  const std::string& UpdateTableName() const { return FUpdateTableName; }
  void SetUpdateTableName(std::string value);
  const std::string& KeyFields() const { return FKeyFields; }
  void SetKeyFields(std::string value);
  const std::string& AutoIncFields() const { return FAutoIncFields; }
  void SetAutoIncFields(std::string value);

  void RestoreDefaults() override;
  void Assign(const TQvCustomOptions& source) override;

 private:
  std::string FUpdateTableName;
  std::string FKeyFields;
  std::string FAutoIncFields;
};

// --- Resource options ---

// Getter of a manager-level option on a group that does not hold it: the parent's value, else
// the default.
#define QV_TOP_OPTION_INHERITED(Name, Type, Member, Default)                      \
  virtual Type Name() const {                                                     \
    IntfPtr<IQvStanOptions> parent_options = ParentOptions();                     \
    return parent_options ? ParentGroup(*parent_options)->Name() : Type(Default); \
  }

class TQvResourceOptions : public TQvOptionsGroup<TQvResourceOptionValue> {
 public:
  using FamilyBase = TQvResourceOptions;
  explicit TQvResourceOptions(TQvOptionsContainer* container) : TQvOptionsGroup(container) {}
  std::string_view ClassName() const override { return "TQvResourceOptions"; }

  QV_RESOURCE_OPTIONS(QV_OPTION_ACCESSORS)
  QV_TOP_RESOURCE_OPTIONS(QV_TOP_OPTION_INHERITED)

  // True when StoreMergeData is not dmNone or StoreMergeMeta is not mmNone.
  bool StoreMerge() const;
  // True when SilentMode is true, the manager's silent switch is on, or the caller is not on the
  // process's main thread.
  bool ActualSilentMode() const;

  void RestoreDefaults() override;
  void Assign(const TQvCustomOptions& source) override;

 protected:
  static TQvResourceOptions* ParentGroup(IQvStanOptions& parent) {
    return parent.ResourceOptions();
  }

 private:
  QV_RESOURCE_OPTIONS(QV_OPTION_FIELD)
};

#define QV_TOP_OPTION_ACCESSORS(Name, Type, Member, Default) \
  Type Name() const override {                               \
    IntfPtr<IQvStanOptions> parent_options;                  \
    if (!IsValueOwned(ValueEnum::Member, parent_options)) {  \
      return ParentGroup(*parent_options)->Name();           \
    }                                                        \
    return F##Name;                                          \
  }                                                          \
  void Set##Name(const Type& value) {                        \
    SetOwnValue(F##Name, value, ValueEnum::Member);          \
  }                                                          \
  bool Is##Name##Stored() const {                            \
    return FAssignedValues.Contains(ValueEnum::Member);      \
  }

// The manager's resource options: hold the manager-level options themselves.
class TQvTopResourceOptions : public TQvResourceOptions {
 public:
  using TQvResourceOptions::TQvResourceOptions;
  std::string_view ClassName() const override { return "TQvTopResourceOptions"; }

  QV_TOP_RESOURCE_OPTIONS(QV_TOP_OPTION_ACCESSORS)

  void RestoreDefaults() override;
  void Assign(const TQvCustomOptions& source) override;

 private:
  QV_TOP_RESOURCE_OPTIONS(QV_OPTION_FIELD)
};

// A dataset's resource options: the persistent file name and the file name rules.
class TQvBottomResourceOptions : public TQvResourceOptions {
 public:
  using TQvResourceOptions::TQvResourceOptions;
  std::string_view ClassName() const override { return "TQvBottomResourceOptions"; }

  const std::string& PersistentFileName() const { return FPersistentFileName; }
  void SetPersistentFileName(std::string value);

  // The file to load or save: `file_name` with its "$(NAME)" variables expanded (or, when that
  // gives "", PersistentFileName expanded); without an extension it gets DefaultStoreExt, else
  // the extension of DefaultStoreFormat (".FDS", ".XML", ".JSON"); without a folder it is put in
  // DefaultStoreFolder (expanded) when that is not empty. "" when both names are empty.
  std::string ResolveFileName(std::string_view file_name) const;

  // A new storage object (interface TStorage, whose IID is the storage interface's) from the
  // factory registry: with sfAuto, the provider named by the extension of `file_name` (or
  // DefaultStoreExt when it has none); when that finds nothing, or the format is explicit, the
  // provider of the format ("BIN" for sfAuto (standing for DefaultStoreFormat) and sfBinary,
  // "XML", "JSON"). Raises EQvException 716 "Unknown storage format [%s]" with the extension,
  // or the provider name when there was no extension, when nothing is registered for it.
  template <class TStorage>
  IntfPtr<TStorage> GetStorage(std::string_view file_name, TQvStorageFormat format) const {
    return IntfPtr<TStorage>::Adopt(
        static_cast<TStorage*>(GetStorage(TStorage::IID, file_name, format)));
  }
  // As above for the interface `iid`; answers a pointer that holds one reference.
  void* GetStorage(const TGUID& iid, std::string_view file_name, TQvStorageFormat format) const;

  void RestoreDefaults() override;
  void Assign(const TQvCustomOptions& source) override;

 private:
  std::string FPersistentFileName;
};

// The file extension written for `format` when a name has none: ".FDS", ".XML" or ".JSON".
std::string_view StorageFormatExt(TQvStorageFormat format);
// The factory provider name of `format`: "BIN" (sfAuto, sfBinary), "XML" or "JSON".
std::string_view StorageFormatProvider(TQvStorageFormat format);

// --- Transaction options ---

inline constexpr TQvTxStopOptions kDefaultTxStopOptions{TQvTxStopOption::xoIfCmdsInactive,
                                                        TQvTxStopOption::xoIfAutoStarted};

#define QV_TX_OPTIONS(X)                                                      \
  X(StopOptions, TQvTxStopOptions, xvStopOptions, kDefaultTxStopOptions)      \
  X(Isolation, TQvTxIsolation, xvIsolation, TQvTxIsolation::xiReadCommitted)  \
  X(ReadOnly, bool, xvReadOnly, false)                                        \
  X(Params, std::vector<std::string>, xvParams, std::vector<std::string>{})   \
  X(AutoStart, bool, xvAutoStart, true)                                       \
  X(AutoStop, bool, xvAutoStop, true)                                         \
  X(DisconnectAction, TQvTxAction, xvDisconnectAction, TQvTxAction::xdCommit) \
  X(EnableNested, bool, xvEnableNested, true)

// The transaction options of the connection layer. Carried with their defaults only: nothing in
// this system reads them. They have no parent; instead of assigned values they keep the set of
// values changed since creation, RestoreDefaults or ClearChanges.
class TQvTxOptions {
 public:
  TQvTxOptions() = default;
  TQvTxOptions(const TQvTxOptions&) = delete;
  TQvTxOptions& operator=(const TQvTxOptions&) = delete;

#define QV_TX_OPTION_ACCESSORS(Name, Type, Member, Default) \
  const Type& Name() const {                                \
    return F##Name;                                         \
  }                                                         \
  void Set##Name(const Type& value) {                       \
    if (F##Name == value)                                   \
      return;                                               \
    F##Name = value;                                        \
    FChangedValues += TQvTxValue::Member;                   \
  }
  QV_TX_OPTIONS(QV_TX_OPTION_ACCESSORS)
#undef QV_TX_OPTION_ACCESSORS

  // The values set to something new since the last RestoreDefaults or ClearChanges.
  TQvTxValues ChangedValues() const {
    return FChangedValues;
  }
  void ClearChanges() {
    FChangedValues = {};
  }
  // Returns every value to its default and clears the changed set.
  void RestoreDefaults();
  // Copies every value of `source` through the setters.
  void Assign(const TQvTxOptions& source);

 private:
  QV_TX_OPTIONS(QV_OPTION_FIELD)
  TQvTxValues FChangedValues;
};

// --- The container ---

// Creates a group of a class chosen by the container's creator.
template <class Base>
using TQvOptionsClass = std::unique_ptr<Base> (*)(TQvOptionsContainer*);

template <class T>
TQvOptionsClass<typename T::FamilyBase> OptionsClassOf() {
  return [](TQvOptionsContainer* c) -> std::unique_ptr<typename T::FamilyBase> {
    return std::make_unique<T>(c);
  };
}

// Holds the four groups of one owner. Reference-counted: create it with Create and hold it by
// IntfPtr; the groups live as long as the container.
class TQvOptionsContainer : public TInterfacedObject, public IQvStanOptions {
 public:
  // Creates a container with a TQvFormatOptions and one group of each given class.
  // `owner` is reported as the groups' owner and is not owned; `parent_callback` yields the
  // parent options (empty: a container without a parent, such as the manager's).
  static IntfPtr<TQvOptionsContainer> Create(const void* owner,
                                             TQvOptionsParentCallback parent_callback,
                                             TQvOptionsClass<TQvResourceOptions> resource_class,
                                             TQvOptionsClass<TQvUpdateOptions> update_class,
                                             TQvOptionsClass<TQvFetchOptions> fetch_class);

  bool QueryInterface(const TGUID& iid, void** out) override;
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }

  TQvFetchOptions* FetchOptions() override { return FFetchOptions.get(); }
  TQvFormatOptions* FormatOptions() override { return FFormatOptions.get(); }
  TQvUpdateOptions* UpdateOptions() override { return FUpdateOptions.get(); }
  TQvResourceOptions* ResourceOptions() override { return FResourceOptions.get(); }
  IntfPtr<IQvStanOptions> GetParentOptions() override;
  void AttachParentOptions(IQvStanOptions* parent) override;
  void ForgetOwner(const void* owner) override;

  const void* OwnerObj() const { return FOwnerObj; }
  bool HasParentCallback() const { return static_cast<bool>(FParentCallback); }

 private:
  TQvOptionsContainer(const void* owner, TQvOptionsParentCallback parent_callback);

  const void* FOwnerObj;
  std::unique_ptr<TQvFormatOptions> FFormatOptions;
  std::unique_ptr<TQvFetchOptions> FFetchOptions;
  std::unique_ptr<TQvUpdateOptions> FUpdateOptions;
  std::unique_ptr<TQvResourceOptions> FResourceOptions;
  IntfPtr<IQvStanOptions> FParentOptions;
  TQvOptionsParentCallback FParentOriginalCallback;
  TQvOptionsParentCallback FParentCallback;
};

// --- The process-wide manager's options ---

// The root options container (TQvTopResourceOptions, TQvUpdateOptions, TQvFetchOptions, no
// parent), created on the first request. Thread-safe.
IntfPtr<IQvStanOptions> ManagerOptions();
// Drops the root container (shutdown, tests); the next ManagerOptions() creates a fresh one.
void FreeManagerOptions();
// The manager's process-wide silent switch; off at start (the application is not a console
// program); a console tool turns it on.
bool ManagerSilentMode();
void SetManagerSilentMode(bool value);

}  // namespace qv
