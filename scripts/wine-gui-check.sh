#!/usr/bin/env bash
# Quelva-GUI under wine: the program's command lines end to end, which the
# test programs cannot show (under wine they do not start other programs).
# The cross build registers it with ctest.
#   wine-gui-check.sh WINE_PREFIX QUELVA_GUI_EXE PROBE_EXE DRIVER_EXE WORK_DIR PROGRESS_DRIVER_EXE BROWSE_DRIVER_EXE
#
# The probe is the same program with its error box written to a file (so
# texts can be compared), see tests/gui/tools/probe.cpp. Checks:
#   the .exe         needs only system DLLs, ships no debug sections, and
#                    carries its version resource and manifest
#   x -o DIR         extracts a ZIP made here with zip(1), tree as the source
#   x (damaged)      exit 1 and an error naming the damage
#   usage errors     exit 1 and the exact usage text
#   relative -o      resolved against the current folder
#   QUELVA_PASSWORD  an encrypted archive extracts with it
#   --items/--base   an own list file selects entries and is deleted; a list
#                    file elsewhere is refused and kept
#   .old files       a copy of the program deletes "Quelva-GUI.exe.old" beside
#                    it at start, and leaves other ".old" files alone
#   a (one folder)   "src.zip", then "src (2).zip", holding the folder
#   a (burst)        three processes at once for one verb give one archive
#                    with the three files, and every process exits 0
# With xvfb-run present, the dialogs, the progress window and the browse
# window are checked on a virtual display with a wine prefix of their own
# (scripts/wine-gui-dialogs.sh; screenshots in WORK_DIR).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${1:?usage: wine-gui-check.sh WINE_PREFIX QUELVA_GUI_EXE PROBE_EXE DRIVER_EXE WORK_DIR PROGRESS_DRIVER_EXE}
gui=$(realpath "${2:?missing QUELVA_GUI_EXE}")
probe=$(realpath "${3:?missing PROBE_EXE}")
driver=$(realpath "${4:?missing DRIVER_EXE}")
work=$(realpath -m "${5:?missing WORK_DIR}")
pdriver=$(realpath "${6:?missing PROGRESS_DRIVER_EXE}")
bdriver=$(realpath "${7:?missing BROWSE_DRIVER_EXE}")

