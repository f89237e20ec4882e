#pragma once
// Reference-counted interfaces.
//
// An interface is an abstract class derived from IInterface with a static `IID`:
//
//   class IQvStanStorage : public IInterface {
//    public:
//     static constexpr TGUID IID = {0x3E9B315B, 0xF456, 0x4175, {0xA8, 0x64, ...}};
//     virtual void Open(...) = 0;
//   };
//
// QueryInterface answers true and stores an added reference in `out` when the object
// implements `iid`. IntfPtr<T> holds one reference; QueryIntf<T>(obj) asks an object for T.
// An object that implements several interfaces derives from each; its single override of the
// three IInterface members serves all of them.

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/rtl/guid.h"

namespace qv {

class IInterface {
 public:
  static constexpr TGUID IID = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  virtual bool QueryInterface(const TGUID& iid, void** out) = 0;
  virtual std::int32_t AddRef() = 0;
  virtual std::int32_t Release() = 0;

 protected:
  ~IInterface() = default;
};

// An owning reference to an interface: copies add a reference, destruction releases one.
template <class T>
class IntfPtr {
 public:
  IntfPtr() = default;
  IntfPtr(std::nullptr_t) {}
  // Takes a new reference to `p`.
  explicit IntfPtr(T* p) : p_(p) {
    if (p_)
      p_->AddRef();
  }
  IntfPtr(const IntfPtr& o) : IntfPtr(o.p_) {}
  IntfPtr(IntfPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  IntfPtr(const IntfPtr<U>& o) : IntfPtr(static_cast<T*>(o.get())) {}
  ~IntfPtr() { reset(); }

  IntfPtr& operator=(IntfPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Adopts a reference the caller already holds (as QueryInterface hands out).
  static IntfPtr Adopt(T* p) {
    IntfPtr r;
    r.p_ = p;
    return r;
  }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(p_, nullptr); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr))
      p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const IntfPtr& a, const IntfPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const IntfPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// Asks `obj` for interface T; null when it does not implement it.
template <class T, class U>
IntfPtr<T> QueryIntf(U* obj) {
  void* out = nullptr;
  if (obj != nullptr && obj->QueryInterface(T::IID, &out) && out != nullptr) {
    return IntfPtr<T>::Adopt(static_cast<T*>(out));
  }
  return {};
}
template <class T, class U>
IntfPtr<T> QueryIntf(const IntfPtr<U>& obj) {
  return QueryIntf<T>(obj.get());
}

// A heap object whose lifetime its interface references count: it starts at 0 and deletes
// itself when the last reference is released. Derived classes answer their interfaces in
// QueryInterface and call this one's for IInterface.
class TInterfacedObject {
 public:
  TInterfacedObject() = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;
  virtual ~TInterfacedObject() = default;

  std::int32_t RefCount() const { return ref_count_.load(std::memory_order_acquire); }

 protected:
  std::int32_t DoAddRef() { return ref_count_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::int32_t DoRelease() {
    std::int32_t n = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0)
      delete this;
    return n;
  }
  // Changes the count by `delta` and answers the new count; at 0 the object is deleted.
  std::int32_t ChangeRef(std::int32_t delta) {
    std::int32_t n = ref_count_.fetch_add(delta, std::memory_order_acq_rel) + delta;
    if (n == 0 && delta < 0)
      delete this;
    return n;
  }

 private:
  std::atomic<std::int32_t> ref_count_{0};
};

}  // namespace qv
