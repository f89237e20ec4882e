// Writing and reading a table's rows: the "RowList" object with one "Row" per row, each with
// its "RowID", "RowState", "RowPriorState", an optional "Exception" object and the version
// objects "Original", "Current" and "Proposed" holding the column values.
//
// Reading has two paths over the same layout. The general one asks the storage for every
// property and value. The direct one (binary streams of version 5 and later) resolves the
// dictionary ids of the row's names once per stream, builds one plan per table (for each column:
// how its value goes from the stream into its slot) and copies values straight from the stream
// into the row's one buffer; anything the plan does not cover (an exception object, a value that
// needs checks or rounding, an unknown item) goes through the general path for that item, so both
// paths share one decoder and one set of checks.

#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/dats_column.h"
#include "engine/dats_row.h"
#include "engine/dats_row_list.h"
#include "engine/dats_storage.h"
#include "engine/dats_storage_internal.h"
#include "engine/dats_table.h"
#include "engine/dats_types.h"
#include "engine/dats_view.h"
#include "storage/bin_storage.h"
#include "storage/storage_registry.h"
#include "support/exception.h"

namespace qv {

TQvDatSRow& TQvDatSTableRowList::AppendLoaded(std::unique_ptr<TQvDatSRow> row) {
  // Loaded rows keep their stored versions packed: most of them are never written again.
  row->CompactVersions();
  TQvDatSRow* r = row.release();
  PutRow(-1, r);
  r->SetOwner(this);
  return *r;
}

namespace engine_internal {

namespace {

using RS = TQvDatSRowState;
using RV = TQvDatSRowVersion;
using T = TQvDataType;
constexpr std::uint32_t kNoID = 0xFFFFFFFFu;

constexpr std::string_view kVersionNames[3] = {"Original", "Current", "Proposed"};
constexpr RV kVersions[3] = {RV::rvOriginal, RV::rvCurrent, RV::rvProposed};

std::string_view RowListName(std::int32_t v) {
  return v <= 9 ? "TableRowList" : "RowList";
}
std::string_view RowName(std::int32_t v) {
  return v == 3 || v == 4 ? "DatSRow" : "Row";
}

// Column passes of a version: 1 the fixed and string types, GUID and object; 2 the parent row
// reference (v15, tables with invariant columns); 3 the byte string and blob types.
bool InPass1(T t) {
  return (t >= T::dtBoolean && t <= T::dtWideString) || t == T::dtGUID || t == T::dtObject;
}
bool InPass3(T t) {
  return t >= T::dtByteString && t <= T::dtHBFile;
}

// The column indexes in the order a version writes them.
std::vector<std::int32_t> WriteOrder(const TQvDatSTable& t, std::int32_t version) {
  const TQvDatSColumnList& cols = t.Columns();
  std::vector<std::int32_t> order;
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    if (InPass1(cols.ItemsI(i).DataType()))
      order.push_back(i);
  }
  if (version >= 15 && cols.HasThings().Contains(TQvDatSColumnThing::ctInvars) &&
      cols.ParentRowRefCol() >= 0)
    order.push_back(cols.ParentRowRefCol());
  if (cols.HasThings().Contains(TQvDatSColumnThing::ctLateSer)) {
    for (std::int32_t i = 0; i < cols.Count(); ++i) {
      if (InPass3(cols.ItemsI(i).DataType()))
        order.push_back(i);
    }
  }
  return order;
}

SlotWriteOptions LoadWriteOptions(const TQvDatSTable& t) {
  SlotWriteOptions o;
  o.strs_trim_to_len = t.StrsTrim2Len();
  o.check_precision = true;  // a stored BCD beyond its column's precision is refused (43)
  o.round_to_scale = t.Round2Scale();
  o.fetching = false;  // heavy loading keeps the raw write's checks
  return o;
}

void SaveVersion(const TQvDatSRow& row, const std::byte* buf,
                 const std::vector<std::int32_t>& order, IQvStanStorage& st) {
  const TQvDatSColumnList& cols = row.OwnerTable().Columns();
  for (std::int32_t i : order) {
    const TQvDatSColumn& c = cols.ItemsI(i);
    const T type = c.DataType();
    const auto index = static_cast<std::uint16_t>(i);
    if (type == T::dtParentRowRef) {
      if (TQvDatSRow* parent = row.ParentRow()) {
        const std::uint32_t id = parent->RowID();
        st.WriteValue(c.Name(), index, type, reinterpret_cast<const std::byte*>(&id), 4);
      }
      continue;
    }
    const SlotDesc& d = c.Slot();
    if (!SlotHasValue(d, buf))
      continue;
    if (type == T::dtObject) {
      st.WriteValue(c.Name(), index, type, SlotData(d, buf), 0);  // the index alone
      continue;
    }
    const std::byte* data = nullptr;
    std::uint32_t length = 0;
    if (ReadRawRef(d, buf, data, length)) {
      // An empty string's pointer may be null in a blob slot: it is still a value.
      static const std::byte kEmpty{};
      st.WriteValue(c.Name(), index, type, data != nullptr ? data : &kEmpty, length);
    }
  }
}

void CheckStateVersions(RS state, const TQvDatSRow& row, IQvStanStorage& st) {
  const bool o = row.NamedBuffer(RV::rvOriginal) != nullptr;
  const bool c = row.NamedBuffer(RV::rvCurrent) != nullptr;
  bool ok = false;
  switch (state) {
    case RS::rsUnchanged:
    case RS::rsDeleted:
      ok = o;
      break;
    case RS::rsInserted:
      ok = c;
      break;
    case RS::rsModified:
      ok = o && c;
      break;
    default:
      ok = false;
  }
  if (!ok)
    st.RaiseDamaged();
}

bool IsStoredState(std::int32_t s) {
  const auto state = static_cast<RS>(s);
  return state == RS::rsUnchanged || state == RS::rsInserted || state == RS::rsModified ||
         state == RS::rsDeleted;
}

// What a load of one list collects for the end: parent references and the id order.
constexpr std::int32_t kMaxStoredColumns = 0xFEFE;

struct RowLoad {
  std::vector<std::pair<TQvDatSRow*, std::uint32_t>> parents;  // parent RowIDs, resolved later
  std::vector<TQvDatSRow*> without_id;
  std::uint32_t max_id = 0;
  bool any_id = false;
  bool ordered = true;
  std::uint32_t last_id = 0;
  bool has_last = false;
  std::int64_t read = 0;
};

// Gives a fresh buffer for `which`: the new row's zeroed proposed buffer the first time.
std::byte* TakeVersionBuffer(TQvDatSRow& row, RV which) {
  if (row.NamedBuffer(which) != nullptr) {
    // A version read twice starts again from all null.
    row.FreeVersionBuffer(which);
  }
  if (which != RV::rvProposed && row.NamedBuffer(RV::rvProposed) != nullptr) {
    row.MoveVersionBuffer(RV::rvProposed, which);
    return const_cast<std::byte*>(row.NamedBuffer(which));
  }
  return row.VersionBuffer(which, true);
}

void LoadVersionValues(TQvDatSRow& row, std::byte* buf, const std::vector<std::int32_t>& order,
                       const SlotWriteOptions& opts, RowLoad* load, IQvStanStorage& st) {
  const TQvDatSColumnList& cols = row.OwnerTable().Columns();
  for (std::int32_t i : order) {
    const TQvDatSColumn& c = cols.ItemsI(i);
    const std::byte* data = nullptr;
    std::uint32_t length = 0;
    if (!st.ReadValue(c.Name(), static_cast<std::uint16_t>(i), c.DataType(), data, length))
      continue;
    if (c.DataType() == T::dtParentRowRef) {
      std::uint32_t id;
      std::memcpy(&id, data, 4);
      if (load != nullptr)
        load->parents.emplace_back(&row, id);
      continue;
    }
    WriteRaw(c.Slot(), buf, data, length, opts);
  }
}

// Reads one row's content after its begin: properties, exception and versions.
void LoadRowContent(TQvDatSRow& row, const std::vector<std::int32_t>& order,
                    const SlotWriteOptions& opts, RowLoad* load, IQvStanStorage& st) {
  const std::uint32_t id = st.ReadLongWord("RowID", kNoID);
  const std::int32_t state =
      st.ReadEnum("RowState", kRowStateEnumInfo, static_cast<std::int32_t>(RS::rsUnchanged));
  const std::int32_t prior =
      st.ReadEnum("RowPriorState", kRowStateEnumInfo, static_cast<std::int32_t>(RS::rsDetached));
  if (!IsStoredState(state))
    st.RaiseDamaged();
  if (st.TestAndReadObjectBegin("Exception", kObj)) {
    std::unique_ptr<EQvException> error;
    GetStorageManager().LoadObject(st, TQvStorageClassKind::ckException, &error);
    st.ReadObjectEnd("Exception", kObj);
    row.SetRowError(error.get());
  }
  bool read_proposed = false;
  for (int k = 0; k < 3; ++k) {
    if (!st.TestAndReadObjectBegin(kVersionNames[k], kObj))
      continue;
    std::byte* buf = TakeVersionBuffer(row, kVersions[k]);
    LoadVersionValues(row, buf, order, opts, load, st);
    st.ReadObjectEnd(kVersionNames[k], kObj);
    read_proposed = read_proposed || k == 2;
  }
  if (!read_proposed && row.NamedBuffer(RV::rvProposed) != nullptr)
    row.FreeVersionBuffer(RV::rvProposed);
  CheckStateVersions(static_cast<RS>(state), row, st);
  row.SetRowID(id);
  row.SetRowStates(static_cast<RS>(state), static_cast<RS>(prior));
}

void NoteRow(RowLoad& load, TQvDatSRow& row) {
  ++load.read;
  const std::uint32_t id = row.RowID();
  if (id == kNoID) {
    load.without_id.push_back(&row);
    return;
  }
  if (load.has_last && id <= load.last_id)
    load.ordered = false;
  load.last_id = id;
  load.has_last = true;
  if (!load.any_id || id > load.max_id)
    load.max_id = id;
  load.any_id = true;
}

// ---- The direct path --------------------------------------------------------------------------

// How one column's value goes from the stream into its slot.
enum class PlanKind : std::uint8_t { kCopy, kBoolean, kInlineString, kGeneral };

struct PlanItem {
  std::uint16_t index;
  PlanKind kind;
  std::uint8_t width;        // kCopy: bytes; kInlineString: bytes per character
  std::uint32_t region_rel;  // kInlineString: from the slot to its characters
  std::uint32_t size;        // kInlineString: the column's Size
  std::uint32_t data_offset;
  std::uint32_t null_offset;
  std::uint8_t null_mask;
};

std::vector<PlanItem> MakePlan(const TQvDatSTable& t, const std::vector<std::int32_t>& order,
                               const SlotWriteOptions& opts) {
  std::vector<PlanItem> plan;
  const TQvDatSColumnList& cols = t.Columns();
  for (std::int32_t i : order) {
    const TQvDatSColumn& c = cols.ItemsI(i);
    const SlotDesc& d = c.Slot();
    PlanItem p{static_cast<std::uint16_t>(i),
               PlanKind::kGeneral,
               0,
               d.region_rel,
               d.size,
               d.data_offset,
               d.null_offset,
               d.null_mask};
    const T type = d.data_type;
    const bool rounds = opts.round_to_scale && IsTimeScaleType(type);
    if (type == T::dtBoolean) {
      p.kind = PlanKind::kBoolean;
    } else if (!rounds && type != T::dtBCD && type != T::dtFmtBCD && type != T::dtParentRowRef &&
               type != T::dtObject &&
               !(type >= T::dtTimeIntervalFull && type <= T::dtTimeIntervalDS) &&
               BinFixedValueSize(type) != 0 && BinFixedValueSize(type) == d.storage_size) {
      p.kind = PlanKind::kCopy;
      p.width = static_cast<std::uint8_t>(BinFixedValueSize(type));
    } else if ((type == T::dtAnsiString || type == T::dtWideString) && !d.blob) {
      p.kind = PlanKind::kInlineString;
      p.width = static_cast<std::uint8_t>(CharWidth(type));
    }
    plan.push_back(p);
  }
  return plan;
}

// The row state of each dictionary entry (-1: not a state name).
std::vector<std::int8_t> StateOfEntries(const BinFastCursor& c) {
  std::vector<std::int8_t> out(static_cast<std::size_t>(c.DictCount()), -1);
  for (std::size_t e = 0; e < out.size(); ++e) {
    for (std::size_t s = 0; s < kRowStateEnumInfo.names.size(); ++s) {
      // As the general reader: without regard to case.
      const std::string& entry = c.DictEntry(e);
      const std::string_view name = kRowStateEnumInfo.names[s];
      if (entry.size() == name.size() && ::strncasecmp(entry.data(), name.data(), name.size()) == 0)
        out[e] = static_cast<std::int8_t>(s);
    }
  }
  return out;
}

struct FastIds {
  std::int32_t row, row_id, state, prior, versions[3];
};

std::uint16_t PeekId(const BinFastCursor& c) {
  return c.Left() >= 2 ? c.PeekU16() : 0xFFFF;
}

// Reads one version's values through the plan. Returns false (cursor untouched) to hand the
// version to the general path.
void FastVersion(BinFastCursor*& c, TQvDatSRow& row, std::byte* buf,
                 const std::vector<PlanItem>& plan, const std::vector<std::int32_t>& order,
                 const SlotWriteOptions& opts, RowLoad& load, IQvStanStorage& st) {
  const TQvDatSColumnList& cols = row.OwnerTable().Columns();
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const PlanItem& p = plan[k];
    if (PeekId(*c) != p.index)
      continue;
    switch (p.kind) {
      case PlanKind::kCopy:
        c->Need(2u + p.width);
        std::memcpy(buf + p.data_offset, c->p + 2, p.width);
        c->p += 2 + p.width;
        buf[p.null_offset] |= static_cast<std::byte>(p.null_mask);
        continue;
      case PlanKind::kBoolean: {
        c->Need(4);
        const bool v = c->p[2] != std::byte{0} || c->p[3] != std::byte{0};
        const std::uint16_t n = v ? 1 : 0;
        std::memcpy(buf + p.data_offset, &n, 2);
        c->p += 4;
        buf[p.null_offset] |= static_cast<std::byte>(p.null_mask);
        continue;
      }
      case PlanKind::kInlineString: {
        c->Need(6);
        std::uint32_t bytes;
        std::memcpy(&bytes, c->p + 2, 4);
        const std::uint32_t chars = bytes / p.width;
        if (bytes % p.width == 0 && chars <= p.size && c->Left() - 6 >= bytes) {
          std::byte* slot = buf + p.data_offset;
          StoreInlineHeader(slot, chars, p.region_rel);
          std::memcpy(slot + p.region_rel, c->p + 6, bytes);
          c->p += 6 + bytes;
          buf[p.null_offset] |= static_cast<std::byte>(p.null_mask);
          continue;
        }
        break;  // too long, damaged or trimmed: the general path raises or cuts
      }
      case PlanKind::kGeneral:
        break;
    }
    // The general decoder for this one value, then back to the cursor.
    const TQvDatSColumn& col = cols.ItemsI(p.index);
    const std::byte* data = nullptr;
    std::uint32_t length = 0;
    if (st.ReadValue(col.Name(), p.index, col.DataType(), data, length)) {
      if (col.DataType() == T::dtParentRowRef) {
        std::uint32_t id;
        std::memcpy(&id, data, 4);
        load.parents.emplace_back(&row, id);
      } else {
        WriteRaw(col.Slot(), buf, data, length, opts);
      }
    }
    c = st.FastCursor();
  }
  (void)order;
}

// Reads rows through the cursor until the list's end. A row the direct path does not cover is
// read by the general path from its start.
void FastRows(TQvDatSTable& t, BinFastCursor* c, const std::vector<std::int32_t>& order,
              const SlotWriteOptions& opts, RowLoad& load, IQvStanStorage& st) {
  const FastIds ids{
      c->DictIndexOf("Row"),
      c->DictIndexOf("RowID"),
      c->DictIndexOf("RowState"),
      c->DictIndexOf("RowPriorState"),
      {c->DictIndexOf("Original"), c->DictIndexOf("Current"), c->DictIndexOf("Proposed")}};
  const std::vector<std::int8_t> states = StateOfEntries(*c);
  const std::vector<PlanItem> plan = MakePlan(t, order, opts);
  TQvDatSTableRowList& rows = t.Rows();
  const std::string_view row_name = RowName(c->Version());
  for (;;) {
    if (c->PeekByte() == 0xFE)
      return;
    const std::byte* row_start = c->p;
    auto row = t.NewRow(false);
    bool direct = c->Left() >= 2 && c->p[0] == std::byte{0xFF} &&
                  static_cast<std::int32_t>(c->p[1]) == ids.row && ids.row >= 0;
    if (direct) {
      c->p += 2;
      std::uint32_t id = kNoID;
      std::int32_t state = static_cast<std::int32_t>(RS::rsUnchanged);
      std::int32_t prior = static_cast<std::int32_t>(RS::rsDetached);
      if (PeekId(*c) == ids.row_id) {
        c->p += 2;
        id = c->ReadU32();
      }
      auto read_state = [&](std::int32_t& out) {
        c->p += 2;
        const std::uint16_t e = c->PeekU16();
        c->p += 2;
        if (e >= states.size() || states[e] < 0)
          st.RaiseDamaged();
        out = states[e];
      };
      if (PeekId(*c) == ids.state)
        read_state(state);
      if (PeekId(*c) == ids.prior)
        read_state(prior);
      if (!IsStoredState(state))
        st.RaiseDamaged();
      bool read_proposed = false;
      for (int k = 0; k < 3 && direct; ++k) {
        if (!(c->Left() >= 2 && c->p[0] == std::byte{0xFF} &&
              static_cast<std::int32_t>(c->p[1]) == ids.versions[k]))
          continue;
        c->p += 2;
        std::byte* buf = TakeVersionBuffer(*row, kVersions[k]);
        FastVersion(c, *row, buf, plan, order, opts, load, st);
        if (c->PeekByte() != 0xFE)
          st.RaiseDamaged();
        c->p += 1;
        read_proposed = read_proposed || k == 2;
      }
      // Anything else in the row (an exception object) goes the general way.
      if (c->PeekByte() != 0xFE) {
        direct = false;
      } else {
        c->p += 1;
        if (!read_proposed && row->NamedBuffer(RV::rvProposed) != nullptr)
          row->FreeVersionBuffer(RV::rvProposed);
        CheckStateVersions(static_cast<RS>(state), *row, st);
        row->SetRowID(id);
        row->SetRowStates(static_cast<RS>(state), static_cast<RS>(prior));
      }
    }
    if (!direct) {
      c->p = row_start;
      row = t.NewRow(false);
      const std::string name = st.ReadObjectBegin({}, kObj);
      if (name != "Row" && name != "DatSRow" && name != row_name)
        ThrowQvError(kLayersStan, {std::string(row_name)}, 712);
      LoadRowContent(*row, order, opts, &load, st);
      st.ReadObjectEnd(name, kObj);
      c = st.FastCursor();
    }
    NoteRow(load, rows.AppendLoaded(std::move(row)));
  }
}

void AdjustAutoIncs(TQvDatSTable& t, TQvDatSRow& row) {
  TQvDatSColumnList& cols = t.Columns();
  if (!cols.HasThings().Contains(TQvDatSColumnThing::ctAutoIncs))
    return;
  for (std::int32_t i = 0; i < cols.Count(); ++i) {
    const TQvDatSColumn& c = cols.ItemsI(i);
    if (!c.AutoIncrement())
      continue;
    const Variant v = row.GetData(i);
    if (!v.IsNull())
      cols.AdjustAutoIncValue(i, v.ToInt64());
  }
}

// One row's content in the write order `order` (made once per table by the caller).
void SaveRowContent(const TQvDatSRow& row, const std::vector<std::int32_t>& order,
                    IQvStanStorage& st) {
  st.WriteLongWord("RowID", row.RowID(), kNoID);
  st.WriteEnum("RowState", kRowStateEnumInfo, static_cast<std::int32_t>(row.RowState()),
               static_cast<std::int32_t>(RS::rsUnchanged));
  st.WriteEnum("RowPriorState", kRowStateEnumInfo, static_cast<std::int32_t>(row.RowPriorState()),
               static_cast<std::int32_t>(RS::rsDetached));
  if (const EQvException* e = row.RowError()) {
    st.WriteObjectBegin("Exception", kObj);
    GetStorageManager().SaveObject(e, typeid(*e), TQvStorageClassKind::ckException, st);
    st.WriteObjectEnd("Exception", kObj);
  }
  for (int k = 0; k < 3; ++k) {
    const std::byte* buf = row.NamedBuffer(kVersions[k]);
    if (buf == nullptr)
      continue;
    st.WriteObjectBegin(kVersionNames[k], kObj);
    SaveVersion(row, buf, order, st);
    st.WriteObjectEnd(kVersionNames[k], kObj);
  }
}

}  // namespace

