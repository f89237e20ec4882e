/*
 * Implements the option groups (fetch, format, update, resource, transaction) and the
 * reference-counted container that holds one group of each kind and links them to parent options.
 * Most RestoreDefaults and Assign bodies expand per-group X-macros with QV_OPTION_RESTORE or
 * QV_OPTION_ASSIGN; the hand-written code covers derived values, string fields and the format
 * group's map rules. Parents are reached through the container's parent callback, which
 * AttachParentOptions replaces with one answering the attached parent after rejecting cycles. The
 * manager's process-wide options container is created on first use under a lock and released by
 * FreeManagerOptions.
 */
#include "support/options.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/rtl/exception.h"
#include "platform/rtl/format.h"

namespace qv {

// --- TQvCustomOptions ---

const void* TQvCustomOptions::Owner() const {
  // A group without a container has no owner.
  return FContainer ? FContainer->OwnerObj() : nullptr;
}

bool TQvCustomOptions::HasParentCallback() const {
  return FContainer != nullptr && FContainer->HasParentCallback();
}

IntfPtr<IQvStanOptions> TQvCustomOptions::ParentOptions() const {
  return FContainer ? FContainer->GetParentOptions() : IntfPtr<IQvStanOptions>();
}

// Always throws; each derived Assign falls back to it when the source is a different group type,
// so the message names both classes.
void TQvCustomOptions::Assign(const TQvCustomOptions& source) {
  throw EConvertError(Format("Cannot assign a %s to a %s", {source.ClassName(), ClassName()}));
}

// --- Fetch options ---

std::int32_t TQvFetchOptions::EffectiveRowsetSize() const {
  // Example: rowset size 50 with RecsMax 20 gives 20; in fmExactRecsMax mode RecsMax 100 gives 100
  // even above the rowset size; RecsMax 0 or below is ignored.
  std::int32_t result = RowsetSize();
  const std::int32_t recs_max = RecsMax();
  if (Mode() == TQvFetchMode::fmExactRecsMax && recs_max > 0) {
    result = recs_max;
  } else if (recs_max > 0 && recs_max < result) {
    result = recs_max;
  }
  // A rowset size of 0 or below becomes 1.
  return result < 1 ? 1 : result;
}

void TQvFetchOptions::RestoreDefaults() {
  QV_FETCH_OPTIONS(QV_OPTION_RESTORE)
  TQvOptionsGroup::RestoreDefaults();
}

void TQvFetchOptions::Assign(const TQvCustomOptions& source) {
  const auto* src = dynamic_cast<const TQvFetchOptions*>(&source);
  if (src == nullptr) {
    TQvCustomOptions::Assign(source);
    return;
  }
  QV_FETCH_OPTIONS(QV_OPTION_ASSIGN)
}

// --- Format options ---

const TQvMapRules& TQvFormatOptions::MapRules() const {
  IntfPtr<IQvStanOptions> parent;
  // When the value is not owned here, IsValueOwned supplies the parent options, whose format group
  // answers instead and may in turn defer further up.
  if (!IsValueOwned(ValueEnum::fvMapRules, parent))
    return ParentGroup(*parent)->MapRules();
  return FMapRules;
}

void TQvFormatOptions::SetMapRules(TQvMapRules rules) {
  FMapRules = std::move(rules);
  // Marking the value assigned makes MapRules read this group's own rules from now on.
  FAssignedValues += ValueEnum::fvMapRules;
  Changed();
}

void TQvFormatOptions::AddMapRule(const TQvMapRule& rule) {
  // Taking ownership first copies the inherited rules, so the new rule is appended to them rather
  // than replacing them.
  SetOwnMapRules(true);
  FMapRules.push_back(rule);
  Changed();
}

void TQvFormatOptions::SetOwnMapRules(bool value) {
  if (value == OwnMapRules())
    return;
  if (value) {
    TQvMapRules inherited = MapRules();  // a copy: the parent's collection stays its own
    FMapRules = std::move(inherited);
    FAssignedValues += ValueEnum::fvMapRules;
  } else {
    // Own rules are cleared only when a parent exists to inherit from; without one they are kept.
    if (ParentOptions())
      FMapRules.clear();
    FAssignedValues -= ValueEnum::fvMapRules;
  }
  Changed();
}

void TQvFormatOptions::RestoreDefaults() {
  QV_FORMAT_OPTIONS(QV_OPTION_RESTORE)
  FMapRules.clear();
  TQvOptionsGroup::RestoreDefaults();
}

void TQvFormatOptions::Assign(const TQvCustomOptions& source) {
  const auto* src = dynamic_cast<const TQvFormatOptions*>(&source);
  if (src == nullptr) {
    TQvCustomOptions::Assign(source);
    return;
  }
  // Rules are copied only when the source stores its own, so inherited rules never become the
  // target's own.
  if (src->IsMapRulesStored())
    SetMapRules(src->FMapRules);
  QV_FORMAT_OPTIONS(QV_OPTION_ASSIGN)
}

// --- Update options ---

bool TQvUpdateOptions::ReadOnly() const {
  // True only when all three are disabled; SetReadOnly(false) enables all three.
  return !EnableDelete() && !EnableInsert() && !EnableUpdate();
}

void TQvUpdateOptions::SetReadOnly(bool value) {
  SetEnableDelete(!value);
  SetEnableInsert(!value);
  SetEnableUpdate(!value);
}

bool TQvUpdateOptions::FastUpdates() const {
  // Checks fewer values than SetFastUpdates(true) sets: the lock point and the generators point
  // are not tested.
  return !UpdateChangedFields() && UpdateMode() == TUpdateMode::upWhereKeyOnly &&
         LockMode() == TQvLockMode::lmNone && LockWait() &&
         RefreshMode() == TQvRefreshMode::rmManual && !CheckRequired() && !CheckReadOnly() &&
         !CheckUpdatable();
}

void TQvUpdateOptions::SetFastUpdates(bool value) {
  using V = ValueEnum;
  if (value) {
    SetUpdateChangedFields(false);
    SetUpdateMode(TUpdateMode::upWhereKeyOnly);
    SetLockMode(TQvLockMode::lmNone);
    SetLockPoint(TQvLockPoint::lpDeferred);
    SetLockWait(true);
    SetRefreshMode(TQvRefreshMode::rmManual);
    SetFetchGeneratorsPoint(TQvFetchGeneratorsPoint::gpNone);
    SetCheckRequired(false);
    SetCheckReadOnly(false);
    SetCheckUpdatable(false);
    return;
  }
  // The false branch hands each field, a value and its flag to ResetOwnValue and signals Changed
  // once at the end; the true branch goes through the public setters instead.
  ResetOwnValue(FUpdateChangedFields, true, V::uvUpdateChngFields);
  ResetOwnValue(FUpdateMode, TUpdateMode::upWhereKeyOnly, V::uvUpdateMode);
  ResetOwnValue(FLockMode, TQvLockMode::lmNone, V::uvLockMode);
  ResetOwnValue(FLockPoint, TQvLockPoint::lpDeferred, V::uvLockPoint);
  ResetOwnValue(FLockWait, false, V::uvLockWait);
  ResetOwnValue(FRefreshMode, TQvRefreshMode::rmOnDemand, V::uvRefreshMode);
  ResetOwnValue(FFetchGeneratorsPoint, TQvFetchGeneratorsPoint::gpDeferred,
                V::uvFetchGeneratorsPoint);
  ResetOwnValue(FCheckRequired, true, V::uvCheckRequired);
  ResetOwnValue(FCheckReadOnly, true, V::uvCheckReadOnly);
  ResetOwnValue(FCheckUpdatable, true, V::uvCheckUpdatable);
  Changed();
}

bool TQvUpdateOptions::RequestLive() const {
  TQvOptionsContainer* container = Container();
  // Live only with a container whose fetch items include fiMeta and with at least one of delete,
  // insert and update enabled.
  const bool meta =
      container != nullptr && container->FetchOptions()->Items().Contains(TQvFetchItem::fiMeta);
  return meta && !ReadOnly();
}

void TQvUpdateOptions::RestoreDefaults() {
  QV_UPDATE_OPTIONS(QV_OPTION_RESTORE)
  TQvOptionsGroup::RestoreDefaults();
}

void TQvUpdateOptions::Assign(const TQvCustomOptions& source) {
  const auto* src = dynamic_cast<const TQvUpdateOptions*>(&source);
  if (src == nullptr) {
    TQvCustomOptions::Assign(source);
    return;
  }
  QV_UPDATE_OPTIONS(QV_OPTION_ASSIGN)
}

void TQvBottomUpdateOptions::SetUpdateTableName(std::string value) {
  // Equal values return early, so assigning an unchanged name fires no Changed.
  if (value == FUpdateTableName)
    return;
  FUpdateTableName = std::move(value);
  Changed();
}

void TQvBottomUpdateOptions::SetKeyFields(std::string value) {
  if (value == FKeyFields)
    return;
  FKeyFields = std::move(value);
  Changed();
}

void TQvBottomUpdateOptions::SetAutoIncFields(std::string value) {
  if (value == FAutoIncFields)
    return;
  FAutoIncFields = std::move(value);
  Changed();
}

void TQvBottomUpdateOptions::RestoreDefaults() {
  // These strings are not in the update macro, so they are cleared before the base restore.
  FUpdateTableName.clear();
  FKeyFields.clear();
  FAutoIncFields.clear();
  TQvUpdateOptions::RestoreDefaults();
}

void TQvBottomUpdateOptions::Assign(const TQvCustomOptions& source) {
  // The base copies the update values first and throws when the source is not an update group; the
  // strings follow only from another bottom group.
  TQvUpdateOptions::Assign(source);
  if (const auto* src = dynamic_cast<const TQvBottomUpdateOptions*>(&source)) {
    SetUpdateTableName(src->FUpdateTableName);
    SetKeyFields(src->FKeyFields);
    SetAutoIncFields(src->FAutoIncFields);
  }
}

// --- Resource options ---

bool TQvResourceOptions::StoreMerge() const {
  // True when either the data or the metadata merge mode is other than none.
  return StoreMergeData() != TQvMergeDataMode::dmNone ||
         StoreMergeMeta() != TQvMergeMetaMode::mmNone;
}

bool TQvResourceOptions::ActualSilentMode() const {
  // The main thread of a Linux process has the process id as its thread id.
  return SilentMode() || ManagerSilentMode() || ::gettid() != ::getpid();
}

void TQvResourceOptions::RestoreDefaults() {
  QV_RESOURCE_OPTIONS(QV_OPTION_RESTORE)
  TQvOptionsGroup::RestoreDefaults();
}

void TQvResourceOptions::Assign(const TQvCustomOptions& source) {
  const auto* src = dynamic_cast<const TQvResourceOptions*>(&source);
  if (src == nullptr) {
    TQvCustomOptions::Assign(source);
    return;
  }
  QV_RESOURCE_OPTIONS(QV_OPTION_ASSIGN)
}

void TQvTopResourceOptions::RestoreDefaults() {
  // Top-level fields are restored before the shared resource fields.
  QV_TOP_RESOURCE_OPTIONS(QV_OPTION_RESTORE)
  TQvResourceOptions::RestoreDefaults();
}

void TQvTopResourceOptions::Assign(const TQvCustomOptions& source) {
  TQvResourceOptions::Assign(source);
  if (const auto* src = dynamic_cast<const TQvTopResourceOptions*>(&source)) {
    QV_TOP_RESOURCE_OPTIONS(QV_OPTION_ASSIGN)
  }
}

void TQvBottomResourceOptions::SetPersistentFileName(std::string value) {
  if (value == FPersistentFileName)
    return;
  FPersistentFileName = std::move(value);
  Changed();
}

void TQvBottomResourceOptions::RestoreDefaults() {
  FPersistentFileName.clear();
  TQvResourceOptions::RestoreDefaults();
}

void TQvBottomResourceOptions::Assign(const TQvCustomOptions& source) {
  TQvResourceOptions::Assign(source);
  if (const auto* src = dynamic_cast<const TQvBottomResourceOptions*>(&source)) {
    SetPersistentFileName(src->FPersistentFileName);
  }
}

// --- Transaction options ---

void TQvTxOptions::RestoreDefaults() {
  // Not an options group, so the change flags are cleared here instead of by a base
  // RestoreDefaults.
  QV_TX_OPTIONS(QV_OPTION_RESTORE)
  FChangedValues = {};
}

void TQvTxOptions::Assign(const TQvTxOptions& source) {
// A local macro that routes each field of the source through its setter; it is undefined right
// after use.
#define QV_TX_OPTION_ASSIGN(Name, Type, Member, Default) Set##Name(source.F##Name);
  QV_TX_OPTIONS(QV_TX_OPTION_ASSIGN)
#undef QV_TX_OPTION_ASSIGN
}

// --- TQvOptionsContainer ---

TQvOptionsContainer::TQvOptionsContainer(const void* owner,
                                         TQvOptionsParentCallback parent_callback)
    : FOwnerObj(owner),
      FParentOriginalCallback(parent_callback),
      FParentCallback(std::move(parent_callback)) {}

IntfPtr<TQvOptionsContainer> TQvOptionsContainer::Create(
    const void* owner, TQvOptionsParentCallback parent_callback,
    TQvOptionsClass<TQvResourceOptions> resource_class,
    TQvOptionsClass<TQvUpdateOptions> update_class, TQvOptionsClass<TQvFetchOptions> fetch_class) {
  // The holder owns the container until every group exists, so a throwing group class frees it;
  // each group receives the container pointer, the format group with a fixed type and the others
  // through the class arguments.
  std::unique_ptr<TQvOptionsContainer> holder(
      new TQvOptionsContainer(owner, std::move(parent_callback)));
  TQvOptionsContainer* c = holder.get();
  c->FFormatOptions = std::make_unique<TQvFormatOptions>(c);
  c->FFetchOptions = fetch_class(c);
  c->FUpdateOptions = update_class(c);
  c->FResourceOptions = resource_class(c);
  return IntfPtr<TQvOptionsContainer>(holder.release());
}

bool TQvOptionsContainer::QueryInterface(const TGUID& iid, void** out) {
  // Answers only IQvStanOptions and IInterface, adding a reference; any other request stores null
  // and fails.
  if (iid == IQvStanOptions::IID || iid == IInterface::IID) {
    *out = static_cast<IQvStanOptions*>(this);
    AddRef();
    return true;
  }
  *out = nullptr;
  return false;
}

IntfPtr<IQvStanOptions> TQvOptionsContainer::GetParentOptions() {
  // Without a callback there is no parent.
  if (!FParentCallback)
    return {};
  return FParentCallback();
}

void TQvOptionsContainer::AttachParentOptions(IQvStanOptions* parent) {
  // Attaching the parent already held changes nothing.
  if (parent == FParentOptions.get())
    return;
  if (parent != nullptr) {
    // A parent that is this container, or inherits from it, would make every getter recurse
    // without end.
    IntfPtr<IQvStanOptions> p(parent);
    // Walks up the chain; the depth cap also stops a loop that never passes through this
    // container.
    for (int depth = 0; p; ++depth) {
      if (p.get() == static_cast<IQvStanOptions*>(this) || depth > 10000) {
        throw Exception("Options cannot inherit from themselves");
      }
      p = p->GetParentOptions();
    }
  }
  FParentOptions = IntfPtr<IQvStanOptions>(parent);
  if (parent != nullptr) {
    // The callback reads FParentOptions, so it always answers the parent attached last; passing
    // null restores the callback given at construction.
    FParentCallback = [this] { return FParentOptions; };
  } else {
    FParentCallback = FParentOriginalCallback;
  }
}

void TQvOptionsContainer::ForgetOwner(const void* owner) {
  // Cleared only when the caller is the recorded owner, so a different object cannot erase it.
  if (FOwnerObj == owner)
    FOwnerObj = nullptr;
}

// --- The manager's options ---

namespace {

std::mutex g_manager_lock;
IntfPtr<IQvStanOptions> g_manager_options;  // guarded by g_manager_lock
std::atomic<bool> g_manager_silent{false};

}  // namespace

// Created once under the lock; the manager's container has no owner and no parent callback and
// uses the top-level resource group.
IntfPtr<IQvStanOptions> ManagerOptions() {
  std::lock_guard<std::mutex> guard(g_manager_lock);
  if (!g_manager_options) {
    g_manager_options = TQvOptionsContainer::Create(
        nullptr, {}, OptionsClassOf<TQvTopResourceOptions>(), OptionsClassOf<TQvUpdateOptions>(),
        OptionsClassOf<TQvFetchOptions>());
  }
  return g_manager_options;
}

void FreeManagerOptions() {
  IntfPtr<IQvStanOptions> old;
  {
    std::lock_guard<std::mutex> guard(g_manager_lock);
    // The reference is moved out under the lock, so the container is released after the lock is
    // let go rather than while holding it.
    old = std::move(g_manager_options);
    g_manager_options = {};
  }
}

bool ManagerSilentMode() {
  // Relaxed ordering: the flag is read on its own and orders no other data.
  return g_manager_silent.load(std::memory_order_relaxed);
}

void SetManagerSilentMode(bool value) {
  g_manager_silent.store(value, std::memory_order_relaxed);
}

}  // namespace qv
