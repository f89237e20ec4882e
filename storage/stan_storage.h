#pragma once
// The storage interface: a cursor over a tree of named objects that carry named, typed
// properties. Writer and reader walk the same tree in the same order; a property equal to its
// default is not written, and a reader that does not find it as the next item gets the default.
//
//   IntfPtr<IQvStanStorage> st = CreateStanInterface<IQvStanStorage>(true, ".fds");
//   st->Open(nullptr, "", &stream, TQvStorageMode::smWrite);
//   st->WriteObjectBegin("Manager", TQvStorageObjectStyle::osObject);
//   st->WriteInteger("Locale", 1031, 1024);
//   st->WriteObjectEnd("Manager", TQvStorageObjectStyle::osObject);
//   st->Close();  // an explicit Close commits; a release without it abandons a write
//
// Ownership: a storage is reference counted and lives for one call; the stream given to Open
// stays the caller's unless SetStreamOwned(true). Bookmarks belong to the caller.
//
// Every read of a stored file is outside input: a damaged stream raises EQvException (710 and
// the codes of the format) and never reads past the bytes it has.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/rtl/intf.h"
#include "support/data_type.h"
#include "support/factory.h"
#include "support/options_types.h"

namespace qv {

class TStream;
class TQvBottomResourceOptions;
class BinFastCursor;

enum class TQvStorageMode : std::uint8_t { smRead, smWrite };

// The shape of an object; the binary format ignores it, the JSON format uses it.
enum class TQvStorageObjectStyle : std::uint8_t { osObject, osFlatArray, osTypedArray };

// The newest stream version; readers take a higher stored version with this version's rules.
inline constexpr std::int32_t kStorageVersion = 15;

// The run-time description of a persisted enumeration: its member names in ordinal order.
// The names carry the two-letter member prefix ("dtWideString").
struct TQvEnumTypeInfo {
  std::string_view type_name;
  std::span<const std::string_view> names;
};

// A queued action of a loaded object, run when the outermost load ends: called with the
// property name and the value text it was queued with.
using TQvStorageDeferredAction = std::function<void(std::string_view prop, std::string_view value)>;

// A remembered reading position (GetBookmark / SetBookmark).
class TQvStorageBookmark {
 public:
  virtual ~TQvStorageBookmark() = default;
};

class IQvStanStorage : public IInterface {
 public:
  static constexpr TGUID IID = kIID_IQvStanStorage;

  virtual TQvStorageMode GetMode() = 0;
  virtual std::int32_t GetStreamVersion() = 0;
  virtual bool GetStreamOwned() = 0;
  virtual void SetStreamOwned(bool value) = 0;
  // Starts reading or writing. With `stream` the storage works on it (it must start at
  // position 0: error 710 otherwise); else on the file `file_name` (resolved through `options`
  // when given). `options` may be nullptr. A write version outside -1 and 1..15 raises 710
  // before anything is written.
  virtual void Open(const TQvBottomResourceOptions* options, std::string_view file_name,
                    TStream* stream, TQvStorageMode mode) = 0;
  virtual bool IsOpened() = 0;
  // Finishes: writes the format's trailer, releases the stream and, for a file written, puts
  // it in place (with a backup when asked). Errors are raised; the destructor never raises and
  // abandons a write that was not closed.
  virtual void Close() = 0;

