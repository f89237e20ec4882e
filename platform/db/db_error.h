#pragma once
// The dataset framework's database error and the texts the framework raises.
//
//   DatabaseError(kSFieldNotFound, {"Contact"}, &table);
//   // throws EDatabaseError "QvMemTable1: Field 'Contact' not found"
//
// A message names the component it concerns: "Name: message", or "Owner.Name: message" for a
// component whose owner has a name too; without a named component the message stands alone.

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/rtl/exception.h"
#include "platform/rtl/format.h"

namespace qv {

class TComponent;

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// Texts of the framework (printf-style; filled by Format).
inline constexpr std::string_view kSFieldNotFound = "Field '%s' not found";
inline constexpr std::string_view kSNotEditing = "Dataset not in edit or insert mode";
inline constexpr std::string_view kSNotIndexField =
    "Field '%s' is not indexed and cannot be modified";
inline constexpr std::string_view kSFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr std::string_view kSNoIndexActive = "No index currently active";
inline constexpr std::string_view kSIndexNotFound = "Index '%s' not found";
inline constexpr std::string_view kSDuplicateIndexName = "Duplicate index name '%s'";
inline constexpr std::string_view kSDuplicateFieldName = "Duplicate field name '%s'";
inline constexpr std::string_view kSDataSetClosed =
    "Cannot perform this operation on a closed dataset";
inline constexpr std::string_view kSDataSetOpen =
    "Cannot perform this operation on an open dataset";
inline constexpr std::string_view kSRecordNotFound = "Record not found";
inline constexpr std::string_view kSFieldRequired = "Field '%s' must have a value";
inline constexpr std::string_view kSDataSetEmpty =
    "Cannot perform this operation on an empty dataset";
inline constexpr std::string_view kSDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr std::string_view kSFieldIndexError = "Field index out of range";
inline constexpr std::string_view kSFieldAccessError = "Cannot access index field '%s'";
inline constexpr std::string_view kSFieldTypeUnsupported = "Field '%s' is of an unsupported type";
inline constexpr std::string_view kSFieldValueError = "Invalid value for field '%s'";
inline constexpr std::string_view kSFieldRangeError =
    "%s is not a valid value for field '%s'. The allowed range is %s to %s";
inline constexpr std::string_view kSNotBrowsing = "Dataset not in browse mode";
inline constexpr std::string_view kSCircularDataLink = "Circular datalinks are not allowed";
inline constexpr std::string_view kSBookmarkInvalid = "Invalid bookmark";

// The text of an error about `component`: "Name: message", "Owner.Name: message", or the
// message alone when the component is null or unnamed.
std::string DatabaseErrorText(std::string_view message, const TComponent* component);

// Throws EDatabaseError with DatabaseErrorText(message, component).
[[noreturn]] void DatabaseError(std::string_view message, const TComponent* component = nullptr);
// As above with the message formatted from `fmt` and `args`.
[[noreturn]] void DatabaseError(std::string_view fmt, std::initializer_list<FormatArg> args,
                                const TComponent* component = nullptr);

}  // namespace qv
