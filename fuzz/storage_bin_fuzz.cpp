// Loads a data manager from arbitrary bytes in the binary storage format.

#include "fuzz/storage_fuzz.h"
#include "storage/bin_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qv::fuzz::LoadManagerFromBytes<qv::TQvBinStorage, qv::RegisterBinStorage>(data, size);
}