void SaveRow(const TQvDatSRow& row, IQvStanStorage& st) {
  SaveRowContent(row, WriteOrder(row.OwnerTable(), st.GetStreamVersion()), st);
}

void LoadRow(TQvDatSRow& row, IQvStanStorage& st) {
  const TQvDatSTable& t = row.OwnerTable();
  LoadRowContent(row, WriteOrder(t, st.GetStreamVersion()), LoadWriteOptions(t), nullptr, st);
}

void SaveRows(const TQvDatSTable& t, IQvStanStorage& st) {
  const std::int32_t v = st.GetStreamVersion();
  // Values carry their column's index in 16 bits, and an index from 0xFEFE on reads as a marker:
  // more columns would write a file that cannot be read back.
  if (t.Columns().Count() > kMaxStoredColumns)
    ThrowQvError(kLayersStan, {}, 714);
  const TQvDatSRowListBase* list = &t.Rows();
  if (st.IsItemStored(TQvStoreItem::siVisible)) {
    const auto* view = static_cast<const TQvDatSObject*>(st.FindFilterObject(&t));
    if (const auto* vw = dynamic_cast<const TQvDatSView*>(view); vw && vw->Table() == &t)
      list = &vw->Rows();
  }
  const bool delta_only =
      st.IsItemStored(TQvStoreItem::siDelta) && !st.IsItemStored(TQvStoreItem::siData);
  const std::vector<std::int32_t> order = WriteOrder(t, v);
  const std::string_view list_name = RowListName(v);
  const std::string_view row_name = RowName(v);
  const std::int64_t start = st.StartGrowthEstimate();
  st.WriteObjectBegin(list_name, kFlat);
  std::int32_t written = 0;
  for (TQvDatSRow* row : list->Items()) {
    const RS s = row->RowState();
    if (delta_only && s != RS::rsInserted && s != RS::rsDeleted && s != RS::rsModified)
      continue;
    st.WriteObjectBegin(row_name, kObj);
    SaveRowContent(*row, order, st);
    st.WriteObjectEnd(row_name, kObj);
    if (++written == 100 && list->Count() >= 500)
      st.FinishGrowthEstimate(list->Count() / 100 + 1, start);
  }
  st.WriteObjectEnd(list_name, kFlat);
}

