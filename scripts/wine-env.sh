# shellcheck shell=bash
# Sourced by every script that runs Windows programs under wine, after it
# sets $prefix: the wine environment of that prefix (64-bit, quiet, no menu
# entries, no .NET or HTML engine prompts) and the programs
#   $WINE        the 64-bit loader itself (/usr/bin/wine nags about a
#                missing wine32)
#   $WINESERVER  the wine server of that loader
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d" WINEARCH=win64
WINE=/usr/lib/wine/wine64
[[ -x $WINE ]] || WINE=$(command -v wine64 || command -v wine)
WINESERVER=/usr/lib/wine/wineserver64
[[ -x $WINESERVER ]] || WINESERVER=$(command -v wineserver)
