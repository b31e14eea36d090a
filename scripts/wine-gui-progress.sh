#!/usr/bin/env bash
# Quelva-GUI's progress window on a virtual display, driven like a user
# would (tests/gui/tools/progress_driver.cpp), in the light and the dark
# palette. wine-gui-dialogs.sh runs it inside its xvfb-run:
#   wine-gui-progress.sh WINE_PREFIX QUELVA_GUI_EXE PROGRESS_DRIVER_EXE WORK_DIR DIALOG_DRIVER_EXE PROBE_EXE
# WORK_DIR holds src/, fixture.zip, secret.zip ("pa ss") and damaged.zip.
# Screenshots go to WORK_DIR/progress/*.png: they are looked at, not
# compared; what the checks assert is what the window API shows (titles,
# control texts and states, sizes) and what the jobs leave on disk.
#   - Add (a --ask): name and password checks as typed; Cancel is exit 1 and
#     no archive; a typed name creates it (Done, exit 0, unzip -t accepts it)
#   - a FILE: report.zip that unzip -t accepts, Done page
#   - Running: Pause holds the job (Processed stops, "Paused", "Resume"),
#     Resume goes on, Cancel stops it: exit 1 and no partial file; a job of
#     unknown size (a .tar.bz2) shows no " of ", no percentage, no time left
#   - Replace: No / Rename / Yes each with "Apply to all" do what they say;
#     closing the window at the question changes nothing (exit 1)
#   - Password after a wrong one: OK stays disabled until typed; the right
#     password ends on Done with the file extracted
#   - Done after a test (Enter closes, exit 0); Error after a damaged
#     archive (Escape closes, exit 1)
#   - an extraction refused for lack of rights (the probe, not an
#     administrator, the Windows prompt declined): the Error page offers
#     "Choose another folder"; the folder typed into the picker receives the
#     files and the job ends on Done (exit 0)
#   - closing the window while the job waits in the missing-part picker
#     cancels the picker and ends (exit 1) instead of hanging
#   - at 144 DPI the window is laid out half as large again
set -euo pipefail
prefix=$(realpath -m "$1")
gui=$2
pdriver=$3
work=$(realpath "$4")
driver=$5
probe=$6
source "$(dirname "${BASH_SOURCE[0]}")/wine-display-lib.sh"

check_name=wine-gui-progress
# A failure at 144 DPI leaves the prefix at 96 DPI for the next script.
on_fail() { reset_dpi; }
window() { run "$pdriver" "$@" || fail "steps $* (driver exit $?)"; }
printed() { run "$pdriver" "$@" | tr -d '\r'; }
shots=$work/progress
mkdir -p "$shots"

p=$work/pw
rm -rf "$p"
mkdir -p "$p"
# A job that runs for seconds: bzip2 data decodes slowly.
head -c 75000000 /dev/urandom | base64 -w 100 >"$p/slow.txt"
(cd "$p" && tar cjf slow.tar.bz2 slow.txt) &
tar_pid=$!
(cd "$p" && zip -q -Z bzip2 slow.zip slow.txt)
wait "$tar_pid" || fail "tar could not make slow.tar.bz2"
rm "$p/slow.txt"
printf 'report\n' >"$p/report.txt"

