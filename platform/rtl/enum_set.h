/*
 * Holds a set of enumeration members as the bits of one 64-bit word, where bit i stands for the
 * member with ordinal i. Union, difference and intersection are therefore single bitwise
 * operations, and copies are cheap. The compound operators do the work, and the binary friends
 * call them on a copy of their left operand.
 */
#pragma once
// EnumSet<E>: a set of enumeration members stored as bits (bit = the member's ordinal).
//
//   TQvDataAttributes a{TQvDataAttribute::caAllowNull, TQvDataAttribute::caReadOnly};
//   if (a.Contains(TQvDataAttribute::caReadOnly)) ...
//   a += TQvDataAttribute::caBlobData;  a -= TQvDataAttribute::caSearchable;

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace qv {

template <class E>
class EnumSet {
  static_assert(std::is_enum_v<E>);

 public:
  constexpr EnumSet() = default;
  // A member repeated in the list sets the same bit only once.
  constexpr EnumSet(std::initializer_list<E> items) {
    for (E e : items)
      bits_ |= Bit(e);
  }
  // Takes the raw word as it is. Bits with no matching member stay set, and ForEach still reports
  // them.
  static constexpr EnumSet FromBits(std::uint64_t bits) {
    EnumSet s;
    s.bits_ = bits;
    return s;
  }

  constexpr std::uint64_t Bits() const { return bits_; }
  constexpr bool Contains(E e) const { return (bits_ & Bit(e)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool ContainsAny(EnumSet o) const { return (bits_ & o.bits_) != 0; }
  // An empty o is contained in every set.
  constexpr bool ContainsAll(EnumSet o) const { return (bits_ & o.bits_) == o.bits_; }

  constexpr EnumSet& operator+=(E e) {
    bits_ |= Bit(e);
    return *this;
  }
  constexpr EnumSet& operator-=(E e) {
    bits_ &= ~Bit(e);
    return *this;
  }
  constexpr EnumSet& operator+=(EnumSet o) {
    bits_ |= o.bits_;
    return *this;
  }
  constexpr EnumSet& operator-=(EnumSet o) {
    bits_ &= ~o.bits_;
    return *this;
  }
  constexpr EnumSet& operator*=(EnumSet o) {
    bits_ &= o.bits_;
    return *this;
  }
  friend constexpr EnumSet operator+(EnumSet a, EnumSet b) { return a += b; }
  friend constexpr EnumSet operator+(EnumSet a, E e) { return a += e; }
  friend constexpr EnumSet operator-(EnumSet a, EnumSet b) { return a -= b; }
  friend constexpr EnumSet operator-(EnumSet a, E e) { return a -= e; }
  friend constexpr EnumSet operator*(EnumSet a, EnumSet b) { return a *= b; }
  friend constexpr bool operator==(EnumSet, EnumSet) = default;

  // Calls f(e) for each member, in ordinal order.
  template <class F>
  void ForEach(F&& f) const {
    for (unsigned i = 0; i < 64; ++i) {
      if (bits_ & (std::uint64_t{1} << i))
        f(static_cast<E>(i));
    }
  }

 private:
  // Enumerators must have ordinals from 0 to 63, the bits of the word.
  static constexpr std::uint64_t Bit(E e) { return std::uint64_t{1} << static_cast<unsigned>(e); }
  std::uint64_t bits_ = 0;
};

}  // namespace qv
