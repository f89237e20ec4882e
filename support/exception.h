#pragma once
// EQvException: the one exception class of the engine, storage, dataset layer and expression
// engine, and the composition and delivery of its messages.
//
// A message reads "[Quorvane]" + "[" layer "]"... + "-" + code + ". " + the table text filled
// with the arguments:
//
//   RaiseQvError(nullptr, kLayersDatS, {"Customers"}, 1);
//   // throws EQvException: "[Quorvane][DatS]-1. Name [Customers] is duplicated in the list"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/db/db_error.h"
#include "platform/rtl/format.h"
#include "platform/rtl/intf.h"

namespace qv {

class EQvException : public EDatabaseError {
 public:
  EQvException() = default;
  EQvException(std::int32_t code, std::string message)
      : EDatabaseError(std::move(message)), FFDCode(code) {}

  std::int32_t FDCode() const { return FFDCode; }
  void SetFDCode(std::int32_t code) { FFDCode = code; }
  const std::string& FDObjName() const { return FFDObjName; }
  void SetFDObjName(std::string name) { FFDObjName = std::move(name); }

  // A new exception of the same class with the same message, code and object name.
  virtual std::unique_ptr<EQvException> Duplicate() const;
  // Into `value`: when it is null, a new exception of this class (as Duplicate()); otherwise
  // this exception's message, code and object name are copied into the one it holds.
  void Duplicate(std::unique_ptr<EQvException>& value) const;
  // Throws a copy of this exception as its own class.
  [[noreturn]] virtual void Raise() const { throw *this; }

 protected:
  // Copies this exception's message, code and object name into `target`; derived classes copy
  // their own fields too when `target` is of their class.
  virtual void CopyTo(EQvException& target) const;

 private:
  std::int32_t FFDCode = 0;
  std::string FFDObjName;
};

using LayerNames = std::span<const std::string_view>;

inline constexpr std::string_view kLayersDatSArr[] = {"DatS"};
inline constexpr std::string_view kLayersStanArr[] = {"Stan"};
inline constexpr std::string_view kLayersEvalArr[] = {"Stan", "Eval"};
inline constexpr std::string_view kLayersDSArr[] = {"Comp", "DS"};
inline constexpr std::string_view kLayersClntArr[] = {"Comp", "Clnt"};
inline constexpr LayerNames kLayersDatS = kLayersDatSArr;  // the in-memory data engine
inline constexpr LayerNames kLayersStan = kLayersStanArr;  // storage and utilities
inline constexpr LayerNames kLayersEval = kLayersEvalArr;  // the expression engine
inline constexpr LayerNames kLayersDS = kLayersDSArr;      // the dataset layer
inline constexpr LayerNames kLayersClnt = kLayersClntArr;  // memory table with a table adapter

// The text of `code` before formatting: its message table entry, except that codes 5, 15, 16
// and 17 take the first argument (the constraint's own message) unless the second is the
// integer 1. An unknown code gives "".
std::string GetErrorText(std::int32_t code, FormatArgs args);
inline std::string GetErrorText(std::int32_t code, std::initializer_list<FormatArg> args) {
  return GetErrorText(code, FormatArgs(args.begin(), args.size()));
}

// The whole message: prefix, code and the text filled with `args`; a text the arguments do not
// fit stays unformatted.
std::string ComposeQvMessage(LayerNames layers, std::int32_t code, FormatArgs args);

// Composes the exception for `code` without raising it.
std::unique_ptr<EQvException> MakeQvError(LayerNames layers, FormatArgs args, std::int32_t code);

// Delivers `exception` on behalf of `source`: names it after the source's owner chain
// (IQvStanObject), lets the source's IQvStanErrorHandler replace or suppress it, and throws
// what remains. Returns only when the handler suppressed the error.
void DeliverQvError(IInterface* source, std::unique_ptr<EQvException> exception);

// Composes and delivers the error `code` (MakeQvError + DeliverQvError). Returns only when
// the source's error handler suppressed it.
void RaiseQvError(IInterface* source, LayerNames layers, std::initializer_list<FormatArg> args,
                  std::int32_t code);
void RaiseQvError(IInterface* source, LayerNames layers, FormatArgs args, std::int32_t code);

// Composes and throws the error `code`; for code without an error source.
[[noreturn]] void ThrowQvError(LayerNames layers, std::initializer_list<FormatArg> args,
                               std::int32_t code);

}  // namespace qv
