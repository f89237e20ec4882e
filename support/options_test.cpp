/*
 * Tests the options container: its fetch, format, update and resource groups, their defaults, and
 * how each value is looked up through parent containers until some level has assigned it. A
 * child's parent comes from a callback given at creation and read again at each lookup.
 * AttachParentOptions can override that parent and refuses cycles. Assign copies only assigned
 * values and refuses a group of another class, and map rules are inherited as one list. Derived
 * values such as EffectiveRowsetSize, ReadOnly, RequestLive, FastUpdates and ActualSilentMode are
 * checked against the values they are built from. The last tests cover transaction options and the
 * process-wide manager options.
 */
#include "support/options.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/rtl/exception.h"

namespace qv {
namespace {

// Only source and target are set, so two rules built from the same types compare equal, which the
// MapRules comparisons below rely on.
TQvMapRule Rule(TQvDataType source, TQvDataType target) {
  TQvMapRule rule;
  rule.SourceDataType = source;
  rule.TargetDataType = target;
  return rule;
}

// A root container as the manager has it: no parent callback.
IntfPtr<TQvOptionsContainer> MakeRoot() {
  // A root carries the top resource class and the plain update class; children get the bottom
  // classes instead.
  return TQvOptionsContainer::Create(nullptr, {}, OptionsClassOf<TQvTopResourceOptions>(),
                                     OptionsClassOf<TQvUpdateOptions>(),
                                     OptionsClassOf<TQvFetchOptions>());
}

// A dataset's container whose parent is `parent` (may be null).
IntfPtr<TQvOptionsContainer> MakeChild(IntfPtr<IQvStanOptions> parent,
                                       const void* owner = nullptr) {
  // The callback returns the same captured parent on every call, and owner, which may be null, is
  // recorded in each group.
  return TQvOptionsContainer::Create(
      owner, [parent] { return parent; }, OptionsClassOf<TQvBottomResourceOptions>(),
      OptionsClassOf<TQvBottomUpdateOptions>(), OptionsClassOf<TQvFetchOptions>());
}

// Each defaults test runs twice, on a root and on a child whose callback yields null, and both
// must answer alike.
class TQvOptionsDefaults : public ::testing::TestWithParam<bool> {
 protected:
  // Both a root container and a dataset container whose callback yields no parent answer the
  // defaults.
  IntfPtr<TQvOptionsContainer> Make() { return GetParam() ? MakeRoot() : MakeChild(nullptr); }
};

TEST_P(TQvOptionsDefaults, FetchOptions) {
  IntfPtr<TQvOptionsContainer> c = Make();
  const TQvFetchOptions& o = *c->FetchOptions();
  EXPECT_EQ(o.Mode(), TQvFetchMode::fmOnDemand);
  EXPECT_EQ(o.Items(),
            (TQvFetchItems{TQvFetchItem::fiBlobs, TQvFetchItem::fiDetails, TQvFetchItem::fiMeta}));
  EXPECT_EQ(o.RecsSkip(), -1);
  EXPECT_EQ(o.RecsMax(), -1);
  EXPECT_EQ(o.RowsetSize(), 50);
  EXPECT_EQ(o.Cache(), kAllFetchItems);
  EXPECT_TRUE(o.AutoClose());
  EXPECT_EQ(o.RecordCountMode(), TQvRecordCountMode::cmVisible);
  EXPECT_FALSE(o.Unidirectional());
  EXPECT_EQ(o.CursorKind(), TQvCursorKind::ckAutomatic);
  EXPECT_EQ(o.AutoFetchAll(), TQvAutoFetchAll::afAll);
  EXPECT_TRUE(o.LiveWindowParanoic());
  EXPECT_FALSE(o.LiveWindowFastFirst());
  EXPECT_EQ(o.DetailDelay(), 0);
  EXPECT_TRUE(o.DetailOptimize());
  EXPECT_FALSE(o.DetailCascade());
  EXPECT_FALSE(o.DetailServerCascade());
  // With RecsMax at -1, EffectiveRowsetSize equals RowsetSize, as the first row of the
  // EffectiveRowsetSize test also shows.
  EXPECT_EQ(o.EffectiveRowsetSize(), 50);
  // Reading values assigns none of them, so the assigned set stays empty while every answer is a
  // default.
  EXPECT_TRUE(o.AssignedValues().Empty());
}

TEST_P(TQvOptionsDefaults, FormatOptions) {
  IntfPtr<TQvOptionsContainer> c = Make();
  const TQvFormatOptions& o = *c->FormatOptions();
  EXPECT_TRUE(o.MapRules().empty());
  EXPECT_FALSE(o.OwnMapRules());
  EXPECT_FALSE(o.StrsEmpty2Null());
  EXPECT_TRUE(o.StrsTrim());
  EXPECT_FALSE(o.StrsTrim2Len());
  EXPECT_FALSE(o.StrsDivLen2());
  // These three limits are the boundaries the map tests hit: strings longer than 32767 become
  // memos, and BCD with precision above 18 or scale above 4 becomes FMTBcd.
  EXPECT_EQ(o.MaxStringSize(), 32767u);
  EXPECT_EQ(o.MaxBcdPrecision(), 18);
  EXPECT_EQ(o.MaxBcdScale(), 4);
  EXPECT_EQ(o.InlineDataSize(), 1000);
  EXPECT_EQ(o.DefaultParamDataType(), TFieldType::ftUnknown);
  EXPECT_FALSE(o.Round2Scale());
  EXPECT_FALSE(o.CheckPrecision());
  EXPECT_FALSE(o.ClientDataSetCompatibility());
  EXPECT_EQ(o.FmtDisplayDateTime(), "");
  EXPECT_EQ(o.FmtDisplayDate(), "");
  EXPECT_EQ(o.FmtDisplayTime(), "");
  EXPECT_EQ(o.FmtDisplayNumeric(), "");
  EXPECT_EQ(o.FmtEditNumeric(), "");
  EXPECT_FALSE(o.QuoteIdentifiers());
  EXPECT_EQ(o.SortLocale(), 1024u);
  EXPECT_TRUE(o.SortOptions().Empty());
  EXPECT_TRUE(o.AssignedValues().Empty());
}

TEST_P(TQvOptionsDefaults, UpdateOptions) {
  IntfPtr<TQvOptionsContainer> c = Make();
  const TQvUpdateOptions& o = *c->UpdateOptions();
  EXPECT_TRUE(o.EnableDelete());
  EXPECT_TRUE(o.EnableInsert());
  EXPECT_TRUE(o.EnableUpdate());
  EXPECT_TRUE(o.UpdateChangedFields());
  EXPECT_EQ(o.UpdateMode(), TUpdateMode::upWhereKeyOnly);
  EXPECT_EQ(o.LockMode(), TQvLockMode::lmNone);
  EXPECT_EQ(o.LockPoint(), TQvLockPoint::lpDeferred);
  EXPECT_FALSE(o.LockWait());
  EXPECT_EQ(o.RefreshMode(), TQvRefreshMode::rmOnDemand);
  EXPECT_TRUE(o.RefreshDelete());
  EXPECT_TRUE(o.CountUpdatedRecords());
  EXPECT_EQ(o.FetchGeneratorsPoint(), TQvFetchGeneratorsPoint::gpDeferred);
  EXPECT_EQ(o.GeneratorName(), "");
  EXPECT_TRUE(o.CheckRequired());
  EXPECT_TRUE(o.CheckReadOnly());
  EXPECT_TRUE(o.CheckUpdatable());
  EXPECT_FALSE(o.UpdateNonBaseFields());
  EXPECT_FALSE(o.AutoCommitUpdates());
  // ReadOnly and RequestLive are computed from other values; the ReadOnlyAndRequestLive test shows
  // from which.
  EXPECT_FALSE(o.ReadOnly());
  EXPECT_FALSE(o.FastUpdates());
  EXPECT_TRUE(o.RequestLive());
  EXPECT_TRUE(o.AssignedValues().Empty());
}

TEST_P(TQvOptionsDefaults, ResourceOptions) {
  IntfPtr<TQvOptionsContainer> c = Make();
  const TQvResourceOptions& o = *c->ResourceOptions();
  EXPECT_TRUE(o.ParamCreate());
  EXPECT_TRUE(o.MacroCreate());
  EXPECT_TRUE(o.ParamExpand());
  EXPECT_TRUE(o.MacroExpand());
  EXPECT_TRUE(o.EscapeExpand());
  EXPECT_EQ(o.CmdExecMode(), TQvStanAsyncMode::amBlocking);
  EXPECT_EQ(o.CmdExecTimeout(), 0xFFFFFFFFu);
  EXPECT_FALSE(o.DirectExecute());
  EXPECT_EQ(o.DefaultParamType(), TParamType::ptInput);
  EXPECT_FALSE(o.Persistent());
  EXPECT_FALSE(o.Backup());
  EXPECT_EQ(o.StoreVersion(), -1);
  EXPECT_EQ(o.StoreItems(),
            (TQvStoreItems{TQvStoreItem::siMeta, TQvStoreItem::siData, TQvStoreItem::siDelta}));
  EXPECT_FALSE(o.StorePrettyPrint());
  EXPECT_EQ(o.StoreMergeData(), TQvMergeDataMode::dmNone);
  EXPECT_EQ(o.StoreMergeMeta(), TQvMergeMetaMode::mmNone);
  EXPECT_FALSE(o.StoreMerge());
  EXPECT_EQ(o.ArrayDMLSize(), 2147483647);
  EXPECT_FALSE(o.SilentMode());
  EXPECT_FALSE(o.UnifyParams());
  // The manager-level options: held by the top class, answered with the same defaults by the
  // others when they have no parent.
  EXPECT_EQ(o.MaxCursors(), -1);
  EXPECT_FALSE(o.ServerOutput());
  EXPECT_EQ(o.ServerOutputSize(), 20000);
  EXPECT_EQ(o.DefaultStoreFolder(), "");
  EXPECT_EQ(o.BackupFolder(), "");
  EXPECT_EQ(o.DefaultStoreExt(), "");
  EXPECT_EQ(o.DefaultStoreFormat(), TQvStorageFormat::sfAuto);
  EXPECT_EQ(o.BackupExt(), ".BAK");
  EXPECT_TRUE(o.AutoConnect());
  EXPECT_FALSE(o.AutoReconnect());
  EXPECT_TRUE(o.KeepConnection());
  EXPECT_TRUE(o.AssignedValues().Empty());
}

// Names the two instantiations Root and Orphan after the parameter.
INSTANTIATE_TEST_SUITE_P(RootAndOrphan, TQvOptionsDefaults, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Root" : "Orphan"; });

TEST(TQvOptionsContainer, CreatesTheRequestedClasses) {
  int owner = 0;
  IntfPtr<TQvOptionsContainer> root = MakeRoot();
  IntfPtr<TQvOptionsContainer> child = MakeChild(root, &owner);
  EXPECT_EQ(root->ResourceOptions()->ClassName(), "TQvTopResourceOptions");
  EXPECT_EQ(root->UpdateOptions()->ClassName(), "TQvUpdateOptions");
  EXPECT_EQ(child->ResourceOptions()->ClassName(), "TQvBottomResourceOptions");
  EXPECT_EQ(child->UpdateOptions()->ClassName(), "TQvBottomUpdateOptions");
  EXPECT_EQ(child->FetchOptions()->ClassName(), "TQvFetchOptions");
  EXPECT_EQ(child->FormatOptions()->ClassName(), "TQvFormatOptions");
  // The owner given at creation reaches each group, and each group points back to its container.
  EXPECT_EQ(child->FetchOptions()->Owner(), &owner);
  EXPECT_EQ(child->FetchOptions()->Container(), child.get());

  child->ForgetOwner(&root);  // another object: kept
  EXPECT_EQ(child->ResourceOptions()->Owner(), &owner);
  // Only the recorded owner pointer clears the owner; the resource group shows the result.
  child->ForgetOwner(&owner);
  EXPECT_EQ(child->ResourceOptions()->Owner(), nullptr);

  // Querying the container for IQvStanOptions yields the very pointer passed in.
  IntfPtr<IQvStanOptions> intf =
      QueryIntf<IQvStanOptions>(static_cast<IQvStanOptions*>(child.get()));
  EXPECT_EQ(intf.get(), static_cast<IQvStanOptions*>(child.get()));
}

TEST(TQvOptionsInheritance, ValueFollowsParentUntilAssigned) {
  IntfPtr<TQvOptionsContainer> manager = MakeRoot();
  IntfPtr<TQvOptionsContainer> table = MakeChild(manager);
  TQvFetchOptions& top = *manager->FetchOptions();
  TQvFetchOptions& own = *table->FetchOptions();

  EXPECT_EQ(own.Mode(), TQvFetchMode::fmOnDemand);
  top.SetMode(TQvFetchMode::fmManual);
  EXPECT_EQ(own.Mode(), TQvFetchMode::fmManual);
  // Assigning on the child cuts it off from the root for Mode only: the later fmExactRecsMax on
  // the root is not seen, and evMode is the one assigned value.
  own.SetMode(TQvFetchMode::fmAll);
  EXPECT_EQ(own.Mode(), TQvFetchMode::fmAll);
  top.SetMode(TQvFetchMode::fmExactRecsMax);
  EXPECT_EQ(own.Mode(), TQvFetchMode::fmAll);
  EXPECT_EQ(own.AssignedValues(), TQvFetchOptionValues{TQvFetchOptionValue::evMode});
  EXPECT_TRUE(own.IsModeStored());
  EXPECT_FALSE(own.IsRowsetSizeStored());
  // Other values still follow the parent.
  top.SetRowsetSize(7);
  EXPECT_EQ(own.RowsetSize(), 7);
}

TEST(TQvOptionsInheritance, ThroughThreeLevels) {
  IntfPtr<TQvOptionsContainer> root = MakeRoot();
  IntfPtr<TQvOptionsContainer> middle = MakeChild(root);
  IntfPtr<TQvOptionsContainer> leaf = MakeChild(middle);

  root->FormatOptions()->SetFmtDisplayDate("yyyy-mm-dd");
  root->UpdateOptions()->SetGeneratorName("GEN_ROOT");
  middle->UpdateOptions()->SetGeneratorName("GEN_MIDDLE");
  EXPECT_EQ(leaf->FormatOptions()->FmtDisplayDate(), "yyyy-mm-dd");
  // The leaf has no value of its own, so lookup stops at the nearest level that assigned one, and
  // the middle's GEN_MIDDLE hides the root's GEN_ROOT.
  EXPECT_EQ(leaf->UpdateOptions()->GeneratorName(), "GEN_MIDDLE");

  leaf->UpdateOptions()->SetGeneratorName("GEN_LEAF");
  EXPECT_EQ(leaf->UpdateOptions()->GeneratorName(), "GEN_LEAF");
  EXPECT_EQ(middle->UpdateOptions()->GeneratorName(), "GEN_MIDDLE");

  // RestoreDefaults in the middle lets the root's value through again.
  middle->UpdateOptions()->RestoreDefaults();
  // RestoreDefaults empties the assigned set rather than writing default values, which is why the
  // root's value shows through again.
  EXPECT_TRUE(middle->UpdateOptions()->AssignedValues().Empty());
  EXPECT_EQ(middle->UpdateOptions()->GeneratorName(), "GEN_ROOT");

  // A manager-level option reaches the leaf through a dataset-level group.
  static_cast<TQvTopResourceOptions*>(root->ResourceOptions())->SetDefaultStoreFolder("/data");
  EXPECT_EQ(leaf->ResourceOptions()->DefaultStoreFolder(), "/data");
  // BackupExt was set nowhere, so the top class's default ".BAK" comes through two bottom classes.
  EXPECT_EQ(leaf->ResourceOptions()->BackupExt(), ".BAK");
}

TEST(TQvOptionsInheritance, AssigningTheInheritedValueCutsInheritance) {
  IntfPtr<TQvOptionsContainer> root = MakeRoot();
  IntfPtr<TQvOptionsContainer> child = MakeChild(root);
  TQvUpdateOptions& own = *child->UpdateOptions();
  const std::uint32_t before = own.Version();
  own.SetCheckRequired(true);  // equals the inherited value
  // Setting a value marks it assigned and raises Version even when it equals the inherited value,
  // so the root's later change to false is not seen.
  EXPECT_TRUE(own.IsCheckRequiredStored());
  EXPECT_GT(own.Version(), before);
  root->UpdateOptions()->SetCheckRequired(false);
  EXPECT_TRUE(own.CheckRequired());

  // Setting the same own value again changes nothing.
  const std::uint32_t after_first = own.Version();
  own.SetCheckRequired(true);
  EXPECT_EQ(own.Version(), after_first);

  // Assign copies assigned values only, and they become assigned in the target.
  IntfPtr<TQvOptionsContainer> other = MakeChild(root);
  // Only CheckRequired was assigned on own, so other keeps inheriting everything else, such as
  // EnableDelete's true from the root.
  other->UpdateOptions()->Assign(own);
  EXPECT_EQ(other->UpdateOptions()->AssignedValues(),
            TQvUpdateOptionValues{TQvUpdateOptionValue::uvCheckRequired});
  EXPECT_TRUE(other->UpdateOptions()->CheckRequired());
  EXPECT_TRUE(other->UpdateOptions()->EnableDelete());
}

TEST(TQvOptionsInheritance, AssignCopiesGroupSpecificValues) {
  IntfPtr<TQvOptionsContainer> a = MakeChild(nullptr);
  IntfPtr<TQvOptionsContainer> b = MakeChild(nullptr);
  // These casts hold because MakeChild creates the bottom resource and update classes.
  auto* res_a = static_cast<TQvBottomResourceOptions*>(a->ResourceOptions());
  res_a->SetPersistentFileName("orders.fds");
  res_a->SetSilentMode(true);
  auto* upd_a = static_cast<TQvBottomUpdateOptions*>(a->UpdateOptions());
  upd_a->SetKeyFields("ID");
  a->FormatOptions()->AddMapRule(Rule(TQvDataType::dtFmtBCD, TQvDataType::dtDouble));

  // Each Assign goes between groups of the same class, so values that only a subclass or the
  // format group holds are copied as well: file name, key fields and map rules.
  b->ResourceOptions()->Assign(*a->ResourceOptions());
  b->UpdateOptions()->Assign(*a->UpdateOptions());
  b->FormatOptions()->Assign(*a->FormatOptions());
  EXPECT_EQ(static_cast<TQvBottomResourceOptions*>(b->ResourceOptions())->PersistentFileName(),
            "orders.fds");
  EXPECT_TRUE(b->ResourceOptions()->SilentMode());
  EXPECT_EQ(static_cast<TQvBottomUpdateOptions*>(b->UpdateOptions())->KeyFields(), "ID");
  EXPECT_EQ(b->FormatOptions()->MapRules(), a->FormatOptions()->MapRules());
  // The copied map rules arrive in b as its own rules, not as inherited ones.
  EXPECT_TRUE(b->FormatOptions()->OwnMapRules());

  try {
    // Groups of different classes cannot be assigned to each other; the error names the source
    // class, then the target class.
    b->FetchOptions()->Assign(*a->FormatOptions());
    FAIL() << "nothing raised";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TQvFormatOptions to a TQvFetchOptions");
  }
}

TEST(TQvOptionsInheritance, ParentCallbackYieldingNothingMeansOwnValues) {
  IntfPtr<IQvStanOptions> parent;  // starts empty
  IntfPtr<TQvOptionsContainer> root = MakeRoot();
  root->FetchOptions()->SetRowsetSize(500);
  IntfPtr<TQvOptionsContainer> child = TQvOptionsContainer::Create(
      nullptr, [&parent] { return parent; }, OptionsClassOf<TQvBottomResourceOptions>(),
      OptionsClassOf<TQvBottomUpdateOptions>(), OptionsClassOf<TQvFetchOptions>());
  IntfPtr<IQvStanOptions> found;
  // While the callback yields nothing, IsValueOwned reports true and the child answers with its
  // own default of 50. Once parent holds the root, the next call returns false, sets found to the
  // root and reads 500.
  EXPECT_TRUE(child->FetchOptions()->IsValueOwned(TQvFetchOptionValue::evRowsetSize, found));
  EXPECT_EQ(child->FetchOptions()->RowsetSize(), 50);
  parent = root;
  EXPECT_FALSE(child->FetchOptions()->IsValueOwned(TQvFetchOptionValue::evRowsetSize, found));
  EXPECT_EQ(found.get(), static_cast<IQvStanOptions*>(root.get()));
  EXPECT_EQ(child->FetchOptions()->RowsetSize(), 500);
}

TEST(TQvOptionsContainer, AttachParentOptionsSwitchesTheParent) {
  IntfPtr<TQvOptionsContainer> first = MakeRoot();
  IntfPtr<TQvOptionsContainer> second = MakeRoot();
  IntfPtr<TQvOptionsContainer> child = MakeChild(first);
  first->FetchOptions()->SetRecsMax(10);
  second->FetchOptions()->SetRecsMax(20);
  EXPECT_EQ(child->FetchOptions()->RecsMax(), 10);

  // An attached parent overrides the creation callback, and passing null goes back to the
  // callback, which still yields first.
  child->AttachParentOptions(second.get());
  EXPECT_EQ(child->FetchOptions()->RecsMax(), 20);
  EXPECT_EQ(child->GetParentOptions().get(), static_cast<IQvStanOptions*>(second.get()));
  child->AttachParentOptions(nullptr);  // back to the creation callback
  EXPECT_EQ(child->FetchOptions()->RecsMax(), 10);

  // A container created without a parent inherits once one is attached.
  IntfPtr<TQvOptionsContainer> root = MakeRoot();
  EXPECT_EQ(root->GetParentOptions(), nullptr);
  root->AttachParentOptions(second.get());
  EXPECT_EQ(root->FetchOptions()->RecsMax(), 20);
  auto* top = static_cast<TQvTopResourceOptions*>(second->ResourceOptions());
  top->SetBackupExt(".OLD");
  EXPECT_EQ(root->ResourceOptions()->BackupExt(), ".OLD");
  // A root has no callback, so detaching leaves it without a parent and RecsMax falls back to the
  // default -1.
  root->AttachParentOptions(nullptr);
  EXPECT_EQ(root->FetchOptions()->RecsMax(), -1);
}

TEST(TQvOptionsContainer, RefusesAParentThatInheritsFromItself) {
  IntfPtr<TQvOptionsContainer> a = MakeRoot();
  IntfPtr<TQvOptionsContainer> b = MakeChild(a);
  IntfPtr<TQvOptionsContainer> c = MakeChild(b);
  // a as its own parent, and c, whose chain leads through b back to a, must both be refused.
  for (TQvOptionsContainer* parent : {a.get(), c.get()}) {
    SCOPED_TRACE(parent == a.get() ? "self" : "cycle");
    // Any Exception subclass passes; which one is raised is not checked.
    EXPECT_THROW(a->AttachParentOptions(parent), Exception);
  }
  // Still usable, still without a parent.
  EXPECT_EQ(a->GetParentOptions(), nullptr);
  // c's lookup climbs through b to a and stops there, so the refused attachments left no loop
  // behind.
  EXPECT_EQ(c->FetchOptions()->RowsetSize(), 50);
}

TEST(TQvOptionsInheritance, MapRulesAreInheritedAsAWhole) {
  IntfPtr<TQvOptionsContainer> root = MakeRoot();
  IntfPtr<TQvOptionsContainer> child = MakeChild(root);
  TQvFormatOptions& top = *root->FormatOptions();
  TQvFormatOptions& own = *child->FormatOptions();
  const TQvMapRule to_double = Rule(TQvDataType::dtFmtBCD, TQvDataType::dtDouble);
  const TQvMapRule to_string = Rule(TQvDataType::dtGUID, TQvDataType::dtAnsiString);
  top.AddMapRule(to_double);
  // Without own rules, the child's list is the root's whole list.
  EXPECT_EQ(own.MapRules(), TQvMapRules{to_double});

  own.SetOwnMapRules(true);  // copies the parent's rules
  EXPECT_EQ(own.MapRules(), TQvMapRules{to_double});
  own.AddMapRule(to_string);
  EXPECT_EQ(own.MapRules(), (TQvMapRules{to_double, to_string}));
  // Adding to the child's own copy leaves the root's list unchanged.
  EXPECT_EQ(top.MapRules(), TQvMapRules{to_double});

  // Turning own rules off discards the child's copy, to_string included, and the root's list shows
  // again.
  own.SetOwnMapRules(false);
  EXPECT_FALSE(own.IsMapRulesStored());
  EXPECT_EQ(own.MapRules(), TQvMapRules{to_double});

  // Adding to a group without own rules keeps the inherited ones in front.
  own.AddMapRule(to_string);
  EXPECT_EQ(own.MapRules(), (TQvMapRules{to_double, to_string}));
}

TEST(TQvFetchOptions, EffectiveRowsetSize) {
  struct Case {
    TQvFetchMode mode;
    std::int32_t rowset_size;
    std::int32_t recs_max;
    std::int32_t expected;
  };
  const Case cases[] = {
      {TQvFetchMode::fmOnDemand, 50, -1, 50},    {TQvFetchMode::fmOnDemand, 50, 10, 10},
      {TQvFetchMode::fmOnDemand, 50, 80, 50},    {TQvFetchMode::fmExactRecsMax, 50, 80, 80},
      {TQvFetchMode::fmExactRecsMax, 50, 0, 50}, {TQvFetchMode::fmAll, 0, -1, 1},
      {TQvFetchMode::fmAll, -5, -1, 1},
  };
  // In fmOnDemand, a positive RecsMax below RowsetSize caps it (10), and a larger one does not (80
  // still gives 50). In fmExactRecsMax, a positive RecsMax replaces it (80), while 0 leaves 50. In
  // fmAll, a rowset size of 0 or -5 comes out as 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rowset_size << " " << c.recs_max);
    // Each row gets a fresh root, so no value set in an earlier row carries over.
    IntfPtr<TQvOptionsContainer> o = MakeRoot();
    o->FetchOptions()->SetMode(c.mode);
    o->FetchOptions()->SetRowsetSize(c.rowset_size);
    o->FetchOptions()->SetRecsMax(c.recs_max);
    EXPECT_EQ(o->FetchOptions()->EffectiveRowsetSize(), c.expected);
  }
}

TEST(TQvUpdateOptions, ReadOnlyAndRequestLive) {
  IntfPtr<TQvOptionsContainer> o = MakeChild(nullptr);
  TQvUpdateOptions& u = *o->UpdateOptions();
  u.SetEnableDelete(false);
  u.SetEnableInsert(false);
  // With two of the three enable flags off and update still on, ReadOnly stays false.
  EXPECT_FALSE(u.ReadOnly());
  EXPECT_TRUE(u.RequestLive());
  // SetReadOnly(true) turns update off as well, and RequestLive follows to false.
  // SetReadOnly(false) then turns all three flags back on, not only update.
  u.SetReadOnly(true);
  EXPECT_TRUE(u.ReadOnly());
  EXPECT_FALSE(u.EnableUpdate());
  EXPECT_FALSE(u.RequestLive());
  u.SetReadOnly(false);
  EXPECT_TRUE(u.EnableDelete() && u.EnableInsert() && u.EnableUpdate());
  // RequestLive also reads the fetch group of the same container: fetch items of blobs only make
  // it false even with every update flag on.
  o->FetchOptions()->SetItems({TQvFetchItem::fiBlobs});
  EXPECT_FALSE(u.RequestLive());
}

TEST(TQvUpdateOptions, FastUpdates) {
  IntfPtr<TQvOptionsContainer> root = MakeRoot();
  IntfPtr<TQvOptionsContainer> child = MakeChild(root);
  TQvUpdateOptions& u = *child->UpdateOptions();
  root->UpdateOptions()->SetLockWait(true);  // inherited until fast updates are turned off

  // SetFastUpdates(true) assigns several values at once: FetchGeneratorsPoint becomes gpNone,
  // CheckUpdatable is stored, and LockWait becomes the child's own, so the root's true is hidden.
  u.SetFastUpdates(true);
  EXPECT_TRUE(u.FastUpdates());
  EXPECT_EQ(u.FetchGeneratorsPoint(), TQvFetchGeneratorsPoint::gpNone);
  EXPECT_EQ(u.LockPoint(), TQvLockPoint::lpDeferred);
  EXPECT_TRUE(u.IsCheckUpdatableStored());
  EXPECT_TRUE(u.EnableDelete());  // not part of it

  // Any one of the values back at its usual setting ends fast updates.
  u.SetCheckReadOnly(true);
  EXPECT_FALSE(u.FastUpdates());
  // FastUpdates is computed from those values on each read, so putting CheckReadOnly back to false
  // brings it back.
  u.SetCheckReadOnly(false);
  EXPECT_TRUE(u.FastUpdates());

  u.SetEnableInsert(false);
  // Turning fast updates off unassigns every value it had set, but keeps the unrelated
  // EnableInsert, which ends up the only assigned value.
  u.SetFastUpdates(false);
  EXPECT_FALSE(u.FastUpdates());
  EXPECT_EQ(u.AssignedValues(), TQvUpdateOptionValues{TQvUpdateOptionValue::uvEInsert});
  EXPECT_TRUE(u.UpdateChangedFields());
  EXPECT_EQ(u.RefreshMode(), TQvRefreshMode::rmOnDemand);
  EXPECT_TRUE(u.LockWait());  // the parent's again
}

TEST(TQvResourceOptions, StoreMergeAndSilentMode) {
  IntfPtr<TQvOptionsContainer> o = MakeChild(nullptr);
  TQvResourceOptions& r = *o->ResourceOptions();
  // StoreMerge is true as soon as either merge mode is not none; each mode is checked on its own.
  r.SetStoreMergeMeta(TQvMergeMetaMode::mmAdd);
  EXPECT_TRUE(r.StoreMerge());
  r.SetStoreMergeMeta(TQvMergeMetaMode::mmNone);
  r.SetStoreMergeData(TQvMergeDataMode::dmDeltaMerge);
  EXPECT_TRUE(r.StoreMerge());

  ASSERT_FALSE(ManagerSilentMode());
  EXPECT_FALSE(r.ActualSilentMode());
  bool silent_on_other_thread = false;
  // A read on another thread answers true although neither the manager's silent mode nor the
  // group's own is set.
  std::thread([&] { silent_on_other_thread = r.ActualSilentMode(); }).join();
  EXPECT_TRUE(silent_on_other_thread);
  SetManagerSilentMode(true);
  EXPECT_TRUE(r.ActualSilentMode());
  // The manager's mode is switched off again, so the next check shows the group's own flag alone.
  SetManagerSilentMode(false);
  r.SetSilentMode(true);
  EXPECT_TRUE(r.ActualSilentMode());
}

TEST(TQvTxOptions, DefaultsAndChangedValues) {
  // Transaction options stand alone, without a container or parent. ChangedValues records the
  // values set to something other than what they held.
  TQvTxOptions tx;
  EXPECT_EQ(tx.StopOptions(), (TQvTxStopOptions{TQvTxStopOption::xoIfCmdsInactive,
                                                TQvTxStopOption::xoIfAutoStarted}));
  EXPECT_EQ(tx.Isolation(), TQvTxIsolation::xiReadCommitted);
  EXPECT_FALSE(tx.ReadOnly());
  EXPECT_TRUE(tx.Params().empty());
  EXPECT_TRUE(tx.AutoStart());
  EXPECT_TRUE(tx.AutoStop());
  EXPECT_EQ(tx.DisconnectAction(), TQvTxAction::xdCommit);
  EXPECT_TRUE(tx.EnableNested());
  EXPECT_TRUE(tx.ChangedValues().Empty());

  tx.SetAutoStart(true);  // the value it has already: no change
  tx.SetIsolation(TQvTxIsolation::xiSnapshot);
  tx.SetParams({"a=1"});
  // The changed set holds exactly the two values that were given new contents.
  EXPECT_EQ(tx.ChangedValues(), (TQvTxValues{TQvTxValue::xvIsolation, TQvTxValue::xvParams}));

  TQvTxOptions copy;
  // Assign copies the values together with the changed set.
  copy.Assign(tx);
  EXPECT_EQ(copy.Isolation(), TQvTxIsolation::xiSnapshot);
  EXPECT_EQ(copy.Params(), std::vector<std::string>{"a=1"});
  EXPECT_EQ(copy.ChangedValues(), tx.ChangedValues());

  // RestoreDefaults puts the values back and clears the changed set.
  tx.RestoreDefaults();
  EXPECT_EQ(tx.Isolation(), TQvTxIsolation::xiReadCommitted);
  EXPECT_TRUE(tx.ChangedValues().Empty());
}

TEST(ManagerOptions, MemoryTableInheritsFromTheManager) {
  // Drops any manager options left by an earlier test, so this one starts from a fresh instance.
  FreeManagerOptions();
  // ManagerOptions returns the same instance on each call until it is freed. It is a root with the
  // top resource class and no parent.
  IntfPtr<IQvStanOptions> manager = ManagerOptions();
  EXPECT_EQ(ManagerOptions(), manager);
  EXPECT_EQ(manager->ResourceOptions()->ClassName(), "TQvTopResourceOptions");
  EXPECT_EQ(manager->GetParentOptions(), nullptr);

  // A memory table's options: created with the manager as parent and its own four values.
  int table = 0;
  // The callback calls ManagerOptions on each lookup, so the table follows whichever manager
  // instance exists at that moment.
  IntfPtr<TQvOptionsContainer> opts = TQvOptionsContainer::Create(
      &table, [] { return ManagerOptions(); }, OptionsClassOf<TQvBottomResourceOptions>(),
      OptionsClassOf<TQvBottomUpdateOptions>(), OptionsClassOf<TQvFetchOptions>());
  opts->FetchOptions()->SetMode(TQvFetchMode::fmAll);
  opts->ResourceOptions()->SetSilentMode(true);
  opts->UpdateOptions()->SetCheckRequired(false);
  opts->UpdateOptions()->SetAutoCommitUpdates(true);

  // The table's four assigned values win over these manager values; only CheckReadOnly, which the
  // table never assigned, comes from the manager.
  manager->FetchOptions()->SetMode(TQvFetchMode::fmManual);
  manager->ResourceOptions()->SetSilentMode(false);
  manager->UpdateOptions()->SetCheckRequired(true);
  manager->UpdateOptions()->SetCheckReadOnly(false);
  EXPECT_EQ(opts->FetchOptions()->Mode(), TQvFetchMode::fmAll);
  EXPECT_TRUE(opts->ResourceOptions()->SilentMode());
  EXPECT_FALSE(opts->UpdateOptions()->CheckRequired());
  EXPECT_TRUE(opts->UpdateOptions()->AutoCommitUpdates());
  EXPECT_FALSE(opts->UpdateOptions()->CheckReadOnly());  // not assigned: the manager's

  // Freeing the manager makes the next call create a fresh one with default values, and the
  // table's callback picks it up.
  FreeManagerOptions();
  EXPECT_NE(ManagerOptions(), manager);
  EXPECT_TRUE(opts->UpdateOptions()->CheckReadOnly());  // a fresh manager's default
  // Frees the fresh instance again, so later tests do not see it.
  FreeManagerOptions();
}

}  // namespace
}  // namespace qv
