#!/usr/bin/env bash
# The setup wizard under wine and Xvfb, driven through window messages by a
# helper program, with a screenshot of every page (WORK_DIR/*.png). The
# cross build registers it with ctest; it needs the wine prefix to itself
# (the test runs serially) because the wine server must see the display.
#   wine-wizard-check.sh WINE_PREFIX WIZARD_SETUP_EXE DRIVER_EXE HOLD_OPEN_EXE WORK_DIR
#
#   1. Ready at 96 dpi: the client size and the places of the all-users box
#      and the Install button; the all-users box swaps the default folder
#      while the folder is untouched, and only then; a relative folder shows
#      its box and the page stays; Browse appends the program's folder name
#      unless the chosen folder ends with it; the licence link writes the licence with
#      CR LF line ends; Esc exits 1
#   2. Installing, then Failed (a packed file held open): closing and Cancel
#      do nothing meanwhile; the error on the page, Close, exit code 1
#   3. Enter in the folder box installs; Done; Finish starts the launch
#      entry (its folder has a blank) and exits 0
#   4. closing the window on Done exits 1 and starts nothing
#   5. an all-users install from the wizard runs in the elevated copy (the
#      bar moves without positions meanwhile)
#   6. Ready at 144 dpi: everything times 1.5
#   7. the uninstaller's question: No keeps everything; with
#      /SUPPRESSMSGBOXES it still asks, and Yes removes the installation
#   8. silent installs: /UPDATE=1 (in any case) starts the update entry, no
#      switch starts nothing, the launch entry never; an all-users one runs
#      in the elevated copy and the waiting setup starts the entry
# The first failure ends the check with a non-zero exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=$(realpath -m "${1:?usage: wine-wizard-check.sh WINE_PREFIX SETUP DRIVER HOLD_OPEN WORK_DIR}")
setup=${2:?missing SETUP}
driver=${3:?missing DRIVER}
hold=${4:?missing HOLD_OPEN}
work=$(realpath -m "${5:?missing WORK_DIR}")

fail() {
  echo "wine-wizard-check: FAILED: $*" >&2
  exit 1
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }
trap 'fail "the command at line $LINENO failed"' ERR

rm -rf "$work"
mkdir -p "$work"
# The prefix is made (or found ready) the usual way first.
"$root/scripts/wine-run.sh" "$prefix" cmd /c exit 0 >/dev/null 2>&1 || true

# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
# A server started for display-less tests would not show windows.
timeout 30 "$WINESERVER" -k 2>/dev/null || true

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  timeout 30 "$WINESERVER" -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for ((i = 0; i < 100; i++)); do
  [[ -s $work/display ]] && break
  sleep 0.1
done
[[ -s $work/display ]] || fail "Xvfb did not start"
export DISPLAY=:$(tr -d '\n' <"$work/display")

w() { timeout 120 "$WINE" "$@"; }
# The driver once more when it ended in failure without a word: on a loaded
# machine a wine process now and then fails to start or to find the window.
# A failed command has done nothing, so the retry is safe; what it says
# on stderr goes to driver.log.
drv() {
  local out rc
  for _ in 1 2 3; do
    rc=0
    out=$(timeout 90 "$WINE" "$driver" "$@" 2>>"$work/driver.log") || rc=$?
    ((rc != 0)) && [[ -z $out ]] || break
    echo "drv $*: exit $rc, retried" >>"$work/driver.log"
  done
  printf '%s' "${out//$'\r'/}"
  return "$rc"
}
expect() { # WHAT GOT WANT
  [[ $2 == "$3" ]] || fail "$1: got [$2], want [$3]"
}
shot() { import -display "$DISPLAY" -window root "$work/$1.png" || fail "no screenshot $1"; }
setup_start() { # ARGS...: the setup in the background; setup_end waits for it
  rm -f "$work/setup.rc"
  (
    rc=0
    timeout 300 "$WINE" "$setup" "$@" >/dev/null 2>&1 || rc=$?
    echo "$rc" >"$work/setup.rc"
  ) &
  setup_job=$!
  drv find || fail "no wizard window"
}
setup_end() { # sets setup_rc (not in a subshell: it waits for a job of this shell)
  wait "$setup_job" || true
  setup_rc=$(cat "$work/setup.rc")
}
dpi() { w reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1; }