for theme in light dark; do
  # The Add page as typed into, then cancelled (light) or used (dark).
  cp "$work/src/a.txt" "$p/add-$theme.txt"
  start a --ask "$(winpath "$p/add-$theme.txt")"
  window "title:Add to archive - Quelva" has:120 enabled:1 text:1:Create
  shot "add-$theme"
  window set:120:.zip "text:128:The archive's name must end in .zip." disabled:1 \
    "set:120:archive.zipx" disabled:1 "set:120:$(winpath "$p/made-$theme.ZIP")" enabled:1 "text:128:" \
    click:125 enabled:126 disabled:1 "text:128:" set:126:one disabled:1 "text:128:" \
    set:127:two "text:128:The two passwords don't match." disabled:1 set:127:one enabled:1 click:125 disabled:126
  cp "$work/fixture.zip" "$p/taken-$theme.zip"
  window "set:120:$(winpath "$p/taken-$theme.zip")" text:1:Replace \
    "text:128:An archive with this name exists; it will be replaced." "set:120:$(winpath "$p/made-$theme.ZIP")" text:1:Create
  if [[ $theme == light ]]; then
    window key:escape
    finish 1 "a cancelled Add page"
    [[ ! -e $p/made-$theme.ZIP ]] || fail "a cancelled Add page made an archive"
  else
    window click:1 "title:Done - Quelva"
    shot "done-create-add-$theme"
    window close
    finish 0 "an archive created from the Add page"
    unzip -tq "$p/made-$theme.ZIP" >/dev/null || fail "made-$theme.ZIP is not a sound archive"
  fi

  # a FILE: report.zip beside it.
  rm -f "$p/report.zip"
  start a "$(winpath "$p/report.txt")"
  window "title:Done - Quelva"
  shot "done-create-$theme"
  window close
  finish 0 "a report.txt"
  unzip -tq "$p/report.zip" >/dev/null || fail "report.zip is not a sound archive"

  # Running: pause holds the job; resume; cancel removes the partial file.
  rm -rf "$p/slow-$theme"
  start x "$(winpath "$p/slow.zip")" -o "$(winpath "$p/slow-$theme")"
  window has:106 click:106 text:106:Resume text:114:Paused title~Extracting
  shot "running-paused-$theme"
  before=$(printed print:101 print:104)
  sleep 1  # nothing may move meanwhile
  after=$(printed print:101 print:104)
  [[ $before == "$after" ]] || fail "a paused job went on: [$before] then [$after]"
  window click:106 text:106:Pause
  shot "running-$theme"
  window click:2
  finish 1 "a cancelled extraction"
  [[ ! -e $p/slow-$theme/slow.txt ]] || fail "the cancelled job left its partial file"

  # A compressed tar's size is not known before the end: the moving bar,
  # "Processed" without " of ", no percentage in the title, no time left.
  rm -rf "$p/tar-$theme"
  start x "$(winpath "$p/slow.tar.bz2")" -o "$(winpath "$p/tar-$theme")"
  window "not:101:0 B" "title:Extracting slow.tar.bz2 - Quelva" text:113:
  processed=$(printed print:101)
  [[ $processed != *" of "* ]] || fail "an unknown total reads [$processed]"
  shot "running-indeterminate-$theme"
  window click:2
  finish 1 "a cancelled tar extraction"
  [[ ! -e $p/tar-$theme/slow.txt ]] || fail "the cancelled tar extraction left its partial file"

  # Replace: each answer with "Apply to all".
  for answer in 107 108 1; do
    rm -rf "$p/rep"
    mkdir -p "$p/rep"
    (cd "$p/rep" && unzip -q "$work/fixture.zip")
    printf 'changed\n' >"$p/rep/a.txt"
    start x "$(winpath "$work/fixture.zip")" -o "$(winpath "$p/rep")"
    window "title:Confirm file replace - Quelva" has:109
    [[ $answer == 107 ]] && shot "replace-$theme"
    window click:109 "click:$answer" "title:Done - Quelva" close
    finish 0 "Replace answer $answer"
    files=$(cd "$p/rep" && find . -type f | wc -l)
    case $answer in
      107) [[ $(cat "$p/rep/a.txt") == changed && $files == 3 ]] || fail "No to all replaced or added files" ;;
      108) [[ $(cat "$p/rep/a.txt") == changed && $files == 6 ]] || fail "Rename to all left $files files" ;;
      1) cmp -s "$work/src/a.txt" "$p/rep/a.txt" && [[ $files == 3 ]] || fail "Yes to all did not replace a.txt" ;;
    esac
  done
  # Closing the window at the question: Cancel, nothing written.
  printf 'changed\n' >"$p/rep/a.txt"
  start x "$(winpath "$work/fixture.zip")" -o "$(winpath "$p/rep")"
  window "title:Confirm file replace - Quelva" close
  finish 1 "a window closed at its Replace question"
  [[ $(cat "$p/rep/a.txt") == changed ]] || fail "a closed Replace question wrote a.txt"

  # Password after a wrong one.
  rm -rf "$p/secret-$theme"
  QUELVA_PASSWORD=wrong start x "$(winpath "$work/secret.zip")" -o "$(winpath "$p/secret-$theme")"
  window "title:Password - Quelva" has:110 disabled:1
  shot "password-wrong-$theme"
  window key:enter disabled:1 "title:Password - Quelva" "set:110:pa ss" enabled:1 click:1 "title:Done - Quelva"
  shot "done-extract-$theme"
  window close
  finish 0 "the right password"
  cmp "$work/src/a.txt" "$p/secret-$theme/a.txt" || fail "the password's extraction differs"

  # Done after a test; Error after a damaged archive.
  start t "$(winpath "$work/fixture.zip")"
  window "title:Done - Quelva" text:1:Close
  shot "done-test-$theme"
  window key:enter
  finish 0 "a test"
  start t "$(winpath "$work/damaged.zip")"
  window "title:Error - Quelva" text:1:Close
  shot "error-$theme"
  window key:escape
  finish 1 "a test of a damaged archive"