fail() {
  echo "wine-gui-check: FAILED: $*" >&2
  exit 1
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# expect CODE PROGRAM ARGS...: runs under wine, checks the exit code.
expect() {
  local want=$1 rc=0
  shift
  echo "\$ $(basename "$1") ${*:2}"
  "$root/scripts/wine-run.sh" "$prefix" "$@" || rc=$?
  ((rc == want)) || fail "$(basename "$1") ${*:2} exited with $rc, not $want"
}
errors=$work/errors.txt
export QUELVA_PROBE_ERRORS
QUELVA_PROBE_ERRORS=$(winpath "$errors")
# expect_error TEXT: the probe's one error box since the last check said TEXT.
expect_error() {
  local got
  got=$(cat "$errors" 2>/dev/null || true)
  rm -f "$errors"
  [[ $got == "$1"$'\n--' ]] || fail "error box said [$got], expected [$1]"
}

# The program file itself.
objdump=x86_64-w64-mingw32-objdump
if command -v "$objdump" >/dev/null; then
  system_dlls=' advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll dwmapi.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll powrprof.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll winhttp.dll ws2_32.dll '
  for dll in $("$objdump" -p "$gui" | awk '/DLL Name:/ {print tolower($3)}'); do
    [[ $system_dlls == *" $dll "* ]] || fail "Quelva-GUI.exe needs $dll"
  done
  # Whole outputs first: `producer | grep -q` fails under pipefail when grep
  # stops reading early and the producer dies of SIGPIPE.
  sections=$("$objdump" -h "$gui")
  [[ $sections != *.debug* ]] || fail "Quelva-GUI.exe ships debug sections"
fi
wide_strings=$(strings -el "$gui")
for text in Quelva-GUI.exe Dravik 1.5.4; do
  grep -qx -- "$text" <<<"$wide_strings" || fail "the version resource lacks $text"
done
grep -q 'name="Quelva.GUI"' "$gui" || fail "the manifest is missing"
grep -q '<activeCodePage[^>]*>UTF-8<' "$gui" || fail "the manifest does not ask for UTF-8"

rm -rf "$work"
mkdir -p "$work/src/sub" "$work/rel"
printf 'alpha\n' >"$work/src/a.txt"
head -c 300000 /dev/urandom >"$work/src/sub/b.bin"
printf 'gamma\n' >"$work/src/sub/c.txt"
(cd "$work/src" && zip -q -r ../fixture.zip .)
(cd "$work/src" && zip -q -P 'pa ss' ../secret.zip a.txt)
# Damage the middle of b.bin's data: the CRC check must fail.
cp "$work/fixture.zip" "$work/damaged.zip"
printf 'XXXXXXXXXXXXXXXX' | dd of="$work/damaged.zip" bs=1 seek=150000 conv=notrunc status=none

# x -o DIR: exit 0 and the same tree. (Without a display the real program
# cannot open its window; its runs are checked on a virtual display, in
# wine-gui-progress.sh. The probe runs its jobs without a window.)
expect 0 "$probe" x "$(winpath "$work/fixture.zip")" -o "$(winpath "$work/out")"
diff -r "$work/src" "$work/out" || fail "the extracted tree differs from the source"

# A damaged archive: exit 1, and the probe's error box tells why.
expect 1 "$probe" x "$(winpath "$work/damaged.zip")" -o "$(winpath "$work/out-damaged-probe")"
grep -qi 'crc\|damaged\|invalid' "$errors" || fail "no damage reported: $(cat "$errors")"
rm -f "$errors"

# Usage errors.
usage=$'usage:\n  Quelva-GUI <archive>\n  Quelva-GUI x <archive> [--here | --ask | -o <dir>] [--items <file> [--base <folder>]]\n  Quelva-GUI t <archive>\n  Quelva-GUI a [--ask] <paths>...'
expect 1 "$probe" x
expect_error "$usage"
expect 1 "$probe" x "$(winpath "$work/fixture.zip")" -o
expect_error "$usage"
expect 1 "$probe" x "$(winpath "$work/fixture.zip")" --verbose
expect_error "unknown option --verbose"$'\n\n'"$usage"

# t ignores its options and tests the archive.
expect 0 "$probe" t "$(winpath "$work/fixture.zip")" --bogus
expect 1 "$probe" t "$(winpath "$work/damaged.zip")"
rm -f "$errors"

# A relative output folder is taken from the current folder.
(cd "$work/rel" && expect 0 "$probe" x "$(winpath "$work/fixture.zip")" -o out)
diff -r "$work/src" "$work/rel/out" || fail "relative -o went elsewhere"

# The password handed down through the environment.
QUELVA_PASSWORD='pa ss' expect 0 "$probe" x "$(winpath "$work/secret.zip")" -o "$(winpath "$work/secret-out")"
cmp "$work/src/a.txt" "$work/secret-out/a.txt" || fail "the password did not reach the extraction"
expect 1 "$probe" x "$(winpath "$work/secret.zip")" -o "$(winpath "$work/secret-none")"
grep -qi 'password' "$errors" || fail "no password error: $(cat "$errors")"
rm -f "$errors"

# --items: a list in a folder of the program's own is read, used and
# deleted; the base folder is cut from the written paths.
wine_temp=$(ls -d "$prefix"/drive_c/users/*/AppData/Local/Temp 2>/dev/null | head -n1 || true)
[[ -n $wine_temp ]] || wine_temp=$(ls -d "$prefix"/drive_c/users/*/Temp | head -n1)
listdir=$wine_temp/Quelva/elevate-0123456789abcdef
mkdir -p "$listdir"
printf 'sub/c.txt\r\n\r\n' >"$listdir/elevate-77.txt"
win_list="C:${listdir#"$prefix"/drive_c}/elevate-77.txt"
win_list=${win_list//\//\\}
expect 0 "$probe" x "$(winpath "$work/fixture.zip")" -o "$(winpath "$work/sel")" --items "$win_list" --base sub
[[ -f $work/sel/c.txt && ! -e $work/sel/a.txt && ! -e $work/sel/sub ]] || fail "the selection was not applied: $(cd "$work/sel" && find .)"
[[ ! -e $listdir/elevate-77.txt ]] || fail "the item list was not deleted"
# A list anywhere else is refused and left alone.
printf 'a.txt\n' >"$work/victim.txt"
expect 1 "$probe" x "$(winpath "$work/fixture.zip")" -o "$(winpath "$work/sel2")" --items "$(winpath "$work/victim.txt")"
grep -q 'not an item list written by Quelva' "$errors" || fail "a foreign list was not refused: $(cat "$errors")"
rm -f "$errors"
[[ -f $work/victim.txt ]] || fail "a foreign list file was deleted"

# At start the program deletes what an update renamed beside it, nothing else.
mkdir -p "$work/app"
cp "$probe" "$work/app/Quelva-GUI.exe"
for f in Quelva-GUI.exe.old Quelva.exe.old notes.old .old; do printf 'old\n' >"$work/app/$f"; done
expect 0 "$work/app/Quelva-GUI.exe" t "$(winpath "$work/fixture.zip")"
[[ ! -e $work/app/Quelva-GUI.exe.old && ! -e $work/app/Quelva.exe.old ]] || fail "the updater's .old files stayed"
[[ -e $work/app/notes.old && -e $work/app/.old ]] || fail "other .old files were deleted"

# One folder added alone: named after it, then numbered when the name is taken.
expect 0 "$probe" a "$(winpath "$work/src")"
expect 0 "$probe" a "$(winpath "$work/src")"
[[ -f $work/src.zip && -f "$work/src (2).zip" ]] || fail "adding src made: $(cd "$work" && ls *.zip)"
listing=$(7zz l -ba "$work/src (2).zip" | awk '{print $NF}' | sort | tr '\n' ' ')
[[ $listing == "src src/a.txt src/sub src/sub/b.bin src/sub/c.txt " ]] || fail "src (2).zip holds [$listing]"

# A burst of three add requests for one verb: one archive, named after the
# folder of the three files, holding all of them; every process ends with 0.
mkdir -p "$work/burst/d"
for n in x y z; do printf '%s\n' "$n" >"$work/burst/d/$n.txt"; done
pids=()
for n in x y z; do
  "$root/scripts/wine-run.sh" "$prefix" "$probe" a "$(winpath "$work/burst/d/$n.txt")" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do wait "$pid" || fail "an add request exited with $?"; done
archives=$(cd "$work/burst/d" && ls *.zip)
[[ $archives == d.zip ]] || fail "the burst made [$archives] instead of one d.zip"
listing=$(cd "$work/burst/d" && 7zz l -ba d.zip | awk '{print $NF}' | sort | tr '\n' ' ')
[[ $listing == "x.txt y.txt z.txt " ]] || fail "d.zip holds [$listing]"

# The dialogs, on a virtual display.
if command -v xvfb-run >/dev/null && command -v import >/dev/null; then
  xvfb-run -a -s '-screen 0 1024x768x24' bash "$root/scripts/wine-gui-dialogs.sh" "$prefix-display" "$gui" "$probe" \
    "$driver" "$work" "$pdriver" "$bdriver" || fail "the dialog checks failed"
else
  echo "wine-gui-check: no xvfb-run or import; the dialog checks are skipped"
fi
echo "wine-gui-check: all checks passed"