inst="$work/my apps/Wizard Check"
winst=$(winpath "$inst")
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\{7A0B3C52-5E21-4D8F-9C44-2F6B1D0E9A31}_is1'
# What earlier runs left (an install whose uninstall was cut short) must not count.
w reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
w reg delete "${uninstall_key/HKCU/HKLM}" /f >/dev/null 2>&1 || true
temp_unix=$(w cmd /c echo %TEMP% | tr -d '\r')
temp_unix=$(w winepath -u "$temp_unix" | tr -d '\r')
license="$temp_unix/Wizard Check license.txt"
rm -f "$license"
find "$temp_unix" -maxdepth 1 -name 'kelto-uninstall-*.exe' -delete
dpi 96

echo "1. Ready"
setup_start /CURRENTUSER
expect "title" "$(drv title)" "Wizard Check Setup"
expect "title label" "$(drv text 0)" "Wizard Check"
expect "version label" "$(drv status Version)" $'Version 0.9  \xc2\xb7  Dravik'
expect "client area" "$(drv client)" "480 298"
expect "all-users box" "$(drv rect 12)" "24 212 432 24"
expect "Install button" "$(drv rect 1)" "256 248 96 30"
expect "licence link" "$(drv rect 14)" "24 254 230 20"
user_dir=$(drv text 10)
[[ $user_dir == *'\Programs\Wizard Check' ]] || fail "per-user default folder [$user_dir]"
expect "task box" "$(drv checked 100)" 1
expect "unchecked task box" "$(drv checked 101)" 0
expect "all-users box" "$(drv checked 12)" 0
shot ready-96
drv click 12
machine_dir=$(drv text 10)
[[ $machine_dir == *'\Program Files\Wizard Check' ]] || fail "all-users default folder [$machine_dir]"
drv click 12
expect "folder after two clicks" "$(drv text 10)" "$user_dir"
drv settext 10 'D:\Mine'
drv click 12
expect "a typed folder" "$(drv text 10)" 'D:\Mine'
drv click 12
drv settext 10 'relative\dir'
drv enter-on 10
expect "the box for a relative folder" "$(drv box)" "Choose the folder to install to."
expect "still on Ready" "$(drv visible 10)" 1
expect "no install began" "$(drv visible 2)" 1
# Browse: the program's folder name is appended unless the chosen folder
# ends with it already.
mkdir -p "$work/pick/Tools/Wizard Check"
drv settext 10 'relative\dir'
for chosen in "$work/pick/Tools" "$work/pick/Tools/Wizard Check"; do
  drv post-click 11
  drv pick-folder "$(winpath "$chosen")" || fail "no folder dialog"
  drv wait-text 10 "$(winpath "$work/pick/Tools")\Wizard Check" ||
    fail "Browse gave [$(drv text 10)] for $chosen"
  drv settext 10 'relative\dir'
done
drv linkclick "$(winpath "$license")" >/dev/null || fail "the licence link wrote no file"
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); sys.exit(d != b"First line\r\nSecond line\r\nThird line\r\n")' \
  "$license" || fail "the licence file: $(od -c "$license" | head -3)"
w taskkill /f /im notepad.exe >/dev/null 2>&1 || true
drv esc
setup_end
expect "exit code after Esc on Ready" "$setup_rc" 1
[[ ! -e $inst ]] || fail "closing Ready installed something"

echo "2. Installing and Failed"
mkdir -p "$inst"
rm -f "$inst/tool.exe.held" "$inst/tool.exe.release"
w "$hold" "$winst\\tool.exe" >/dev/null 2>&1 &
holder=$!
for ((i = 0; i < 300; i++)); do
  [[ -e $inst/tool.exe.held ]] && break
  sleep 0.1
done
[[ -e $inst/tool.exe.held ]] || fail "the holder never held tool.exe"
setup_start /CURRENTUSER "/DIR=$winst"
drv enter-on 10
expect "Installing status" "$(drv status Installing)" "Installing Wizard Check..."
expect "progress shown" "$(drv visible 2)" 1
shot installing
# While installing (the held file keeps it there for about 5 s), closing
# and Cancel do nothing: the window stays for the result.
left=$(drv leave-while-installing) || fail "closing while installing ended the wizard ($left)"
[[ $left == stayed ]] || echo "  (the install ended before closing could be tried: $left)"
failed=$(drv status "Couldn't install")
[[ $failed == "Couldn't install Wizard Check."*"$winst\\tool.exe: "* ]] || fail "Failed page: [$failed]"
shot failed
expect "button on Failed" "$(drv text 1)" Close
drv enter
setup_end
expect "exit code after Close" "$setup_rc" 1
touch "$inst/tool.exe.release"
wait "$holder" || true
rm -f "$inst"/tool.exe.*

