#pragma once
// Merging one table into another, or one manager into another: which rows come over (the data
// mode) and how the structure follows the source's (the meta mode).
//
//   dest.Merge(&source, TQvMergeDataMode::dmDataMerge, TQvMergeMetaMode::mmMerge);
//
// Data modes: the Set modes clear the destination first; the Append modes import every source
// row (Data: the rows that are not deleted, accepted; Delta: with their states); the Merge modes
// find each source row by the destination's primary key (in the view "_FD_MERGE") and update
// the row found (Data: its original values; Delta: the versions and the state the source row
// has), importing the rows not found. Meta modes: mmMerge adds missing columns and widens
// differing ones, mmAdd only adds, mmUpdate only widens, mmError raises error 44 on any
// difference, mmAddOrError is mmError for a table with columns and mmAdd otherwise. A structural
// change of a table that has rows rebuilds the table around its rows (they keep their states).

#include "support/options_types.h"

namespace qv {

// The name of the view the Merge modes search in.
inline constexpr const char* kMergeViewName = "_FD_MERGE";

}  // namespace qv
