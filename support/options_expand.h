#pragma once
// Expansion of "$(NAME)" variables in file and folder names.
//
//   ExpandVariables("$(TEMP)/bak$(NEXT).fds")  // "/tmp/bak8.fds" when bak1.fds, bak7.fds exist
//
// Each "$(" NAME ")" is replaced by the value of the upper-cased NAME, looked up in order:
//   1. the caller's `values` (name=value pairs, names compared case-insensitively);
//   2. the process-wide cache of earlier environment and key store lookups;
//   3. the built-in names: RAND (a random integer 0..2147483646), NEXT ("*", next-number mode),
//      RUN, APP, CFG (the executable's folder), SYSCFG (/etc), DOC (the documents folder),
//      TEMP (the temporary folder), all folders without a trailing '/';
//   4. the environment variable NAME, and when that is empty the value NAME under the key
//      "\Software\Quorvane" of the user key store (platform/rtl/key_store.h); "" when absent.
//      The value found in step 4 is cached, empty or not, so later expansions of NAME read
//      neither the environment nor the key store again.
// The scan resumes at the start of each inserted value, so a value holding "$(...)" is expanded
// in turn. A reference that would expand inside its own value (directly or through a cycle of
// names) is left in the text as it is, and expansion stops growing the text beyond
// kMaxExpandedLength, so no input makes it loop or grow without end.
//
// Next-number mode (NEXT was used): after all replacements, the first "*" of the file-name part
// is replaced by one more than the largest number found at its position in the names of the
// files that match the result as a wildcard pattern ("*" any run, "?" one character); 1 when no
// file matches.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// A caller-supplied variable.
struct NameValue {
  std::string name;
  std::string value;
};

inline constexpr std::size_t kMaxExpandedLength = 1u << 16;

// The key store key whose values the expansion reads.
inline constexpr std::string_view kVariablesKeyPath = "\\Software\\Quorvane";

std::string ExpandVariables(std::string_view text, std::span<const NameValue> values = {});

// Forgets the cached environment and key store values (tests, or after changing either).
void ClearVariableCache();

}  // namespace qv
