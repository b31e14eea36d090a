#!/usr/bin/env bash
# Inside xvfb-run: starts Quelva-GUI.exe with a bad command line in a wine
# desktop window, waits (up to 60 s) until its error box is on screen, saves
# a screenshot and ends the program. (The exit code after the box is checked
# with the probe, without a display.)
#   wine-gui-shot.sh WINE_PREFIX QUELVA_GUI_EXE OUT.png
set -euo pipefail
prefix=$(realpath -m "$1")
exe=$2
out=$3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
WINE=/usr/lib/wine/wine64
[[ -x $WINE ]] || WINE=$(command -v wine64 || command -v wine)
timeout 120 "$WINE" explorer /desktop=quelva,640x480 "$exe" x &
pid=$!
for _ in $(seq 600); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Quelva"'; then break; fi
  sleep 0.1
done
xwininfo -root -tree | grep -q '"Quelva"' || { kill "$pid" 2>/dev/null; exit 1; }
sleep 1  # let the box finish painting
import -window root "$out"
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
