#pragma once
// EQvDBEngineException: the error of a database engine, with the list of error items the engine
// reported, the parameters and the text of the failing command.
//
//   EQvDBEngineException e(0, "insert failed");
//   e.AppendError(1, 2627, "duplicate key", "PK_Orders", TQvCommandExceptionKind::ekUKViolated,
//                 -1, 3);
//   e.ErrorCode();  // 2627: the first item code that is not 0
//   e.Kind();       // ekUKViolated: the first item kind that is not ekOther

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/exception.h"

namespace qv {

// What kind of failure an engine reported, as far as callers act on it.
enum class TQvCommandExceptionKind : std::uint8_t {
  ekOther,
  ekNoDataFound,
  ekTooManyRows,
  ekRecordLocked,
  ekUKViolated,
  ekFKViolated,
  ekObjNotExists,
  ekUserPwdInvalid,
  ekUserPwdExpired,
  ekUserPwdWillExpire,
  ekCmdAborted,
  ekServerGone,
  ekServerOutput,
  ekArrExecMalfunc,
  ekInvalidParams,
};

inline constexpr std::array<std::string_view, 15> kCommandExceptionKindNames = {
    "ekOther",      "ekNoDataFound",  "ekTooManyRows",    "ekRecordLocked",   "ekUKViolated",
    "ekFKViolated", "ekObjNotExists", "ekUserPwdInvalid", "ekUserPwdExpired", "ekUserPwdWillExpire",
    "ekCmdAborted", "ekServerGone",   "ekServerOutput",   "ekArrExecMalfunc", "ekInvalidParams",
};

// One error item of an engine exception.
class TQvDBError {
 public:
  // An empty item: no message, code and level 0, kind ekOther, offset and row index -1.
  TQvDBError() = default;
  TQvDBError(std::int32_t level, std::int32_t error_code, std::string message, std::string obj_name,
             TQvCommandExceptionKind kind, std::int32_t cmd_offset, std::int32_t row_index);
  virtual ~TQvDBError() = default;

  // Copies every field of `source`. Derived items copy their own fields too.
  virtual void Assign(const TQvDBError& source);
  // A copy of the same class.
  virtual std::unique_ptr<TQvDBError> Clone() const;

  const std::string& Message() const { return FMessage; }
  void SetMessage(std::string value) { FMessage = std::move(value); }
  std::int32_t ErrorCode() const { return FErrorCode; }
  void SetErrorCode(std::int32_t value) { FErrorCode = value; }
  std::int32_t Level() const { return FLevel; }
  void SetLevel(std::int32_t value) { FLevel = value; }
  const std::string& ObjName() const { return FObjName; }
  void SetObjName(std::string value) { FObjName = std::move(value); }
  TQvCommandExceptionKind Kind() const { return FKind; }
  void SetKind(TQvCommandExceptionKind value) { FKind = value; }
  std::int32_t CommandTextOffset() const { return FCommandTextOffset; }
  void SetCommandTextOffset(std::int32_t value) { FCommandTextOffset = value; }
  std::int32_t RowIndex() const { return FRowIndex; }
  void SetRowIndex(std::int32_t value) { FRowIndex = value; }

 protected:
  TQvDBError(const TQvDBError&) = default;
  TQvDBError& operator=(const TQvDBError&) = default;

 private:
  std::string FMessage;
  std::int32_t FErrorCode = 0;
  std::int32_t FLevel = 0;
  std::string FObjName;
  TQvCommandExceptionKind FKind = TQvCommandExceptionKind::ekOther;
  std::int32_t FCommandTextOffset = -1;
  std::int32_t FRowIndex = -1;
};

// An engine exception: owns its error items (in the order reported) and carries the failing
// command's parameters ("name=value" lines) and text. Copies are deep.
class EQvDBEngineException : public EQvException {
 public:
  EQvDBEngineException() = default;
  EQvDBEngineException(std::int32_t code, std::string message)
      : EQvException(code, std::move(message)) {}
  EQvDBEngineException(const EQvDBEngineException& other);
  EQvDBEngineException& operator=(const EQvDBEngineException& other);
  EQvDBEngineException(EQvDBEngineException&&) noexcept = default;
  EQvDBEngineException& operator=(EQvDBEngineException&&) noexcept = default;
  ~EQvDBEngineException() override = default;

  // A new empty item of the class this exception holds.
  virtual std::unique_ptr<TQvDBError> CreateItem() const;

  // Appends a new item with these fields and answers it.
  TQvDBError& AppendError(std::int32_t level, std::int32_t error_code, std::string message,
                          std::string obj_name, TQvCommandExceptionKind kind,
                          std::int32_t cmd_offset, std::int32_t row_index);
  // Appends `item` (taking it over) and answers it.
  TQvDBError& Append(std::unique_ptr<TQvDBError> item);
  // Takes `item` out of the list and hands it back; null when it is not an item of this one.
  std::unique_ptr<TQvDBError> Remove(const TQvDBError& item);
  // Destroys every item.
  void Clear();
  // Inserts copies of `value`'s items, in their order, at position `index`; an index outside
  // 0..ErrorCount() appends them. `value` may be this exception.
  void Merge(const EQvDBEngineException& value, std::int32_t index);

  // REQUIRES nothing: an index outside 0..ErrorCount()-1 throws Exception
  // "List index out of bounds (<index>)".
  TQvDBError& GetErrors(std::int32_t index) const;
  std::int32_t ErrorCount() const { return static_cast<std::int32_t>(FItems.size()); }

  // The code of the first item whose code is not 0; else 0.
  std::int32_t ErrorCode() const;
  // The kind of the first item whose kind is not ekOther; else ekOther.
  TQvCommandExceptionKind Kind() const;

  std::vector<std::string>& Params() { return FParams; }
  const std::vector<std::string>& Params() const { return FParams; }
  const std::string& SQL() const { return FSQL; }
  void SetSQL(std::string value) { FSQL = std::move(value); }

  // A copy of this exception with its parameters, command text and items.
  std::unique_ptr<EQvException> Duplicate() const override;
  using EQvException::Duplicate;
  [[noreturn]] void Raise() const override { throw *this; }

 protected:
  // Also copies the parameters, command text and items when `target` is an engine exception.
  void CopyTo(EQvException& target) const override;

 private:
  void CopyFieldsFrom(const EQvDBEngineException& other);

  std::vector<std::unique_ptr<TQvDBError>> FItems;
  std::vector<std::string> FParams;
  std::string FSQL;
};

}  // namespace qv
