# Sourced by the scripts that show Quelva-GUI's windows on a virtual display
# (wine-gui-dialogs.sh, wine-gui-progress.sh, wine-gui-browse.sh,
# wine-update-panel.sh), after they set $prefix: the wine environment of that
# prefix and the wine programs (wine-env.sh), and helpers.
#   winpath PATH       the Windows form of a Linux path (Z:\...)
#   run PROGRAM ...    runs a Windows program under wine, at most 120 s
#   ready_prefix       makes the wine prefix on first use (no crash dialog)
#   fail TEXT          "<check_name>: FAILED: TEXT", the script's on_fail if it
#                      has one, the wine server ended, exit 1
#   shot NAME          $shots/NAME.png of the display, once the page has painted
#   start ARGS...      starts $program (default $gui) with QUELVA_THEME=$theme
#                      in the background; its process is $pid
#   finish CODE WHAT   waits for $pid and fails unless it exited with CODE
#   set_dpi N          the display at N DPI for the programs started next
#                      (the setting needs a fresh wine server)
#   reset_dpi          back to the default (96 DPI); a script that changes
#                      the DPI calls it from its on_fail too
# shellcheck source=wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"

winpath() { printf 'Z:%s' "${1//\//\\}"; }
run() { timeout --kill-after=10 120 "$WINE" "$@"; }

ready_prefix() {
  [[ -f $prefix/.quelva-ready ]] && return 0
  rm -rf "$prefix"
  timeout 300 "$WINE" wineboot --init >/dev/null 2>&1
  timeout 60 "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  timeout 60 "$WINESERVER" -w
  touch "$prefix/.quelva-ready"
}
fail() {
  echo "${check_name:-wine-gui}: FAILED: $*" >&2
  if declare -F on_fail >/dev/null; then on_fail; fi
  timeout 30 "$WINESERVER" -k 2>/dev/null || true
  exit 1
}
shot() {
  sleep 0.5
  import -window root "$shots/$1.png"
}
start() {
  QUELVA_THEME=$theme run "${program:-$gui}" "$@" &
  pid=$!
}
set_dpi() {
  "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
  timeout 30 "$WINESERVER" -k 2>/dev/null || true
  timeout 30 "$WINESERVER" -w 2>/dev/null || true
}
reset_dpi() {
  "$WINE" reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1 || true
  timeout 30 "$WINESERVER" -k 2>/dev/null || true
}
finish() {
  local rc=0
  wait "$pid" || rc=$?
  ((rc == $1)) || fail "$2: exit code $rc, not $1"
}
