#!/usr/bin/env bash
# Quelva-GUI's browse window on a virtual display, driven like a user would
# (tests/gui/tools/browse_driver.cpp). wine-gui-dialogs.sh runs it inside
# its xvfb-run; it also runs alone inside one:
#   wine-gui-browse.sh WINE_PREFIX QUELVA_GUI_EXE BROWSE_DRIVER_EXE WORK_DIR DIALOG_DRIVER_EXE PROGRESS_DRIVER_EXE
# Screenshots go to WORK_DIR/browse/*.png in the light and the dark palette:
# Empty, Reading, Listing, a subfolder with its breadcrumb, search results,
# the Password page (and after a wrong password), the Error page; and the
# Listing page at 144 DPI (listing-144dpi.png). They are looked at, not
# compared; the checks assert what the window API shows and what the window
# leaves on disk:
#   - Empty without an archive; Ctrl+O opens the file dialog and the file
#     typed into it is listed; a file dropped on the window is listed
#   - the rows: folders first, names in natural order; a header click sorts
#     by Size, largest first, a second click smallest first, with the arrows
#   - Enter opens a folder; Backspace (list focused), Alt+Up and the mouse's
#     back button go up and select the folder one came from; the breadcrumb
#     shows "<" as U+2039 and its link goes back to the root
#   - Ctrl+F focuses the search box; a search shows paths below the folder;
#     Enter moves to the list; Escape clears the search, then the selection;
#     Ctrl+A selects every row
#   - Open of a file extracts it alone into "<temp>\Quelva\<pid>\1"; Open of
#     an encrypted entry asks for the password (Escape: back to the list)
#     and then extracts it into the next numbered folder
#   - "Extract to" with two rows selected, from the button and from the
#     list's right-click menu: the child extracts exactly those;
#     "Test" starts a child that tests the archive
#   - an archive with encrypted headers shows the Password page, OK only
#     once something is typed, "Show password" showing and hiding it again,
#     the rejection after a wrong password, and
#     the listing after the right one; Escape there closes the window
#   - Ctrl+O opens the file dialog also while a listing runs
#   - a file that is no archive shows the Error page; Escape closes it
#   - closing the window removes its temporary folder
#   - at 144 DPI the Listing page shows the same rows
set -euo pipefail
prefix=$(realpath -m "$1")
gui=$2
bdriver=$3
work=$(realpath "$4")
driver=$5
pdriver=$6
source "$(dirname "${BASH_SOURCE[0]}")/wine-display-lib.sh"
export LC_ALL=C.UTF-8

check_name=wine-gui-browse
# A failure at 144 DPI leaves the prefix at 96 DPI for the next script.
on_fail() { reset_dpi; }
ready_prefix
b() { run "$bdriver" "$@" || fail "browse window steps $* (driver exit $?)"; }
printed() { run "$bdriver" "$@" | tr -d '\r'; }
shots=$work/browse
mkdir -p "$shots"
# wait_file PATH: up to 60 s for a file the window makes.
wait_file() {
  for _ in $(seq 600); do
    [[ -e $1 ]] && return 0
    sleep 0.1
  done
  fail "no $1"
}

f=$work/browse-fixtures
rm -rf "$f"
mkdir -p "$f/tree/docs/guide" "$f/tree/a<b" "$f/out-sel" "$f/out-menu"
printf 'readme\n' >"$f/tree/docs/readme.txt"
head -c 5000 /dev/urandom >"$f/tree/docs/data.bin"
printf 'intro\n' >"$f/tree/docs/guide/intro.md"
printf 'inner\n' >"$f/tree/a<b/inner.txt"
head -c 9000 /dev/urandom >"$f/tree/img9.png"
head -c 100 /dev/urandom >"$f/tree/img10.png"
head -c 4000 /dev/urandom >"$f/tree/IMG10.png"
head -c 300000 /dev/urandom >"$f/tree/big.bin"
(cd "$f/tree" && zip -q -r -X ../browse.zip .)
(cd "$f/tree" && 7zz a -bd -bso0 -mhe=on -pSecret ../locked.7z docs >/dev/null)
(cd "$f/tree/docs" && zip -q -P 'pa ss' ../../secret.zip data.bin)
printf 'not an archive\n' >"$f/notes.txt"
# A listing that takes a moment: the whole stream is decoded for it. The
# progress window's checks leave a large one; alone, this script makes one.
if [[ -f $work/pw/slow.tar.bz2 ]]; then
  cp "$work/pw/slow.tar.bz2" "$f/slow.tar.bz2"
