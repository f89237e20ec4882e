#pragma once
// Test helpers of the dataset layer: customer tables built in code, and a stand-in storage
// format whose stream names a table builder (so that loading runs without the binary format).

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dataset/dataset_storage.h"
#include "dataset/memtable.h"
#include "engine/dats_manager.h"
#include "platform/rtl/stream.h"

namespace qv::dataset_test {

// Registers the dataset layer, the factories and the expression parser (once per process for
// the latter two).
void RegisterServices();

// The message of what `f` raises, or "(no error)".
std::string ErrorOf(const std::function<void()>& f);

struct Customer {
  std::int32_t cust_no;
  const char* company;
  const char* contact;
};

// Adds a table "Customer" (CustNo Int32, Company WideString(40), Contact WideString(40)) with
// `rows` as unchanged rows, the way a storage reader loads them.
TQvDatSTable& AddCustomerTable(TQvDatSManager& manager, const std::vector<Customer>& rows,
                               std::string_view name = "Customer");

// A memory table opened with the customer columns and `rows` (appended through the dataset).
void OpenCustomers(TQvMemTable& table, const std::vector<Customer>& rows);

// The stand-in format: a stream holds the name of a builder; the reader runs it on the manager.
// A name that is not registered raises error 710 "Invalid binary storage format".
class FakeStorage {
 public:
  // Registers under "BIN;.FDS" and removes the registration when it goes.
  FakeStorage();
  ~FakeStorage();
  FakeStorage(const FakeStorage&) = delete;
  FakeStorage& operator=(const FakeStorage&) = delete;

  void Add(const std::string& name, std::function<void(TQvDatSManager&)> builder);
  // A memory stream holding `name`, positioned at 0.
  static std::unique_ptr<TMemoryStream> Stream(std::string_view name);
  // The names the writer was asked to write (one per save: the first root table's row count).
  std::vector<std::int32_t> saved_rows;

 private:
  std::map<std::string, std::function<void(TQvDatSManager&)>> builders_;
};

}  // namespace qv::dataset_test
