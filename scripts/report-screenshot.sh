#!/usr/bin/env bash
# Takes a screenshot of a benchmark report page in headless Chromium (Debian's package).
# Usage: scripts/report-screenshot.sh REPORT.html OUT.png
set -euo pipefail
if (($# != 2)); then
  echo "usage: $0 REPORT.html OUT.png" >&2
  exit 2
fi
report=$(realpath "$1")
out=$(realpath -m "$2")
browser=$(command -v chromium || command -v chromium-browser || true)
if [[ -z "$browser" ]]; then
  echo "$0: chromium is not installed (apt-get install chromium)" >&2
  exit 1
fi
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
# The page loads nothing from outside; background networking stays off on a closed network.
"$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$profile" --window-size=1100,900 --screenshot="$out" "file://$report" \
  >/dev/null 2>&1
[[ -s "$out" ]] || { echo "$0: no screenshot was written" >&2; exit 1; }
echo "$out"