else
  head -c 50000000 /dev/urandom | base64 -w 100 >"$f/slow.txt"
  (cd "$f" && tar cjf slow.tar.bz2 slow.txt && rm slow.txt)
fi
wine_temp=$(ls -d "$prefix"/drive_c/users/*/AppData/Local/Temp 2>/dev/null | head -n1 || true)
[[ -n $wine_temp ]] || wine_temp=$(ls -d "$prefix"/drive_c/users/*/Temp | head -n1)

# The rows of browse.zip's root by name: folders first, natural order.
by_name=("cell:0:0:a<b" cell:1:0:docs cell:2:0:big.bin cell:3:0:img9.png cell:4:0:IMG10.png cell:5:0:img10.png)

for theme in light dark; do
  # Empty, then Ctrl+O and the file dialog.
  start
  b title:Quelva "text:1:Open archive..."
  shot "empty-$theme"
  if [[ $theme == light ]]; then
    b key:ctrl+o
    run "$driver" "enter:$(winpath "$f/browse.zip")" "Open an archive" || fail "no open dialog after Ctrl+O"
    b "title:browse.zip - Quelva" rows:6 "${by_name[@]}" close
  else
    # A dropped file opens.
    b "drop:$(winpath "$f/browse.zip")" "title:browse.zip - Quelva" rows:6 close
  fi
  finish 0 "the Empty page"

  # Reading, then Listing.
  start "$(winpath "$f/slow.tar.bz2")"
  b "title:slow.tar.bz2 - Quelva" "shows:Reading slow.tar.bz2..."
  shot "reading-$theme"
  if [[ $theme == light ]]; then
    # Ctrl+O works on every page, also while a listing runs.
    b key:ctrl+o
    run "$driver" cancel "Open an archive" || fail "no open dialog after Ctrl+O on the Reading page"
  fi
  b rows:1 cell:0:0:slow.txt close
  finish 0 "a slow listing"

  start "$(winpath "$f/browse.zip")"
  b "title:browse.zip - Quelva" rows:6 "${by_name[@]}" "text:205:browse.zip" disabled:204
  shot "listing-$theme"
  # A subfolder and its breadcrumb.
  b focusrow:1 key:enter rows:3 enabled:204 cell:0:0:guide
  crumb=$(printed print:205)
  [[ $crumb == '<a id="0">browse.zip</a>  ›  docs' ]] || fail "the breadcrumb reads [$crumb]"
  shot "subfolder-$theme"
  # Search results below the folder where it started (the root).
  b key:back rows:6 key:ctrl+f focus:201 set:201:TXT rows:2 "cell:0:0:a<b/inner.txt" cell:1:0:docs/readme.txt
  shot "search-$theme"
  if [[ $theme == dark ]]; then
    b close
    finish 0 "the dark listing"
    continue
  fi

  # Enter in the search box moves to the list; Escape clears the search,
  # then the selection.
  b key:enter focus:200 key:escape rows:6 "text:201:" select:2,3 selected:2,3 key:escape selected:-
  # Ctrl+A in the list selects every row; the selection survives a re-sort.
  b key:ctrl+a selected:0,1,2,3,4,5
  b select:2 header:1 arrow:1:down cell:0:0:docs "cell:1:0:a<b" cell:2:0:big.bin cell:3:0:img9.png \
    cell:4:0:IMG10.png cell:5:0:img10.png selected:2
  b header:1 arrow:1:up "cell:0:0:a<b" cell:1:0:docs cell:2:0:img10.png cell:3:0:IMG10.png cell:4:0:img9.png \
    cell:5:0:big.bin selected:5
  b header:0 arrow:0:up "${by_name[@]}"
  # Up from a subfolder selects the folder one came from, by Backspace,
  # Alt+Up and the mouse's back button; at the root they change nothing.
  b focusrow:1 key:enter rows:3 key:back rows:6 selected:1
  b focusrow:1 key:enter rows:3 key:alt+up rows:6 selected:1
  b focusrow:1 key:enter rows:3 appback rows:6 selected:1 key:alt+up rows:6 "text:205:browse.zip"
  # "<" in a folder's name and the breadcrumb link back to the root.
  b focusrow:0 key:enter rows:1 cell:0:0:inner.txt
  crumb=$(printed print:205)
  [[ $crumb == '<a id="0">browse.zip</a>  ›  a‹b' ]] || fail "the breadcrumb reads [$crumb]"
  b link:205:0 rows:6 selected:0

  # Open of a file: extracted alone into the window's first numbered folder.
  winpid=$(printed pid)
  tmp=$wine_temp/Quelva/$winpid
  b focusrow:1 key:enter rows:3 cell:1:0:data.bin focusrow:1 key:enter
  wait_file "$tmp/1/data.bin"
  cmp "$f/tree/docs/data.bin" "$tmp/1/data.bin" || fail "the opened copy differs"
  [[ $(find "$tmp/1" -type f | wc -l) == 1 ]] || fail "Open extracted more than its file: $(find "$tmp/1")"

  # Extract to with two rows selected (in docs: data.bin and readme.txt).
  b select:1,2 selected:1,2 post:202
  run "$driver" "enter:$(winpath "$f/out-sel")" "Extract browse.zip to" "Extract here" || fail "no folder picker"
  run "$pdriver" "title:Done - Quelva" close || fail "the child extraction did not finish"
  got=$(cd "$f/out-sel" && find . -type f | sort | tr '\n' ' ')
  [[ $got == "./data.bin ./readme.txt " ]] || fail "Extract to wrote [$got]"
  # The list's menu: a right click on a row of a multiple selection keeps
  # it, one on another row replaces it; its "Extract to..." extracts the
  # selection.
  b select:1 rclick:2 selected:2 menu:0 select:1,2 rclick:2 selected:1,2 menu:2
  run "$driver" "enter:$(winpath "$f/out-menu")" "Extract browse.zip to" "Extract here" || fail "no picker from the menu"
  run "$pdriver" "title:Done - Quelva" close || fail "the child extraction from the menu did not finish"
  got=$(cd "$f/out-menu" && find . -type f | sort | tr '\n' ' ')
  [[ $got == "./data.bin ./readme.txt " ]] || fail "Extract to from the menu wrote [$got]"
  # Test in a child.
  b click:203
  run "$pdriver" "title:Done - Quelva" close || fail "the child test did not finish"

  # Closing removes the temporary folder.
  [[ -d $tmp ]] || fail "no temporary folder $tmp"
  b close
  finish 0 "the listing"
  [[ ! -e $tmp ]] || fail "the temporary folder stayed: $(find "$tmp")"
