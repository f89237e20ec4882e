/*
 * Gives every engine slot one way to fail. Code raises DsFailure through Throw or Require, and
 * Guard, wrapped around a slot's body, turns that or any other exception into the DSStatus the C
 * caller receives. Put and Get move values in and out of byte descriptors with memcpy, so offsets
 * need no alignment. CutUtf8, ReadName and WriteIndexDesc read and write the names and key lists
 * of descriptors, and BaseHandle and CursorHandle are the objects whose addresses the C interface
 * hands out.
 */
#pragma once
// The engine objects' common ground: how a slot turns failures into statuses (Guard, Throw,
// Require), descriptor reading and writing, and the handles that the C interface sees. Only
// the engine's own units include it (ds_engine.cpp, through the base and cursor headers).

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "dsengine/ds_abi.h"
#include "dsengine/ds_engine_data.h"
#include "dsengine/ds_filter.h"
#include "dsengine/ds_index.h"
#include "dsengine/ds_packet.h"
#include "dsengine/ds_text.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/large_alloc.h"

namespace qv::dsengine::engine {

constexpr DSStatus kNoInterface = DS_E_NO_INTERFACE;
// The largest 32-bit value marks the absence of a position.
constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

// A null GUID pointer never matches.
inline bool SameGuid(const DSGuid* a, const DSGuid& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof(DSGuid)) == 0;
}

// Runs a slot's body; no exception leaves it.
template <typename F>
DSStatus Guard(F&& body) noexcept {
  // Every path ends in a status: engine, packet and allocation failures get their own statuses,
  // and the final catch-all keeps anything else from crossing the C boundary.
  try {
    return body();
  } catch (const DsFailure& f) {
    return f.status;
  } catch (const PacketError&) {
    return DS_INVALID_PACKET;
  } catch (const std::bad_alloc&) {
    return DS_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    // A container asked to grow past its limit is also reported as out of memory.
    return DS_OUT_OF_MEMORY;
  } catch (const qv::Exception&) {
    return DS_INVALID_VALUE;
  } catch (...) {
    return DS_INTERNAL_ERROR;
  }
}

[[noreturn]] inline void Throw(DSStatus status) {
  throw DsFailure{status};
}

inline void Require(bool condition, DSStatus status = DS_INVALID_ARGUMENT) {
  if (!condition) {
    Throw(status);
  }
}

template <typename T>
void Put(void* dest, std::size_t offset, T value) {
  std::memcpy(static_cast<std::uint8_t*>(dest) + offset, &value, sizeof(T));
}

template <typename T>
T Get(const void* src, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(src) + offset, sizeof(T));
  return v;
}

// The longest prefix of whole UTF-8 characters within `max` bytes.
inline std::string_view CutUtf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) {
    return s;
  }
  std::size_t n = max;
  // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx), so the cut never
  // splits a character; with a two-byte character at bytes 30 and 31 and max 31, s[31] is a
  // continuation byte, so n becomes 30.
  while (n > 0 && (static_cast<std::uint8_t>(s[n]) & 0xC0) == 0x80) {
    --n;
  }
  return s.substr(0, n);
}

// A zero-terminated name of at most `width - 1` bytes read from a descriptor.
inline std::string ReadName(const void* desc, std::size_t width) {
  const auto* p = static_cast<const char*>(desc);
  // Only width - 1 bytes are searched; a name with no zero byte among them is taken as exactly
  // width - 1 bytes.
  const void* zero = std::memchr(p, 0, width - 1);
  const std::size_t n =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - p) : width - 1;
  return std::string(p, n);
}

inline void WriteIndexDesc(void* desc, std::string_view name, const std::vector<KeyField>& fields,
                           bool unique, std::uint32_t key_size) {
  // Zeroing first leaves the unused key slots and the bytes after the name zero.
  std::memset(desc, 0, DS_INDEX_DESC_SIZE);
  const std::string_view cut = CutUtf8(name, 31);
  std::memcpy(desc, cut.data(), cut.size());
  Put<std::uint32_t>(desc, DS_ID_FIELD_COUNT, static_cast<std::uint32_t>(fields.size()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Put<std::uint32_t>(desc, DS_ID_FIELDS + 4 * i, fields[i].field_no);
    // True flags are written as -1 and false flags as 0, the same form the tests write into index
    // descriptors.
    Put<std::int32_t>(desc, DS_ID_DESCENDING + 4 * i, fields[i].descending ? -1 : 0);
    Put<std::int32_t>(desc, DS_ID_CASE_INSENSITIVE + 4 * i, fields[i].case_insensitive ? -1 : 0);
  }
  Put<std::uint32_t>(desc, DS_ID_KEY_SIZE, key_size);
  Put<std::int32_t>(desc, DS_ID_UNIQUE, unique ? -1 : 0);
}

inline std::vector<KeyField> KeyFieldsOf(const PacketIndex& x) {
  std::vector<KeyField> keys;
  for (const PacketIndexField& f : x.fields) {
    keys.push_back({f.field_no, f.descending, f.case_insensitive});
  }
  return keys;
}

class BaseImpl;
class CursorImpl;

struct BaseHandle {
  IDSBase iface;
  BaseImpl* impl;
};
struct CursorHandle {
  IDSCursor iface;
  CursorImpl* impl;
};
// The interface and its handle share one address, so a slot can cast the interface pointer it
// receives back to the handle and reach impl.
static_assert(std::is_standard_layout_v<BaseHandle> && offsetof(BaseHandle, iface) == 0);
static_assert(std::is_standard_layout_v<CursorHandle> && offsetof(CursorHandle, iface) == 0);

extern const IDSBaseVtbl kBaseVtbl;
extern const IDSCursorVtbl kCursorVtbl;

}  // namespace qv::dsengine::engine
