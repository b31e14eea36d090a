#!/usr/bin/env bash
# Runs a Windows program under wine for the cross build's tests:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# CMake uses it as the cross-compiling emulator, so ctest and test discovery
# both come through here.
#
# The wine prefix lives in the build tree and is made on first use (about
# 10 s), under a lock because ctest starts many tests at once. Every run is
# bounded by QUELVA_WINE_TIMEOUT seconds (default 600), the crash dialog is
# off (with it on, a crashing test can hang or even exit 0), and the wine
# server lingers a little after the last program so that back-to-back runs
# start in a fraction of a second. `wine-run.sh PREFIX --stop` ends that server.
set -euo pipefail

prefix=$(realpath -m "${1:?usage: wine-run.sh PREFIX PROGRAM [ARGS...]}")
shift
# shellcheck source=wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
# No window is needed for console programs; without a display wine stays quiet.
unset DISPLAY WAYLAND_DISPLAY
limit=${QUELVA_WINE_TIMEOUT:-600}

if [[ ${1:-} == --stop ]]; then
  [[ -d $prefix ]] && timeout 30 "$WINESERVER" -k 2>/dev/null || true
  exit 0
fi

# Bump when the set-up below changes, so existing prefixes are made anew.
setup_version=2
ready=$prefix/.quelva-ready
is_ready() { [[ -f $ready && $(cat "$ready") == "$setup_version" ]]; }
if ! is_ready; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if ! is_ready; then
    [[ -d $prefix ]] && timeout 30 "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$prefix"
    timeout 300 "$WINE" wineboot --init >/dev/null 2>&1
    reg() { timeout 60 "$WINE" reg add "$@" /f >/dev/null 2>&1; }
    reg 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0
    # A crashing program must fail. With winedbg as the just-in-time
    # debugger it prints a dump and the program exits 0; with no debugger to
    # start, it ends with its exception code (a page fault exits with 5).
    aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
    reg "$aedebug" /v Debugger /t REG_SZ /d quelva-no-debugger.exe
    reg "$aedebug" /v Auto /t REG_SZ /d 1
    timeout 60 "$WINESERVER" -w
    echo "$setup_version" >"$ready"
  fi
  exec 9>&-
fi

# Keep the server warm between runs, but not forever.
timeout 10 "$WINESERVER" -p30 >/dev/null 2>&1 || true

# At a terminal (a person trying a program), run it directly so its prompts
# show as they come.
if [[ -t 1 ]]; then
  exec timeout --foreground --kill-after=10 "$limit" "$WINE" "$@"
fi

# The first program of a session starts wine's background services, which
# inherit its output and live as long as the server. Were that output ctest's
# pipe, ctest would wait for them; so the program writes to files that are
# copied out when it ends.
out=$(mktemp "${TMPDIR:-/tmp}/quelva-wine.XXXXXX")
trap 'rm -f "$out" "$out.err"' EXIT
run_once() {
  rc=0
  timeout --kill-after=10 "$limit" "$WINE" "$@" >"$out" 2>"$out.err" || rc=$?
}
run_once "$@"
# Under heavy load wine now and then fails to start a program at all: it
# ends at once with an error code and without a byte of output. A test
# program (*_tests.exe, GoogleTest) prints its first line before any test
# runs, so such a run of one is tried once more; a second silent failure is
# reported as it is. Other programs may fail silently on purpose.
if [[ $1 == *_tests.exe ]] && ((rc != 0 && rc != 124 && rc != 137)) && [[ ! -s $out && ! -s $out.err ]]; then
  echo "wine-run: $1 ended with $rc before any output; trying it once more" >&2
  run_once "$@"
fi
cat "$out"
cat "$out.err" >&2
if ((rc == 124 || rc == 137)); then
  echo "wine-run: $1 timed out after ${limit}s" >&2
fi
exit "$rc"