echo "3. Done and Finish"
setup_start /CURRENTUSER "/DIR=$winst\\"
drv enter-on 10
expect "Done status" "$(drv status "Wizard Check is")" "Wizard Check is installed."
expect "Launch box shown" "$(drv visible 13)" 1
expect "Launch box checked" "$(drv checked 13)" 1
expect "button on Done" "$(drv text 1)" Finish
expect "progress with positions" "$(drv marquee)" 0
shot done
drv enter
setup_end
expect "exit code after Finish" "$setup_rc" 0
for ((i = 0; i < 300; i++)); do
  [[ -e $inst/launched.held ]] && break
  sleep 0.1
done
[[ -e $inst/launched.held ]] || fail "Finish did not start the launch entry"
touch "$inst/launched.release"
[[ -e $inst/extra.txt && -e $inst/unins000.exe ]] || fail "the installed files"
expect "InstallLocation" "$(w reg query "$uninstall_key" /v InstallLocation | tr -d '\r' | awk -F'    ' '/InstallLocation/ {print $4}')" "$winst"

echo "4. closing Done"
for ((i = 0; i < 300; i++)); do
  [[ -e $inst/launched.done ]] && break
  sleep 0.1
done
rm -f "$inst"/launched*
setup_start /CURRENTUSER "/DIR=$winst"
drv enter-on 10
drv status "Wizard Check is" >/dev/null || fail "the second install did not finish"
drv close
setup_end
expect "exit code after closing Done" "$setup_rc" 1
# The launch would have begun before the setup ended; give the started
# program the time it needs to say so (bounded), and find nothing.
for ((i = 0; i < 30; i++)); do
  [[ -e $inst/launched.held ]] && fail "closing Done started the launch entry"
  sleep 0.1
done

echo "5. an all-users install from the wizard, through the elevated copy"
# Wine grants rights to all; this makes the wizard take the elevated path.
export QUELVA_SETUP_ASSUME_UNELEVATED=1
inst2="$work/all users/Wizard Check"
setup_start /CURRENTUSER
unset QUELVA_SETUP_ASSUME_UNELEVATED
drv click 12
expect "all-users box" "$(drv checked 12)" 1
drv settext 10 "$(winpath "$inst2")"
drv enter-on 10
expect "Done status (all users)" "$(drv status "Wizard Check is")" "Wizard Check is installed."
expect "a moving bar while the elevated copy ran" "$(drv marquee)" 1
drv close
setup_end
expect "exit code after closing Done" "$setup_rc" 1
machine_key=${uninstall_key/HKCU/HKLM}
expect "all-users InstallLocation" "$(w reg query "$machine_key" /v InstallLocation | tr -d '\r' |
  awk -F'    ' '/InstallLocation/ {print $4}')" "$(winpath "$inst2")"
python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1], encoding="utf-8"))["machine"] is not True)' \
  "$inst2/unins000.dat" || fail "the all-users log does not say machine"
w "$inst2/unins000.exe" /VERYSILENT >/dev/null 2>&1 || fail "the all-users uninstall did not start"
for ((i = 0; i < 600; i++)); do
  [[ ! -e $inst2 ]] && break
  sleep 0.1
done
[[ ! -e $inst2 ]] || fail "the all-users uninstall left $inst2"

echo "6. Ready at 144 dpi"
dpi 144
setup_start /CURRENTUSER
expect "client area at 144 dpi" "$(drv client)" "720 447"
expect "all-users box at 144 dpi" "$(drv rect 12)" "36 318 648 36"
expect "Install button at 144 dpi" "$(drv rect 1)" "384 372 144 45"
shot ready-144
drv close
setup_end
expect "exit code after closing" "$setup_rc" 1
dpi 96