done

# Open of an encrypted entry asks for the password; Escape goes back to the
# list; with the password the Open runs again in a new numbered folder.
theme=light
start "$(winpath "$f/secret.zip")"
b "title:secret.zip - Quelva" rows:1 focusrow:0 key:enter has:210 key:escape rows:1 gone:210
b focusrow:0 key:enter has:210 "set:210:pa ss" click:1 rows:1
winpid=$(printed pid)
wait_file "$wine_temp/Quelva/$winpid/3/data.bin"
cmp "$f/tree/docs/data.bin" "$wine_temp/Quelva/$winpid/3/data.bin" || fail "the encrypted entry's copy differs"
b close
finish 0 "an encrypted entry"

for theme in light dark; do
  # Encrypted headers: the Password page; a wrong password; the right one.
  start "$(winpath "$f/locked.7z")"
  b "title:locked.7z - Quelva" has:210 disabled:1
  shot "password-$theme"
  # "Show password" shows the text and hides it again behind U+25CF.
  b set:210:wrong enabled:1 click:211 pwchar:210:0 click:211 pwchar:210:25cf
  b click:1 "shows:That password is incorrect. Try again." disabled:1
  shot "password-wrong-$theme"
  if [[ $theme == light ]]; then
    b set:210:Secret click:1 rows:1 cell:0:0:docs close
  else
    # Escape on a Password page asked for the listing closes the window.
    b key:escape
  fi
  finish 0 "an archive with encrypted headers"

  # No archive: the Error page; Escape closes the window.
  start "$(winpath "$f/notes.txt")"
  b "title:notes.txt - Quelva" "text:1:Open another..." text:2:Close
  shot "error-$theme"
  b key:escape
  finish 0 "the Error page"
done

# The Listing page at 144 DPI; the new setting needs a fresh wine server.
set_dpi 144
theme=light
start "$(winpath "$f/browse.zip")"
b "title:browse.zip - Quelva" rows:6 "${by_name[@]}" "text:205:browse.zip"
shot "listing-144dpi"
b close
finish 0 "the listing at 144 DPI"
reset_dpi
echo "wine-gui-browse: all checks passed"
