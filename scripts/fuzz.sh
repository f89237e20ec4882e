#!/usr/bin/env bash
# Fuzzing with libFuzzer under ASan/UBSan (clang-14).
#   scripts/fuzz.sh                  lists the targets, one name a line
#   scripts/fuzz.sh TARGET SECONDS   builds the target when needed and runs it for SECONDS;
#                                    exits non-zero on a finding (crash, leak, timeout)
# Targets are fuzz/<name>_fuzz.cpp with their seed corpus in fuzz/corpus/<name>/. New inputs
# go to build/fuzz/corpus/<name>/ (not the repository); findings to build/fuzz/artifacts/<name>/.
# Copy a finding into fuzz/corpus/<name>/ once fixed, so the tests replay it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

targets() {
  for f in "$root"/fuzz/*_fuzz.cpp; do
    basename "$f" _fuzz.cpp
  done
}

if (($# == 0)); then
  targets
  exit 0
fi
if (($# != 2)); then
  echo "usage: scripts/fuzz.sh [TARGET SECONDS]" >&2
  exit 2
fi
target=$1
seconds=$2
if ! grep -qx -- "$target" <<<"$(targets)"; then
  echo "unknown fuzz target \"$target\"; scripts/fuzz.sh lists them" >&2
  exit 2
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "SECONDS must be a whole number" >&2
  exit 2
fi

"$root/scripts/install-deps.sh" fuzz
build="$root/build/fuzz"
if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF -DQV_BUILD_BENCHMARKS=OFF
fi
nice cmake --build "$build" --target "qv_fuzz_$target"

work="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$work" "$artifacts"
exec "$build/fuzz/qv_fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$target"
