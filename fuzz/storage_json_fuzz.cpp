// Loads a data manager from arbitrary bytes in the JSON storage format.

#include "fuzz/storage_fuzz.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"

namespace {

void RegisterFormats() {
  qv::RegisterBinStorage();
  qv::RegisterJSONStorage();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qv::fuzz::LoadManagerFromBytes<qv::TQvJSONStorage, RegisterFormats>(data, size);
}