  virtual bool IsObjectEnd(std::string_view name) = 0;
  virtual bool ReadBoolean(std::string_view name, bool def) = 0;
  virtual double ReadDate(std::string_view name, double def) = 0;
  virtual double ReadFloat(std::string_view name, double def) = 0;
  virtual std::int32_t ReadInteger(std::string_view name, std::int32_t def) = 0;
  virtual std::uint32_t ReadLongWord(std::string_view name, std::uint32_t def) = 0;
  virtual std::int64_t ReadInt64(std::string_view name, std::int64_t def) = 0;
  // Enters the next object and answers its name. An empty `name` accepts any object; otherwise
  // the name must match (case-insensitive). Error 712 when there is no object or another one.
  virtual std::string ReadObjectBegin(std::string_view name, TQvStorageObjectStyle style) = 0;
  // Leaves the current object (its end marker must be next: error 710 otherwise).
  virtual void ReadObjectEnd(std::string_view name, TQvStorageObjectStyle style) = 0;
  virtual std::string ReadAnsiString(std::string_view name, std::string_view def) = 0;
  // Text is UTF-8 here, whatever the format stores.
  virtual std::string ReadString(std::string_view name, std::string_view def) = 0;
  // Reads one column value if it is the next item: `data` points into a scratch buffer valid
  // until the next read, `length` as the raw write takes it (characters for strings and blobs,
  // 34 for BCD, the size for fixed types). False when the value is absent (null).
  virtual bool ReadValue(std::string_view name, std::uint16_t index, TQvDataType type,
                         const std::byte*& data, std::uint32_t& length) = 0;
  virtual std::int32_t ReadEnum(std::string_view name, const TQvEnumTypeInfo& type,
                                std::int32_t def) = 0;
  virtual bool TestObject(std::string_view name) = 0;
  virtual bool TestAndReadObjectBegin(std::string_view name, TQvStorageObjectStyle style) = 0;
  virtual bool TestProperty(std::string_view name) = 0;
  virtual bool TestAndReadProperty(std::string_view name) = 0;

  virtual void WriteBoolean(std::string_view name, bool value, bool def) = 0;
  virtual void WriteDate(std::string_view name, double value, double def) = 0;
  virtual void WriteFloat(std::string_view name, double value, double def) = 0;
  virtual void WriteInteger(std::string_view name, std::int32_t value, std::int32_t def) = 0;
  virtual void WriteLongWord(std::string_view name, std::uint32_t value, std::uint32_t def) = 0;
  virtual void WriteInt64(std::string_view name, std::int64_t value, std::int64_t def) = 0;
  virtual void WriteObjectBegin(std::string_view name, TQvStorageObjectStyle style) = 0;
  virtual void WriteObjectEnd(std::string_view name, TQvStorageObjectStyle style) = 0;
  virtual void WriteAnsiString(std::string_view name, std::string_view value,
                               std::string_view def) = 0;
  virtual void WriteString(std::string_view name, std::string_view value, std::string_view def) = 0;
  // Writes one column value; nothing for a nil `data`. `length` as ReadValue answers it.
  virtual void WriteValue(std::string_view name, std::uint16_t index, TQvDataType type,
                          const std::byte* data, std::uint32_t length) = 0;
  virtual void WriteEnum(std::string_view name, const TQvEnumTypeInfo& type, std::int32_t value,
                         std::int32_t def) = 0;

  virtual void BeginDeferral() = 0;
  virtual void EndDeferral() = 0;
  // Lowers the level after a failed load; at level 0 only the actions that restore a state
  // (enforcement, activation) run, their errors swallowed, and the rest are dropped.
  virtual void CancelDeferral() = 0;
  virtual void AddDeferredAction(std::string_view prop, std::string_view value,
                                 TQvStorageDeferredAction action) = 0;
  // As above, remembering the object that queued it (PurgeDeferredActions drops its actions
  // when it is destroyed) and whether the action restores a state that loading switched off.
  virtual void AddDeferredAction(const void* owner, std::string_view prop, std::string_view value,
                                 TQvStorageDeferredAction action, bool restores_state) = 0;
  // Drops the queued actions of `owner`, an object being destroyed.
  virtual void PurgeDeferredActions(const void* owner) = 0;
  virtual std::unique_ptr<TQvStorageBookmark> GetBookmark() = 0;
  virtual void SetBookmark(const TQvStorageBookmark& bookmark) = 0;
  virtual bool IsItemStored(TQvStoreItem item) = 0;
  virtual std::int64_t StartGrowthEstimate() = 0;
  virtual void FinishGrowthEstimate(std::int32_t factor, std::int64_t start) = 0;

  virtual void AddFilterObject(const void* key, const void* value) = 0;
  virtual void RemoveFilterObject(const void* key) = 0;
  virtual const void* FindFilterObject(const void* key) = 0;

  // Raises the format's own error for damaged input (710 binary, 719 JSON with the position):
  // for checks of what was read that the engine makes after the format answered.
  [[noreturn]] virtual void RaiseDamaged();
  // The binary reader's direct cursor (row loaders copy values straight from the stream), or
  // nullptr for formats that have none.
  virtual BinFastCursor* FastCursor() { return nullptr; }

 protected:
  ~IQvStanStorage() = default;
};

}  // namespace qv