done

# Refused rights: wine as root writes everywhere, but a folder in the place
# of a file is refused with "access denied" like a protected folder.
for theme in light dark; do
  rm -rf "$p/denied-$theme" "$p/other-$theme"
  mkdir -p "$p/denied-$theme/a.txt" "$p/other-$theme"
  program=$probe QUELVA_PROBE_WINDOW=1 QUELVA_PROBE_ADMIN=0 QUELVA_PROBE_RUNAS=declined \
    QUELVA_PROBE_RUNAS_LOG="$(winpath "$p/runas-$theme.txt")" \
    start x "$(winpath "$work/fixture.zip")" -o "$(winpath "$p/denied-$theme")"
  window "title:Confirm file replace - Quelva" click:109 click:1 "title:Error - Quelva" "text:1:Choose another folder" \
    text:2:Close
  shot "error-other-folder-$theme"
  grep -q '^x ' "$p/runas-$theme.txt" 2>/dev/null ||
    fail "no elevated start was tried: $(cat "$p/runas-$theme.txt" 2>/dev/null)"
  window post:1
  run "$driver" "enter:$(winpath "$p/other-$theme")" "Extract fixture.zip to" "Extract here" || fail "no folder picker"
  window "title:Done - Quelva" close
  finish 0 "an extraction into another folder"
  diff -r "$work/src" "$p/other-$theme" || fail "the other folder did not receive the archive"
done

# The window closed while the job waits in the missing-part picker.
if command -v rar >/dev/null; then
  mkdir -p "$p/vol"
  head -c 400000 /dev/urandom >"$p/vol/big.bin"
  (cd "$p/vol" && rar a -m0 -v150k -idq set.rar big.bin)
  rm "$p/vol/set.part2.rar"
  theme=dark
  start x "$(winpath "$p/vol/set.part1.rar")" -o "$(winpath "$p/vol/out")"
  window title~Extracting
  run "$driver" find "Where is set.part2.rar? (the next part of the archive)" || fail "no missing-part picker"
  shot "missing-part-over-window"
  window close
  finish 1 "a window closed while the picker was open"
fi

# 144 DPI: the same page half as large again.
theme=light
start t "$(winpath "$work/fixture.zip")"
read -r w96 h96 < <(printed "title:Done - Quelva" size)
window close
finish 0 "a test at 96 DPI"
set_dpi 144
start t "$(winpath "$work/fixture.zip")"
read -r w144 h144 < <(printed "title:Done - Quelva" size)
shot "done-test-144dpi"
window close
finish 0 "a test at 144 DPI"
start a --ask "$(winpath "$p/report.txt")"
window "title:Add to archive - Quelva" has:120
shot "add-144dpi"
window key:escape
finish 1 "a cancelled Add page at 144 DPI"
reset_dpi
((w144 * 100 >= w96 * 140 && w144 * 100 <= w96 * 160)) || fail "width at 144 DPI $w144, at 96 DPI $w96"
((h144 * 100 >= h96 * 125 && h144 * 100 <= h96 * 175)) || fail "height at 144 DPI $h144, at 96 DPI $h96"
echo "wine-gui-progress: all checks passed"
