#!/usr/bin/env bash
# Quelva-GUI's update panel under wine on a virtual display, through a
# driver that hosts it in a window of its own and points the updater (its
# WinHTTP client included) at a release site on the loopback address:
#   wine-update-panel.sh WINE_PREFIX DRIVER_EXE WORK_DIR
# For each case the driver presses "Check for updates" twice and reports
# what the panel shows once the check has ended; screenshots
# update-<case>.png in WORK_DIR.
#   available  "Quelva 1.6.0 is available." with Update, What's new, Close
#   failed     "Update failed: the update is missing from the release" in
#              the error colour, with Try again and Close
#   uptodate   "You have the latest version (1.5.4)." with Close
#   download   Update pressed twice: one download, which does not match
#              its digest
#   silent     the silent check at start, against the site of "failed":
#              the panel stays hidden
#   browse     the program's browse window: its silent check at start
#              offers the release in the panel across its Empty page
#   devbuild,  copies that never update: Updates gives the note, the panel
#   store      stays hidden and no request is made
# Each report also says whether the strip is laid out as it should be
# (buttons from the right edge, 8 px apart; the text from 16 px).
# available-dark and failed-dark are the same in the dark palette.
# Every case asks for the latest release once: the second press does
# nothing while the first check runs.
set -euo pipefail
if [[ -z ${QUELVA_UPDATE_PANEL_DISPLAY:-} ]]; then
  if ! command -v xvfb-run >/dev/null || ! command -v import >/dev/null; then
    echo "wine-update-panel: no xvfb-run or import; skipped"
    exit 0
  fi
  exec env QUELVA_UPDATE_PANEL_DISPLAY=1 xvfb-run -a -s '-screen 0 1024x768x24' bash "$0" "$@"
fi
prefix=$(realpath -m "${1:?usage: wine-update-panel.sh WINE_PREFIX DRIVER_EXE WORK_DIR}")
driver=$(realpath "${2:?missing DRIVER_EXE}")
work=$(realpath -m "${3:?missing WORK_DIR}")
source "$(dirname "${BASH_SOURCE[0]}")/wine-display-lib.sh"

check_name=wine-update-panel
ready_prefix
rm -rf "$work"
mkdir -p "$work"

# panel CASE EXPECTED_REPORT (CASE is the driver's mode, or MODE-dark for
# the same in the dark palette)
panel() {
  local name=$1 want=$2 report=$work/$1.txt pid rc=0 theme=light
  [[ $name == *-dark ]] && theme=dark
  QUELVA_THEME=$theme run "$driver" "${name%-dark}" "$(winpath "$report")" &
  pid=$!
  for _ in $(seq 600); do
    [[ -f $report ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -f $report ]] || fail "$name: the panel never showed the outcome"
  sleep 1  # let the window finish painting before the picture
  import -window root "$work/update-$name.png"
  touch "$report.close"
  wait "$pid" || rc=$?
  ((rc == 0)) || fail "$name: the driver exited with $rc"
  [[ $(cat "$report") == "$want" ]] || fail "$name: the panel showed [$(cat "$report")], expected [$want]"
  echo "wine-update-panel: $name ok"
}

h=44  # the strip's height at 96 DPI
panel available "text=Quelva 1.6.0 is available.
style=0
buttons=221,222,224
height=$h
latest=1
layout=ok"
panel available-dark "text=Quelva 1.6.0 is available.
style=0
buttons=221,222,224
height=$h
latest=1
layout=ok"
panel failed-dark "text=Update failed: the update is missing from the release
style=2
buttons=223,224
height=$h
latest=1
layout=ok"
panel failed "text=Update failed: the update is missing from the release
style=2
buttons=223,224
height=$h
latest=1
layout=ok"
panel uptodate "text=You have the latest version (1.5.4).
style=0
buttons=224
height=$h
latest=1
layout=ok"
panel download "text=Update failed: the download doesn't match the release's checksum
style=2
buttons=223,224
height=$h
latest=1
layout=ok
downloads=1"
panel browse "text=Quelva 1.6.0 is available.
buttons=221,222,224"
# A panel that stays hidden: NAME LATEST [NOTE] (the note the About page shows instead).
hidden_panel() {
  panel "$1" "${3:+note=$3
}text=
style=0
buttons=
height=0
latest=$2
layout=hidden"
}
hidden_panel silent 1
hidden_panel devbuild 0 "This copy of Quelva doesn't update itself (a development build)."
hidden_panel store 0 "The Microsoft Store keeps Quelva up to date."
timeout 30 "$WINESERVER" -k 2>/dev/null || true
echo "wine-update-panel: all checks passed"
