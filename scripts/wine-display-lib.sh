# Sourced by the scripts that show Quelva-GUI's windows on a virtual display
# (wine-gui-dialogs.sh, wine-gui-progress.sh), after they set $prefix: the
# wine environment of that prefix, the wine programs, and two helpers.
#   winpath PATH     the Windows form of a Linux path (Z:\...)
#   run PROGRAM ...  runs a Windows program under wine, at most 120 s
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d" WINEARCH=win64
WINE=/usr/lib/wine/wine64
[[ -x $WINE ]] || WINE=$(command -v wine64 || command -v wine)
WINESERVER=/usr/lib/wine/wineserver64
[[ -x $WINESERVER ]] || WINESERVER=$(command -v wineserver)

winpath() { printf 'Z:%s' "${1//\//\\}"; }
run() { timeout --kill-after=10 120 "$WINE" "$@"; }
