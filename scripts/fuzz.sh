#!/usr/bin/env bash
# Builds the libFuzzer programs (fuzz/fuzz_*, with clang, ASan and UBSan) and
# runs each for a bounded time, all at once (one core each):
#   scripts/fuzz.sh [BUILD_DIR]        (default: build-fuzz)
# QUELVA_FUZZ_SECONDS sets the time per program (default 20). Inputs found
# along the way are kept in BUILD_DIR/fuzz-corpus/<program>, so later runs
# start where earlier ones stopped; seeds come from fuzz/corpus/<program>/
# and a dictionary from fuzz/<program>.dict when they exist. A crash leaves
# its input in BUILD_DIR/fuzz-crashes/; rerun it with `<program> <file>`.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build-fuzz}")
seconds=${QUELVA_FUZZ_SECONDS:-20}

if ! compgen -G "$root/fuzz/fuzz_*.cpp" >/dev/null && [[ ! -f $root/fuzz/CMakeLists.txt ]]; then
  echo "fuzz: no fuzz programs in fuzz/ yet; nothing to run"
  exit 0
fi

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUELVA_FUZZ=ON -DQUELVA_TESTS=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
# Programs named fuzz_*: ninja knows them as "fuzz_x: phony" when declared in
# fuzz/, or by their file when made at the top level.
mapfile -t programs < <(ninja -C "$build" -t targets all |
  sed -nE 's/^([^ :]*\/)?(fuzz_[A-Za-z0-9_]*): (phony|CXX_EXECUTABLE_LINKER.*)$/\2/p' | sort -u)
if ((${#programs[@]} == 0)); then
  echo "fuzz: fuzz/ declares no fuzz_* programs; nothing to run"
  exit 0
fi
ninja -C "$build" --quiet "${programs[@]}"

mkdir -p "$build/fuzz-crashes" "$build/fuzz-logs"
run_one() {
  local name=$1 exe seeds=() opts=()
  exe=$(find "$build" -type f -executable -name "$name" | head -n1)
  mkdir -p "$build/fuzz-corpus/$name"
  [[ -d $root/fuzz/corpus/$name ]] && seeds=("$root/fuzz/corpus/$name")
  [[ -f $root/fuzz/$name.dict ]] && opts+=("-dict=$root/fuzz/$name.dict")
  # The first corpus folder receives new inputs; the seeds stay untouched.
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -artifact_prefix="$build/fuzz-crashes/$name-" "${opts[@]}" \
    "$build/fuzz-corpus/$name" "${seeds[@]}" >"$build/fuzz-logs/$name.log" 2>&1
}

pids=()
failed=()
for name in "${programs[@]}"; do
  run_one "$name" &
  pids+=("$!:$name")
done
for entry in "${pids[@]}"; do
  name=${entry#*:}
  if wait "${entry%%:*}"; then
    echo "fuzz: $name: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second\(s\)' "$build/fuzz-logs/$name.log" | tail -n1)"
  else
    failed+=("$name")
    echo "fuzz: $name FAILED; the end of its log ($build/fuzz-logs/$name.log):"
    tail -n 40 "$build/fuzz-logs/$name.log"
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: ${#programs[@]} programs, failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#programs[@]} programs ran ${seconds}s each without a finding"
