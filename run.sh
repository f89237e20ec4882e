#!/usr/bin/env bash
# Installs what is missing, builds Release and starts the application. Without a display it
# runs the benchmarks headless instead: it generates the data when missing and runs every
# benchmark five times, interleaved, with an HTML report in the build folder.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"

qvtool="$build/tools/qvtool"
data="$build/tools"
# The data lies beside each program that reads it: qvtool's folder and the window's.
if [[ ! -f "$data/customer.fds" || ! -f "$data/customer.cds" || ! -f "$data/customer.db" ]]; then
  echo "Generating the benchmark data (1,000,000 rows) in $data ..."
  "$qvtool" gen "$data"
fi
for f in customer.fds customer.cds customer.db; do
  if [[ ! -f "$build/app/$f" ]]; then
    ln -f "$data/$f" "$build/app/$f" 2>/dev/null || cp "$data/$f" "$build/app/$f"
  fi
done

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "run.sh: no display; running the benchmarks headless." >&2
  report="$PWD/$build/bench-report.html"
  "$qvtool" bench all --data "$data" --runs 5 --report "$report"
  echo "The report: $report"
  exit 0
fi
exec "$build/app/quorvane" "$@"
