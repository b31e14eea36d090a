#!/usr/bin/env bash
# Quelva-GUI's dialogs on a virtual display (run it inside xvfb-run):
#   wine-gui-dialogs.sh WINE_PREFIX QUELVA_GUI_EXE PROBE_EXE DRIVER_EXE WORK_DIR PROGRESS_DRIVER_EXE BROWSE_DRIVER_EXE
# WINE_PREFIX is a prefix of its own (made here on first use): the display
# must be known to wine's desktop process from the start.
#   - the usage error box: screenshot usage-error.png, then OK; exit code 1
#   - x --ask: the folder picker titled "Extract fixture.zip to" with the OK
#     button "Extract here": screenshot folder-picker.png, then Cancel; exit
#     code 0 and nothing extracted; a folder typed in and OK receives the
#     extraction (exit code 0)
#   - a RAR volume set without its second part: the file picker titled
#     "Where is set.part2.rar? (the next part of the archive)" with the OK
#     button "Use this part": screenshot missing-part.png, then Cancel; the
#     job ends with the missing-part error (exit code 1)
#   - extracting over files that exist: each replace question (the progress
#     window's Replace page) answered Yes restores the files (exit code 0
#     after the Done page is closed); Cancel at the first question stops the
#     job (exit code 1) and leaves the file as it was
# WORK_DIR must hold fixture.zip (wine-gui-check.sh makes it).
set -euo pipefail
prefix=$(realpath -m "$1")
gui=$2
probe=$3
driver=$4
work=$(realpath "$5")
pdriver=$6
bdriver=$7
source "$(dirname "${BASH_SOURCE[0]}")/wine-display-lib.sh"

check_name=wine-gui-dialogs
ready_prefix
# dialog MODE TITLE [OK_LABEL]: the driver finds, checks or cancels a window.
dialog() { run "$driver" "$@" || fail "dialog $1 \"$2\" (driver exit $?)"; }
# window STEPS...: the progress driver's steps on the progress window.
window() { run "$pdriver" "$@" || fail "progress window steps $* (driver exit $?)"; }

# The usage error box.
run "$gui" x &
pid=$!
dialog find "Quelva"
sleep 1  # let it finish painting before the picture
import -window root "$work/usage-error.png"
dialog cancel "Quelva"
rc=0
wait "$pid" || rc=$?
((rc == 1)) || fail "the usage error ended with $rc"

# The folder picker of --ask, cancelled.
run "$gui" x "$(winpath "$work/fixture.zip")" --ask &
pid=$!
dialog find "Extract fixture.zip to" "Extract here"
sleep 1
import -window root "$work/folder-picker.png"
dialog cancel "Extract fixture.zip to"
rc=0
wait "$pid" || rc=$?
((rc == 0)) || fail "a cancelled folder picker ended with $rc"
[[ ! -e $work/fixture ]] || fail "something was extracted after the picker was cancelled"

# A folder typed into the picker is where the archive goes.
mkdir -p "$work/pick" "$work/picked"
cp "$work/fixture.zip" "$work/pick/"
run "$gui" x "$(winpath "$work/pick/fixture.zip")" --ask &
pid=$!
dialog "enter:$(winpath "$work/picked")" "Extract fixture.zip to" "Extract here"
window "title:Done - Quelva" close
rc=0
wait "$pid" || rc=$?
((rc == 0)) || fail "extracting into the picked folder ended with $rc"
cmp "$work/src/sub/c.txt" "$work/picked/sub/c.txt" || fail "the picked folder did not receive the archive"
cmp "$work/src/a.txt" "$work/picked/a.txt" || fail "the picked folder did not receive the archive"

# Replace questions over an earlier extraction of the same archive.
mkdir -p "$work/again"
(cd "$work/again" && unzip -q "$work/fixture.zip")
printf 'changed\n' >"$work/again/a.txt"
run "$gui" x "$(winpath "$work/fixture.zip")" -o "$(winpath "$work/again")" &
pid=$!
for _ in 1 2 3; do window "title:Confirm file replace - Quelva" has:107 click:1; done  # Yes
window "title:Done - Quelva" close
rc=0
wait "$pid" || rc=$?
((rc == 0)) || fail "the job with three Yes answers ended with $rc"
cmp "$work/src/a.txt" "$work/again/a.txt" || fail "Yes did not replace a.txt"
printf 'changed\n' >"$work/again/a.txt"
run "$gui" x "$(winpath "$work/fixture.zip")" -o "$(winpath "$work/again")" &
pid=$!
window "title:Confirm file replace - Quelva" click:2  # Cancel
rc=0
wait "$pid" || rc=$?
((rc == 1)) || fail "the job cancelled at its question ended with $rc"
[[ $(cat "$work/again/a.txt") == changed ]] || fail "a cancelled job changed a.txt"

# The missing part of a RAR volume set, cancelled.
if command -v rar >/dev/null; then
  mkdir -p "$work/vol"
  head -c 400000 /dev/urandom >"$work/vol/big.bin"
  (cd "$work/vol" && rar a -m0 -v150k -idq set.rar big.bin)
  rm "$work/vol/set.part2.rar"
  errors=$work/dialog-errors.txt
  rm -f "$errors"
  QUELVA_PROBE_ERRORS=$(winpath "$errors") run "$probe" x "$(winpath "$work/vol/set.part1.rar")" -o "$(winpath "$work/vol/out")" &
  pid=$!
  title="Where is set.part2.rar? (the next part of the archive)"
  dialog find "$title" "Use this part"
  sleep 1
  import -window root "$work/missing-part.png"
  dialog cancel "$title"
  rc=0
  wait "$pid" || rc=$?
  ((rc == 1)) || fail "the set without its second part ended with $rc"
  grep -q 'set.part2.rar' "$errors" || fail "the error does not name the missing part: $(cat "$errors")"
fi
timeout 30 "$WINESERVER" -k 2>/dev/null || true

# The progress window's pages.
bash "$(dirname "${BASH_SOURCE[0]}")/wine-gui-progress.sh" "$prefix" "$gui" "$pdriver" "$work" "$driver" "$probe"
# The browse window.
bash "$(dirname "${BASH_SOURCE[0]}")/wine-gui-browse.sh" "$prefix" "$gui" "$bdriver" "$work" "$driver" "$pdriver"
echo "wine-gui-dialogs: all checks passed"
