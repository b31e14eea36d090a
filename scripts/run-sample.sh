#!/usr/bin/env bash
# The first thing to run: installs what is missing, builds Quelva, and
# extracts the small sample archive kept in the repository
# (samples/sample.zip) into a scratch folder, then lists what came out.
#   scripts/run-sample.sh [OUTPUT_DIR]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/${QUELVA_BUILD_PREFIX:-build}
archive=$root/samples/sample.zip

"$root/scripts/setup.sh"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
echo "run-sample: building in $build (a few minutes the first time)..."
ninja -C "$build" -j "$(nproc)" --quiet

program=$build/cli/Quelva
if [[ ! -x $program ]]; then
  echo "run-sample: $program was not built; the console program is not in the tree yet." >&2
  echo "run-sample: the sample archive holds:" >&2
  unzip -l "$archive" >&2
  exit 0
fi

if [[ -n ${1:-} ]]; then
  out=$1
else
  out=$(mktemp -d "${TMPDIR:-/tmp}/quelva-sample.XXXXXX")
fi
echo "\$ Quelva x samples/sample.zip -o $out"
"$program" x "$archive" -o "$out"
echo
echo "Extracted into $out:"
(cd "$out" && find . -mindepth 1 -printf '%M %8s  %TY-%Tm-%Td %TH:%TM  %P\n' | sort -k5)