void LoadRows(TQvDatSTable& t, IQvStanStorage& st) {
  const std::int32_t v = st.GetStreamVersion();
  const std::string_view list_name = RowListName(v);
  st.ReadObjectBegin(list_name, kFlat);
  TQvDatSLoadState ls;
  t.BeginLoadData(ls, TQvDatSHandleMode::lmHavyLoading);
  TQvDatSTableRowList& rows = t.Rows();
  RowLoad load;
  try {
    if (!t.Columns().HasLayout())
      t.Columns().UpdateLayout();
    const std::vector<std::int32_t> order = WriteOrder(t, v);
    const SlotWriteOptions opts = LoadWriteOptions(t);
    BinFastCursor* c = v >= 5 ? st.FastCursor() : nullptr;
    if (c != nullptr) {
      // One pass over the bytes left bounds the row count: each row takes at least 3 bytes.
      rows.ReserveLoaded(std::min<std::size_t>(c->Left() / 64, std::size_t{1} << 24));
      FastRows(t, c, order, opts, load, st);
    } else {
      while (!st.IsObjectEnd(list_name)) {
        auto row = t.NewRow(false);
        const std::string name = st.ReadObjectBegin({}, kObj);
        // A format that writes list elements without their name (JSON) answers "".
        if (!name.empty() && name != "Row" && name != "DatSRow")
          ThrowQvError(kLayersStan, {std::string(RowName(v))}, 712);
        LoadRowContent(*row, order, opts, &load, st);
        st.ReadObjectEnd(name, kObj);
        NoteRow(load, rows.AppendLoaded(std::move(row)));
      }
    }
    // The largest id leaves room for the next row's: a new row never takes the all-ones "no id"
    // or wraps to ids already in use.
    if (load.any_id && load.max_id >= kNoID - 1)
      st.RaiseDamaged();
    // Rows without a stored id get fresh ones after the largest; ids never wrap to 0 or to the
    // all-ones "no id".
    std::uint32_t next = load.any_id ? load.max_id + 1 : rows.LastRowID();
    if (!load.without_id.empty()) {
      if (next == kNoID || kNoID - next < load.without_id.size())
        st.RaiseDamaged();
      for (TQvDatSRow* r : load.without_id)
        r->SetRowID(next++);
      load.ordered = load.ordered && load.without_id.size() == static_cast<std::size_t>(load.read);
    }
    if (next > rows.LastRowID() || load.read == rows.Count())
      rows.SetLastRowID(next);
    rows.SetRowIDOrdered(rows.RowIDOrdered() && load.ordered);
    if (t.Columns().HasThings().Contains(TQvDatSColumnThing::ctAutoIncs)) {
      for (TQvDatSRow* r : rows.Items())
        AdjustAutoIncs(t, *r);
    }
    // Parent row references wait for the relations that resolve them (the manager's
    // ResolveInvars action); without a relation the rows have no parent. They are never punned
    // into pointers.
    engine_internal::KeepParentRefs(t, std::move(load.parents));
  } catch (...) {
    t.EndLoadData(ls);
    throw;
  }
  t.EndLoadData(ls);
  st.ReadObjectEnd(list_name, kFlat);
}

}  // namespace engine_internal

}  // namespace qv