echo "7. the uninstaller's question"
( rc=0; w "$inst/unins000.exe" >/dev/null 2>&1 || rc=$?; echo "$rc" >"$work/unins.rc" ) &
job=$!
expect "question" "$(drv box 7)" "Remove Wizard Check from this PC?"  # 7: No
wait "$job" || true
expect "exit code after No" "$(cat "$work/unins.rc")" 0
[[ -e $inst/tool.exe && -e $inst/unins000.dat ]] || fail "No removed something"
( rc=0; w "$inst/unins000.exe" /SUPPRESSMSGBOXES >/dev/null 2>&1 || rc=$?; echo "$rc" >"$work/unins.rc" ) &
job=$!
expect "question with /SUPPRESSMSGBOXES" "$(drv box 6)" "Remove Wizard Check from this PC?"  # 6: Yes
wait "$job" || true
expect "exit code after Yes" "$(cat "$work/unins.rc")" 0
for ((i = 0; i < 600; i++)); do
  [[ ! -e $inst/tool.exe && ! -e $inst ]] && break
  sleep 0.1
done
[[ ! -e $inst ]] || fail "the uninstall left $(ls -A "$inst" | tr '\n' ' ')"
# The temporary copy deletes itself a few seconds after it ended.
for ((i = 0; i < 300; i++)); do
  find "$temp_unix" -maxdepth 1 -name 'kelto-uninstall-*.exe' | grep -q . || break
  sleep 0.1
done
! find "$temp_unix" -maxdepth 1 -name 'kelto-uninstall-*.exe' | grep -q . || fail "the uninstaller's copy is still there"

echo "8. silent installs start the /UPDATE=1 entry, never the launch entry"
# no_start FILE: the program a run entry would have started says nothing
# for three seconds (it writes FILE within a second when it runs).
no_start() {
  for ((i = 0; i < 30; i++)); do
    [[ -e $1 ]] && return 1
    sleep 0.1
  done
}
started() { # FILE: the started program said so (bounded); lets it go
  for ((i = 0; i < 300; i++)); do
    [[ -e $1.held ]] && break
    sleep 0.1
  done
  [[ -e $1.held ]] || return 1
  touch "$1.release"
}
inst3="$work/silent/Wizard Check"
winst3=$(winpath "$inst3")
w "$setup" /VERYSILENT /CURRENTUSER "/DIR=$winst3" >/dev/null 2>&1 || fail "the silent install failed"
no_start "$inst3/updated.held" || fail "an install without /UPDATE=1 started the update entry"
[[ ! -e $inst3/launched.held ]] || fail "a silent install started the launch entry"
w "$setup" /VERYSILENT /CURRENTUSER "/DIR=$winst3" /update=1 >/dev/null 2>&1 || fail "the update install failed"
started "$inst3/updated" || fail "/update=1 did not start the update entry"
[[ ! -e $inst3/launched.held ]] || fail "a silent install started the launch entry"
# All users through the elevated copy: the waiting setup starts the entry.
inst4="$work/silent all/Wizard Check"
QUELVA_SETUP_ASSUME_UNELEVATED=1 w "$setup" /VERYSILENT /ALLUSERS "/DIR=$(winpath "$inst4")" /UPDATE=1 \
  >/dev/null 2>&1 || fail "the all-users update install failed"
started "$inst4/updated" || fail "the all-users update install did not start the update entry"
expect "all-users InstallLocation" "$(w reg query "$machine_key" /v InstallLocation | tr -d '\r' |
  awk -F'    ' '/InstallLocation/ {print $4}')" "$(winpath "$inst4")"
for d in "$inst3" "$inst4"; do
  for ((i = 0; i < 300; i++)); do
    [[ -e $d/updated.done ]] && break
    sleep 0.1
  done
  rm -f "$d"/updated "$d"/updated.*  # the started program's own files
  w "$d/unins000.exe" /VERYSILENT >/dev/null 2>&1 || fail "the uninstall of $d did not start"
done
for d in "$inst3" "$inst4"; do
  for ((i = 0; i < 600; i++)); do
    [[ ! -e $d ]] && break
    sleep 0.1
  done
  [[ ! -e $d ]] || fail "the uninstall of $d did not finish"
done

echo "wine-wizard-check: wizard pages and the uninstaller's question passed (screenshots in $work)"
