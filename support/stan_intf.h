#pragma once
// The interfaces through which an error source names itself and may handle its errors.

#include <memory>
#include <string>

#include "platform/rtl/intf.h"

namespace qv {

class EQvException;

// An object with a name inside an owner chain (a dataset on a form, a table in a manager).
class IQvStanObject : public IInterface {
 public:
  static constexpr TGUID IID = {
      0x3E9B315B, 0xF456, 0x4175, {0xA8, 0x64, 0xB2, 0x57, 0x3C, 0x4A, 0x20, 0x01}};

  virtual std::string GetName() = 0;
  // The owner's naming interface, or null at the top.
  virtual IntfPtr<IQvStanObject> GetParent() = 0;

 protected:
  ~IQvStanObject() = default;
};

// An owner's hook for errors raised by the object: it may replace the exception (store
// another one) or suppress it (reset it to null).
class IQvStanErrorHandler : public IInterface {
 public:
  static constexpr TGUID IID = {
      0x3E9B315B, 0xF456, 0x4175, {0xA8, 0x64, 0xB2, 0x57, 0x3C, 0x4A, 0x20, 0x07}};

  virtual void HandleError(IQvStanObject* initiator, std::unique_ptr<EQvException>& exception) = 0;

 protected:
  ~IQvStanErrorHandler() = default;
};

}  // namespace qv
