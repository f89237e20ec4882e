/*
 * Implements a database error item and an exception that owns an ordered list of such items. Items
 * are held by unique_ptr, so every copy of the exception (copy constructor, assignment, CopyTo,
 * Duplicate) clones each item, and Merge also copies instead of sharing. New items come from
 * CreateItem, which AppendError and Merge both use. ErrorCode and Kind summarise the list by the
 * first item that sets a value.
 */
#include "support/db_engine_exception.h"

#include <algorithm>
#include <utility>

#include "platform/rtl/exception.h"
#include "platform/rtl/format.h"

namespace qv {

// ---- TQvDBError ----

TQvDBError::TQvDBError(std::int32_t level, std::int32_t error_code, std::string message,
                       std::string obj_name, TQvCommandExceptionKind kind, std::int32_t cmd_offset,
                       std::int32_t row_index)
    : FMessage(std::move(message)),
      FErrorCode(error_code),
      FLevel(level),
      FObjName(std::move(obj_name)),
      FKind(kind),
      FCommandTextOffset(cmd_offset),
      FRowIndex(row_index) {}

void TQvDBError::Assign(const TQvDBError& source) {
  if (&source != this) {
    *this = source;
  }
}

// Clone builds a fresh item and copies every field into it through Assign.
std::unique_ptr<TQvDBError> TQvDBError::Clone() const {
  auto copy = std::make_unique<TQvDBError>();
  copy->Assign(*this);
  return copy;
}

// ---- EQvDBEngineException ----

EQvDBEngineException::EQvDBEngineException(const EQvDBEngineException& other)
    : EQvException(other) {
  CopyFieldsFrom(other);
}

EQvDBEngineException& EQvDBEngineException::operator=(const EQvDBEngineException& other) {
  if (&other != this) {
    EQvException::operator=(other);
    CopyFieldsFrom(other);
  }
  return *this;
}

void EQvDBEngineException::CopyFieldsFrom(const EQvDBEngineException& other) {
  // The new list is built aside and then moved in, so a Clone that throws leaves FItems as it was.
  std::vector<std::unique_ptr<TQvDBError>> items;
  items.reserve(other.FItems.size());
  for (const auto& item : other.FItems) {
    items.push_back(item->Clone());
  }
  FItems = std::move(items);
  FParams = other.FParams;
  FSQL = other.FSQL;
}

std::unique_ptr<TQvDBError> EQvDBEngineException::CreateItem() const {
  return std::make_unique<TQvDBError>();
}

TQvDBError& EQvDBEngineException::AppendError(std::int32_t level, std::int32_t error_code,
                                              std::string message, std::string obj_name,
                                              TQvCommandExceptionKind kind, std::int32_t cmd_offset,
                                              std::int32_t row_index) {
  std::unique_ptr<TQvDBError> item = CreateItem();
  // The temporary's fields are copied into whatever item CreateItem made; the temporary itself is
  // not kept.
  item->Assign(TQvDBError(level, error_code, std::move(message), std::move(obj_name), kind,
                          cmd_offset, row_index));
  return Append(std::move(item));
}

TQvDBError& EQvDBEngineException::Append(std::unique_ptr<TQvDBError> item) {
  FItems.push_back(std::move(item));
  // The returned reference stays valid while the item is in the list. The item lives on the heap,
  // and growing the vector moves only pointers.
  return *FItems.back();
}

std::unique_ptr<TQvDBError> EQvDBEngineException::Remove(const TQvDBError& item) {
  // Items are matched by address, not by value, so an equal item from another exception is not
  // found and null is returned.
  auto it =
      std::find_if(FItems.begin(), FItems.end(), [&](const auto& p) { return p.get() == &item; });
  if (it == FItems.end()) {
    return nullptr;
  }
  std::unique_ptr<TQvDBError> removed = std::move(*it);
  FItems.erase(it);
  return removed;
}

void EQvDBEngineException::Clear() {
  FItems.clear();
}

void EQvDBEngineException::Merge(const EQvDBEngineException& value, std::int32_t index) {
  // Copies first, so that merging an exception into itself sees its items as they were.
  std::vector<std::unique_ptr<TQvDBError>> copies;
  copies.reserve(value.FItems.size());
  for (const auto& item : value.FItems) {
    std::unique_ptr<TQvDBError> copy = CreateItem();
    copy->Assign(*item);
    copies.push_back(std::move(copy));
  }
  // An index outside 0 to count appends. With 3 items, an index of 5 or -1 puts the copies after
  // the third item, while 0 puts them first.
  std::size_t at =
      index >= 0 && index <= ErrorCount() ? static_cast<std::size_t>(index) : FItems.size();
  FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(at),
                std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
}

TQvDBError& EQvDBEngineException::GetErrors(std::int32_t index) const {
  if (index < 0 || index >= ErrorCount()) {
    throw Exception(Format("List index out of bounds (%d)", {index}));
  }
  return *FItems[static_cast<std::size_t>(index)];
}

std::int32_t EQvDBEngineException::ErrorCode() const {
  // This returns the first nonzero code in list order. For example, codes 0, 42, 7 give 42, and an
  // empty list gives 0.
  for (const auto& item : FItems) {
    if (item->ErrorCode() != 0) {
      return item->ErrorCode();
    }
  }
  return 0;
}

TQvCommandExceptionKind EQvDBEngineException::Kind() const {
  // This returns the first kind other than ekOther. An empty list, or one where every item is
  // ekOther, gives ekOther.
  for (const auto& item : FItems) {
    if (item->Kind() != TQvCommandExceptionKind::ekOther) {
      return item->Kind();
    }
  }
  return TQvCommandExceptionKind::ekOther;
}

void EQvDBEngineException::CopyTo(EQvException& target) const {
  EQvException::CopyTo(target);
  // A plain EQvException target gets only the base fields. An engine target also has its items,
  // params and SQL replaced by copies.
  if (auto* engine = dynamic_cast<EQvDBEngineException*>(&target)) {
    engine->CopyFieldsFrom(*this);
  }
}

std::unique_ptr<EQvException> EQvDBEngineException::Duplicate() const {
  // Using the copy constructor keeps the duplicate's dynamic type, and its items are deep copies.
  return std::make_unique<EQvDBEngineException>(*this);
}

}  // namespace qv
