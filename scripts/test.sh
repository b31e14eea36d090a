#!/usr/bin/env bash
# Quelva's whole check, as CI runs it (.ci/run calls this):
#   1. installs what is missing (scripts/setup.sh);
#   2. builds, at the same time, natively (RelWithDebInfo, with benchmarks),
#      with ASan+UBSan, and for Windows (mingw-w64);
#   3. runs each build's tests with ctest, the Windows ones under wine;
#   4. runs every fuzz program in fuzz/ for a short while (scripts/fuzz.sh).
# Every step runs even when an earlier one failed; the script exits non-zero
# if any did. Build folders live in the repository (build, build-asan,
# build-win, build-fuzz; QUELVA_BUILD_PREFIX replaces "build") and are
# reused, so a second run only rebuilds what changed.
#
# Tests find the shared archive corpus through QUELVA_CORPUS, which this
# script points at ../shared/corpus beside the repository when it exists.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
prefix=${QUELVA_BUILD_PREFIX:-build}
jobs=$(nproc)
# A unit test is done in seconds; a hung one must not eat the CI budget.
ctest_opts=(-j "$jobs" --output-on-failure --no-tests=error --timeout 180)

if [[ -z ${QUELVA_CORPUS:-} && -d $root/../shared/corpus ]]; then
  export QUELVA_CORPUS=$(cd "$root/../shared/corpus" && pwd)
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

declare -a summary=() failed=() ctest_logs=()
start_all=$SECONDS

banner() { printf '\n==== %s ====\n' "$*"; }

configure() { # BUILD_DIR CMAKE_ARGS...
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log"
    return 1
  }
}

# The three builds run at the same time (the long compiles of one overlap
# the short ones of the others), each keeping going past errors so one run
# shows every broken file. Together they ask for about twice the cores, so
# the machine stays busy while one build waits on a long compile or a link.
build_jobs=$(((jobs * 3 + 3) / 4))
build() { # BUILD_DIR CMAKE_ARGS...
  local dir=$1
  configure "$@" && ninja -C "$dir" -j "$build_jobs" -k 0 --quiet
}

native_dir=$root/$prefix
asan_dir=$root/$prefix-asan
win_dir=$root/$prefix-win
bench=OFF
[[ -f $root/bench/CMakeLists.txt ]] && bench=ON
build_native() { build "$native_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELVA_TESTS=ON -DQUELVA_BENCH=$bench; }
# -O1 keeps ASan's reports exact and compiles much faster than -O2; no NDEBUG,
# so assertions are checked too.
build_sanitize() {
  build "$asan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELVA_TESTS=ON -DQUELVA_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g"
}
build_windows() {
  build "$win_dir" --toolchain "$root/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELVA_TESTS=ON
}

# Runs the three builds in parallel, then replays their output in order.
build_all() {
  local name t0=$SECONDS
  declare -A pids=() dirs=([native]=$native_dir [sanitize]=$asan_dir [windows]=$win_dir)
  for name in native sanitize windows; do
    mkdir -p "${dirs[$name]}"
    "build_$name" >"${dirs[$name]}/build.log" 2>&1 &
    pids[$name]=$!
  done
  echo "building native, sanitize and windows at once (logs: <build dir>/build.log)"
  for name in native sanitize windows; do
    local rc=0
    wait "${pids[$name]}" || rc=$?
    banner "build $name (done after $((SECONDS - t0))s)"
    cat "${dirs[$name]}/build.log"
    record "build-$name" "$rc" "$((SECONDS - t0))"
  done
}

record() { # NAME RC SECONDS
  if (($2 == 0)); then
    summary+=("$(printf '%-16s ok      %4ds' "$1" "$3")")
  else
    summary+=("$(printf '%-16s FAILED  %4ds' "$1" "$3")")
    failed+=("$1")
  fi
}

# step NAME COMMAND...: runs a step, times it and records the outcome.
step() {
  local name=$1 t0=$SECONDS rc=0
  shift
  banner "$name"
  "$@" || rc=$?
  record "$name" "$rc" "$((SECONDS - t0))"
}

# Runs whatever tests were built, also after a failed build: a test program
# that did not build shows up as one failing test.
run_ctest() { # BUILD_DIR
  local dir=$1
  [[ -f $dir/CTestTestfile.cmake ]] || { echo "no build in $dir"; return 1; }
  ctest_logs+=("$dir")
  ctest --test-dir "$dir" "${ctest_opts[@]}" 2>&1 | tee "$dir/ctest.log"
  return "${PIPESTATUS[0]}"
}

test_windows() {
  local rc=0
  run_ctest "$win_dir" || rc=$?
  "$root/scripts/wine-run.sh" "$win_dir/wine" --stop
  return "$rc"
}

step setup "$root/scripts/setup.sh"
if [[ ${failed[*]-} == *setup* ]]; then
  echo "test.sh: setting up the dependencies failed" >&2
  exit 1
fi
build_all
step test-native run_ctest "$native_dir"
step test-sanitize run_ctest "$asan_dir"
step test-windows test_windows
step fuzz "$root/scripts/fuzz.sh" "$root/$prefix-fuzz"

banner "summary ($((SECONDS - start_all))s in all${QUELVA_CORPUS:+, corpus $QUELVA_CORPUS})"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  printf 'test.sh: FAILED: %s\n' "${failed[*]}"
else
  printf 'test.sh: all steps passed\n'
fi
# Each test run's closing lines as ctest printed them, the native run last.
for ((i = ${#ctest_logs[@]} - 1; i >= 0; i--)); do
  dir=${ctest_logs[i]}
  [[ -f $dir/ctest.log ]] || continue
  printf '\n%s:\n' "${dir#"$root"/}"
  grep -E '^[0-9]+% tests passed|^Total Test time|^The following tests|^[[:space:]]+[0-9]+ - ' "$dir/ctest.log"
done
((${#failed[@]} == 0))
