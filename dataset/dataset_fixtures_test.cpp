/*
 * Test helpers for the dataset layer, covering service registration, exception capture, customer
 * data and a storage format. Customer data is built either directly in an engine manager or
 * appended through a memory table. FakeStorage registers a reader and a writer under "BIN;.FDS".
 * The reader takes the rest of the stream as a builder name and runs that builder on the manager.
 * The writer records a row count in saved_rows and writes a fixed five-byte marker to the given
 * stream, or to a new file when there is none.
 */
#include "dataset/dataset_fixtures_test.h"

#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv::dataset_test {

void RegisterServices() {
  RegisterDataSetLayer();
  // The lambda in a function-local static runs only on the first call, so factories and the parser
  // are set up once per process. RegisterDataSetLayer above runs on every call.
  static const bool parser = [] {
    if (FactoryManager() == nullptr)
      InitFactories();
    RegisterExpressionParser();
    return true;
  }();
  (void)parser;
}

// Only std::exception and its subclasses are caught. Anything else thrown by `f` passes through to
// the caller.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TQvDatSTable& AddCustomerTable(TQvDatSManager& manager, const std::vector<Customer>& rows,
                               std::string_view name) {
  TQvDatSTable& t = manager.Tables().Add(name);
  t.Columns().Add("CustNo", TQvDataType::dtInt32);
  t.Columns().Add("Company", TQvDataType::dtWideString).SetSize(40);
  t.Columns().Add("Contact", TQvDataType::dtWideString).SetSize(40);
  t.UpdateLayout();
  TQvDatSLoadState st;
  // Rows are added under heavy loading between BeginLoadData and EndLoadData with the same load
  // state `st`.
  t.BeginLoadData(st, TQvDatSHandleMode::lmHavyLoading);
  for (const Customer& c : rows) {
    std::unique_ptr<TQvDatSRow> row = t.NewRow(false);
    row->SetData(0, Variant(c.cust_no));
    row->SetData(1, Variant(c.company));
    row->SetData(2, Variant(c.contact));
    TQvDatSRow& r = t.Rows().Add(std::move(row));
    // The values written into the proposed version move to the original version, and the row is
    // marked unchanged rather than inserted.
    r.MoveVersionBuffer(TQvDatSRowVersion::rvProposed, TQvDatSRowVersion::rvOriginal);
    r.SetRowStates(TQvDatSRowState::rsUnchanged, TQvDatSRowState::rsDetached);
  }
  t.EndLoadData(st);
  return t;
}

void OpenCustomers(TQvMemTable& table, const std::vector<Customer>& rows) {
  table.FieldDefs().Add("CustNo", TFieldType::ftInteger);
  table.FieldDefs().Add("Company", TFieldType::ftWideString, 40);
  table.FieldDefs().Add("Contact", TFieldType::ftWideString, 40);
  table.CreateDataSet();
  for (const Customer& c : rows)
    table.AppendRecord({Variant(c.cust_no), Variant(c.company), Variant(c.contact)});
  table.First();
}

FakeStorage::FakeStorage() {
  RegisterManagerStorage(
      "BIN;.FDS",
      [this](TQvDatSManager& manager, TStream& stream, const TQvStorageRequest&) {
        // Everything from the current position to the end of the stream is read as the builder
        // name. A name with no registered builder raises an error.
        std::string name(static_cast<std::size_t>(stream.Size() - stream.Position()), '\0');
        stream.ReadBuffer(name.data(), static_cast<std::int64_t>(name.size()));
        auto it = builders_.find(name);
        if (it == builders_.end())
          ThrowQvError(kLayersStan, {}, 710);
        it->second(manager);
      },
      [this](TQvDatSManager& manager, TStream* stream, const TQvStorageRequest& request) {
        std::vector<TQvDatSTable*> roots = manager.RootTables();
        // The count is the first root table's row count, or 0 with no root tables. A filter view
        // in the request replaces it with the view's row count.
        std::int32_t n = roots.empty() ? 0 : roots[0]->Rows().Count();
        if (request.filter_view != nullptr)
          n = request.filter_view->Rows().Count();
        saved_rows.push_back(n);
        // With no stream the marker goes to a file created at request.file_name.
        if (stream != nullptr) {
          stream->WriteBuffer("saved", 5);
        } else {
          TFileStream file(request.file_name, TFileMode::fmCreate);
          file.WriteBuffer("saved", 5);
        }
      });
}

FakeStorage::~FakeStorage() {
  UnregisterManagerStorage("BIN;.FDS");
}

void FakeStorage::Add(const std::string& name, std::function<void(TQvDatSManager&)> builder) {
  builders_[name] = std::move(builder);
}

std::unique_ptr<TMemoryStream> FakeStorage::Stream(std::string_view name) {
  auto s = std::make_unique<TMemoryStream>();
  s->WriteBuffer(name.data(), static_cast<std::int64_t>(name.size()));
  s->SetPosition(0);
  return s;
}

}  // namespace qv::dataset_test
