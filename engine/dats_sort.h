#pragma once
// Sorting row lists: the engine's quicksort (median-of-three pivots, parts of five rows or
// fewer left alone, finished by one insertion sort over the whole list), duplicate checks and
// duplicate removal.
//
//   QvSort(std::span<TQvDatSRow*>(rows), [&](TQvDatSRow* a, TQvDatSRow* b) { return ...; });
//   SortRows(rows, comparator, /*row_id_tie_break=*/true);   // typed, with ICU sort keys
//
// The quicksort recurses into the smaller part and loops on the larger one, so its depth stays
// O(log n) on any input. Comparators return the sign (-1, 0, 1) of their first argument
// against the second.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/engine_fwd.h"
#include "platform/rtl/large_alloc.h"

namespace qv {

class RowComparator;

// Sorts `items` with the three-way comparator `cmp(a, b)`.
template <class T, class Cmp>
void QvSort(std::span<T> items, Cmp&& cmp) {
  const std::int64_t n = static_cast<std::int64_t>(items.size());
  if (n < 2)
    return;
  auto at = [&](std::int64_t i) -> T& { return items[static_cast<std::size_t>(i)]; };
  std::int64_t lo = 0, hi = n - 1;
  // Pending larger parts (explicit stack): each entry's range is at least twice as large as
  // the part processed before it, so the stack stays within 64 entries.
  std::vector<std::pair<std::int64_t, std::int64_t>> pending;
  for (;;) {
    if (hi - lo < 5) {
      if (pending.empty())
        break;
      lo = pending.back().first;
      hi = pending.back().second;
      pending.pop_back();
      continue;
    }
    const std::int64_t mid = (lo + hi) / 2;
    if (cmp(at(lo), at(mid)) > 0)
      std::swap(at(lo), at(mid));
    if (cmp(at(lo), at(hi)) > 0)
      std::swap(at(lo), at(hi));
    if (cmp(at(mid), at(hi)) > 0)
      std::swap(at(mid), at(hi));
    std::swap(at(mid), at(hi - 1));
    T pivot = at(hi - 1);
    std::int64_t i = lo, j = hi - 1;
    for (;;) {
      ++i;
      --j;
      while (i <= hi && cmp(at(i), pivot) < 0)
        ++i;
      while (j >= lo && cmp(at(j), pivot) > 0)
        --j;
      if (j < i)
        break;
      std::swap(at(i), at(j));
    }
    if (i <= hi)
      std::swap(at(hi - 1), at(i));
    // Parts lo..j and i+1..hi: continue with the smaller, keep the larger for later.
    if (j - lo < hi - (i + 1)) {
      pending.emplace_back(i + 1, hi);
      hi = j;
    } else {
      pending.emplace_back(lo, j);
      lo = i + 1;
    }
  }
  for (std::int64_t k = 1; k < n; ++k) {
    T v = at(k);
    std::int64_t m = k - 1;
    while (m >= 0 && cmp(at(m), v) > 0) {
      at(m + 1) = at(m);
      --m;
    }
    at(m + 1) = v;
  }
}

// Sorts `rows` by `cmp` (rows on both sides, the comparator's row version). With
// `row_id_tie_break` equal rows stand in row-id order. String columns compared through a
// collator are compared by ranks: one ICU sort key per distinct value (made on two threads for
// large sorts), the distinct keys sorted and numbered once. Any other leading column is first
// compared through a 64-bit order-preserving prefix taken once per row. Every pair compares as
// under `cmp`, so the result is the one a sort calling `cmp` directly would give.
//
// Heads of a sort's leading column (see SortRows), kept where searches read them at random.
using SortHeads = std::vector<std::uint64_t, LargeAllocator<std::uint64_t>>;

// With `heads`, it also answers the heads of the leading column, one per row in the sorted order:
// 64-bit values whose unsigned order, where two differ, is the leading column's order under
// `cmp` (nulls included); equal heads say nothing. A leading column without such a prefix (a
// tolerance, a partial compare, a type without value order) leaves `heads` empty.
void SortRows(std::span<TQvDatSRow*> rows, const RowComparator& cmp, bool row_id_tie_break,
              SortHeads* heads = nullptr);

// The head (see SortRows) of the key buffer `key_buf` (nullptr: all null) in the first column of
// `cmp`, read from the key side's slot; false when that column has no heads.
bool SortHead(const RowComparator& cmp, const std::byte* key_buf, std::uint64_t& head);

// The index of the first neighbour pair of `rows` that `cmp` finds equal (the second of
// the two), or -1.
std::int32_t FindDuplicate(std::span<TQvDatSRow* const> rows, const RowComparator& cmp);

// Removes from `rows` every row equal to its predecessor under `cmp`, keeping the first of
// each run. Answers the number removed.
std::int32_t RemoveDuplicateRows(std::vector<TQvDatSRow*>& rows, const RowComparator& cmp);

}  // namespace qv
