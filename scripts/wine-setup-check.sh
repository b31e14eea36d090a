#!/usr/bin/env bash
# The installer under wine, without a window: silent installs of the built
# Quelva-Setup.exe for the current user, checked from outside. The cross
# build registers it with ctest.
#   wine-setup-check.sh WINE_PREFIX SETUP_EXE HOLD_OPEN_EXE ARCHIVE.zip WORK_DIR
#
#   1. install with /TASKS=addtopath: exit 0; the packed files, the log and
#      the uninstaller (without MANIFEST and PAYLOAD) are there, the desktop
#      shortcut of the unselected task is not; file types, verbs and the
#      uninstall entry are in HKCU (read back with `reg query`)
#   2. install again: PATH holds the folder once, the log lists nothing twice
#   3. the installed Quelva.exe extracts an archive like the native tools
#   4. a running copy of an installed program is ended and replaced, another
#      program in the folder keeps running; stale renamed copies of our
#      files go, a user's *.old file stays
#   5. a payload file held open: the install retries for about five seconds,
#      then fails with exit code 1 and the file's path in the /ERRFILE= file
#   6. install folders that are relative, a drive root or a system folder
#      are refused the same way
#   7. the uninstaller's second stage refuses a folder that is not the one
#      the uninstall entry names, or has no log: exit 1, nothing removed
#   8. unins000.exe /VERYSILENT removes files, shortcuts, registry values
#      (and the keys the install created), the PATH item and the uninstall
#      entry; a file the user added keeps the folder; its temporary copy
#      deletes itself
#   9. an all-users install through the elevated copy (wine grants rights
#      to all, so QUELVA_SETUP_ASSUME_UNELEVATED makes the setup take that
#      path), and a failing one whose error comes back through the error file
#  10. the all-users uninstall through its elevated instance
# The first failure ends the check with a non-zero exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=$(realpath -m "${1:?usage: wine-setup-check.sh WINE_PREFIX SETUP_EXE HOLD_OPEN_EXE ARCHIVE WORK_DIR}")
setup=${2:?missing SETUP_EXE}
hold=${3:?missing HOLD_OPEN_EXE}
archive=$(realpath "${4:?missing ARCHIVE}")
work=$(realpath -m "${5:?missing WORK_DIR}")
manifest=$(dirname "$setup")/manifest.json

fail() {
  echo "wine-setup-check: FAILED: $*" >&2
  exit 1
}
trap 'fail "the command at line $LINENO failed"' ERR
# Wine sees the Linux root as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
wine_run() { "$root/scripts/wine-run.sh" "$prefix" "$@"; }
# Registry values as `reg query` prints them. Each key is asked once (one
# wine run prints all its values): reg_load KEY, then reg_value KEY NAME
# prints one value's data ("" for the default value).
declare -A reg_cache=()
reg_load() { # KEY
  [[ -n ${reg_cache[$1]+set} ]] && return 0
  local out
  out=$(wine_run reg query "$1" 2>/dev/null) || return 1
  reg_cache[$1]=${out//$'\r'/}
}
reg_value() { # KEY NAME
  # "    Name    REG_TYPE    data"
  awk -v label="${2:-(Default)}" 'index($0, "    " label "    REG_") == 1 {
      sub(/^    .*    REG_[A-Z_]*    ?/, ""); print; found = 1; exit }
    END { exit !found }' <<<"${reg_cache[$1]-}"
}
expect_value() { # KEY NAME WANT
  local got
  reg_load "$1" || fail "no key $1"
  got=$(reg_value "$1" "$2") || fail "no value ${2:-(default)} under $1"
  [[ $got == "$3" ]] || fail "$1 ${2:-(default)}: got [$got], want [$3]"
}
setup_run() { # ARGS... ; prints the exit code
  local rc=0
  wine_run "$setup" "$@" >"$work/setup.out" 2>&1 || rc=$?
  echo "$rc"
}

rm -rf "$work"
mkdir -p "$work"
inst=$work/inst
winst=$(winpath "$inst")
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\{5D19C7A4-2E80-4F3B-8C66-91AE03D27B5F}_is1'
# What earlier runs in this wine prefix left must not count.
for key in "$uninstall_key" "${uninstall_key/HKCU/HKLM}" 'HKCU\Software\Classes\Quelva.Archive' \
  'HKCU\Software\Classes\*\shell\Quelva' 'HKCU\Software\Classes\.tzst' 'HKLM\Software\Classes\Quelva.Archive'; do
  wine_run reg delete "$key" /f >/dev/null 2>&1 || true
done
wine_run reg delete 'HKCU\Environment' /v Path /f >/dev/null 2>&1 || true
# A key that exists before the install (as another program's would): the
# uninstaller may take our value from it but must not prune it when empty.
wine_run reg delete 'HKCU\Software\Classes\.7z' /f >/dev/null 2>&1 || true
wine_run reg add 'HKCU\Software\Classes\.7z\OpenWithProgids' /f >/dev/null 2>&1 || fail "reg add"
# Uninstaller copies that an ended wine server kept from deleting themselves.
find "$prefix/drive_c" -maxdepth 5 -name 'kelto-*' -exec rm -rf {} + 2>/dev/null || true

echo "1. first install"
rc=$(setup_run /VERYSILENT /CURRENTUSER "/DIR=$winst\\" /TASKS=addtopath)
((rc == 0)) || fail "the install exited with $rc: $(cat "$work/setup.out")"
python3 - "$manifest" "$inst" "$winst" <<'PY' || fail "the installed files or the log are not as expected"
import json, os, struct, sys
manifest, inst, winst = json.load(open(sys.argv[1], encoding="utf-8")), sys.argv[2], sys.argv[3]
def check(ok, what):
    if not ok:
        sys.exit(f"  {what}")
packed = [(p["dest"].replace("{app}", winst), p["size"]) for p in manifest["packed"]]
for dest, size in packed:
    path = os.path.join(inst, dest.split("\\")[-1])
    check(os.path.getsize(path) == size, f"{path} is not {size} bytes")
print("  packed:", ", ".join(d.split("\\")[-1] for d, _ in packed))

raw = open(os.path.join(inst, "unins000.dat"), "rb").read()
check(raw.endswith(b"}") and not raw.startswith(b"\xef\xbb\xbf"), "the log's form")
log = json.loads(raw)
check(list(log) == ["name", "id", "machine", "tasks", "files", "dirs", "shortcuts", "registry", "paths",
                    "uninstall_run", "created_keys"], f"the log's members: {list(log)}")
# The keys this first install created, for the uninstaller to prune: the
# ProgID's among them, never Software\Classes itself.
created = [k["key"] for k in log["created_keys"]]
check(all(k["root"] == "HKCU" for k in log["created_keys"]), "created keys in HKCU")
check("Software\\Classes\\Quelva.Archive" in created and "Software\\Classes" not in created,
      f"created keys {created[:5]}...")
check(log["name"] == "Quelva" and log["id"] == manifest["app"]["id"] and log["machine"] is False, "name, id, machine")
check(log["tasks"] == ["addtopath"], "tasks")
check(log["files"] == [d for d, _ in packed], f"files {log['files']}")
check(winst in log["dirs"], "the new install folder is in dirs")
check(log["paths"] == [winst], "paths")
check(len(log["registry"]) == len(manifest["registry"]), "one registry item per value")
check(all(r["root"] == "HKCU" for r in log["registry"]), "registry items in HKCU")
check(len(log["shortcuts"]) == 1 and log["shortcuts"][0].endswith("\\Quelva.lnk")
      and "Desktop" not in log["shortcuts"][0], f"shortcuts {log['shortcuts']}")
check(log["uninstall_run"] == [], "uninstall_run")

# The uninstaller: the same program without the two RCDATA resources.
pe = open(os.path.join(inst, "unins000.exe"), "rb").read()
def rcdata_names(pe):
    at = struct.unpack_from("<I", pe, 0x3C)[0]
    nsec = struct.unpack_from("<H", pe, at + 6)[0]
    opt = at + 24
    rva = struct.unpack_from("<I", pe, opt + 112 + 2 * 8)[0]  # resource directory, PE32+
    sec = opt + struct.unpack_from("<H", pe, at + 20)[0]
    for i in range(nsec):
        s = sec + 40 * i
        vsize, va, _, raw_off = struct.unpack_from("<IIII", pe, s + 8)
        if va <= rva < va + max(vsize, 1):
            base = raw_off + rva - va
            break
    else:
        return []
    def entries(off):
        named, ids = struct.unpack_from("<HH", pe, base + off + 12)
        for k in range(named + ids):
            yield struct.unpack_from("<II", pe, base + off + 16 + 8 * k)
    names = []
    for name, target in entries(0):
        if name == 10 and target & 0x80000000:
            for n2, _ in entries(target & 0x7FFFFFFF):
                if n2 & 0x80000000:
                    o = base + (n2 & 0x7FFFFFFF)
                    ln = struct.unpack_from("<H", pe, o)[0]
                    names.append(pe[o + 2:o + 2 + 2 * ln].decode("utf-16-le"))
    return names
setup = open(os.path.join(os.path.dirname(sys.argv[1]), "Quelva-Setup.exe"), "rb").read()
check(sorted(rcdata_names(setup)) == ["MANIFEST", "PAYLOAD"], f"the setup's RCDATA: {rcdata_names(setup)}")
check(rcdata_names(pe) == [], f"the uninstaller still has {rcdata_names(pe)}")
PY

gui="\"$winst\\Quelva-GUI.exe\""
classes='HKCU\Software\Classes'
expect_value "$classes\\Quelva.Archive" "" "Archive"
expect_value "$classes\\Quelva.Archive\\shell\\open\\command" "" "$gui \"%1\""
expect_value "$classes\\.tbz2\\OpenWithProgids" "Quelva.Archive" ""
expect_value "$classes\\SystemFileAssociations\\.zip\\shell\\Quelva" "SubCommands" ""
expect_value "$classes\\SystemFileAssociations\\.7z\\shell\\Quelva\\shell\\2ask\\command" "" "$gui x \"%1\" --ask"
expect_value "$classes\\SystemFileAssociations\\.r00\\shell\\Quelva\\shell\\4here\\command" "" "$gui x \"%1\" --here"
expect_value "$classes\\*\\shell\\Quelva\\shell\\6add\\command" "" "$gui a --ask \"%1\""
expect_value "$classes\\Directory\\shell\\Quelva\\shell\\7zip" "MUIVerb" "Add to ZIP"
expect_value "$uninstall_key" DisplayName Quelva
expect_value "$uninstall_key" DisplayVersion 1.5.4
expect_value "$uninstall_key" Publisher Dravik
expect_value "$uninstall_key" InstallLocation "$winst"
expect_value "$uninstall_key" DisplayIcon "$winst\\Quelva-GUI.exe"
expect_value "$uninstall_key" UninstallString "\"$winst\\unins000.exe\""
expect_value "$uninstall_key" QuietUninstallString "\"$winst\\unins000.exe\" /VERYSILENT"
expect_value "$uninstall_key" NoModify 0x1
size=$(python3 -c 'import json,sys; print(hex(sum(p["size"] for p in json.load(open(sys.argv[1]))["packed"]) // 1024))' "$manifest")
expect_value "$uninstall_key" EstimatedSize "$size"

echo "2. second install"
rc=$(setup_run /VERYSILENT /CURRENTUSER "/DIR=$winst" /TASKS=addtopath)
((rc == 0)) || fail "the second install exited with $rc: $(cat "$work/setup.out")"
reg_load 'HKCU\Environment' || fail "no user environment key"
path=$(reg_value 'HKCU\Environment' Path) || fail "no user Path"
python3 - "$path" "$winst" "$inst/unins000.dat" <<'PY' || fail "PATH or the log after two installs"
import json, sys
path, winst, log = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3], encoding="utf-8"))
same = [p for p in path.split(";") if p.rstrip("\\").lower() == winst.lower()]
if len(same) != 1:
    sys.exit(f"  Path holds the folder {len(same)} times: {path}")
for member in ("files", "dirs", "shortcuts", "paths"):
    if len(set(log[member])) != len(log[member]):
        sys.exit(f"  {member} lists an item twice")
regs = [tuple(sorted(r.items(), key=lambda kv: kv[0])) for r in log["registry"]]
if len(set(regs)) != len(regs):
    sys.exit("  registry lists an item twice")
PY

echo "3. the installed Quelva.exe extracts an archive"
wine_run "$inst/Quelva.exe" x "$(winpath "$archive")" -o "$(winpath "$work/x")" >"$work/x.out" 2>&1 ||
  fail "Quelva.exe x failed: $(cat "$work/x.out")"
if command -v 7zz >/dev/null; then 7zz x -y -bd -o"$work/ref" "$archive" >/dev/null; else unzip -q "$archive" -d "$work/ref"; fi
diff -r "$work/ref" "$work/x" || fail "the installed Quelva.exe extracted something else"

# hold NAME EXE FILE: starts EXE holding FILE open in the background and
# waits (bounded) for its signal that the file is held.
declare -A holders=()
hold() {
  rm -f "$3.held" "$3.release" "$3.done"
  wine_run "$2" "$(winpath "$3")" >/dev/null 2>&1 &
  holders[$1]=$!
  for ((i = 0; i < 600; i++)); do
    [[ -e $3.held ]] && return 0
    kill -0 "${holders[$1]}" 2>/dev/null || fail "the holder $1 ended early"
    sleep 0.1
  done
  fail "the holder $1 never held $3"
}
# release NAME FILE: lets the holder go, waits for it and sets held_rc to
# its exit code, or to "ended" when it was ended before (no FILE.done).
release() {
  held_rc=0
  touch "$2.release"
  wait "${holders[$1]}" || held_rc=$?
  [[ -e $2.done ]] || held_rc=ended
}

echo "4. running copies and stale files"
cp "$hold" "$inst/Quelva.exe"
cp "$hold" "$inst/other-tool.exe"
hold ours "$inst/Quelva.exe" "$work/ours.lock"
hold other "$inst/other-tool.exe" "$work/other.lock"
touch "$inst/Quelva.exe.old" "$inst/LICENSE.txt.OLD" "$inst/notes.old"
rc=$(setup_run /VERYSILENT /CURRENTUSER "/DIR=$winst" /TASKS=addtopath)
((rc == 0)) || fail "the install over running programs exited with $rc: $(cat "$work/setup.out")"
release other "$work/other.lock"
[[ $held_rc == 0 ]] || fail "another program in the folder was ended ($held_rc)"
release ours "$work/ours.lock"
[[ $held_rc == ended ]] || fail "the running Quelva.exe was not ended ($held_rc)"
cmp -s "$hold" "$inst/Quelva.exe" && fail "Quelva.exe was not replaced"
[[ ! -e $inst/Quelva.exe.old && ! -e $inst/LICENSE.txt.OLD ]] || fail "renamed copies of our files are still there"
[[ -e $inst/notes.old ]] || fail "a user's .old file was deleted"

echo "5. a payload file held open"
hold license "$hold" "$inst/LICENSE.txt"
start=$SECONDS
rc=$(setup_run /VERYSILENT /CURRENTUSER "/DIR=$winst" /TASKS=addtopath "/ERRFILE=$(winpath "$work/err.txt")")
took=$((SECONDS - start))
release license "$inst/LICENSE.txt"
((rc == 1)) || fail "the install with a held file exited with $rc"
((took >= 4)) || fail "the install gave up after ${took}s instead of retrying for about 5s"
[[ $held_rc == 0 ]] || fail "the holder of LICENSE.txt ended with $held_rc"
err=$(cat "$work/err.txt") || fail "no error file"
[[ $err == "$winst\\LICENSE.txt: "* ]] || fail "error file: [$err]"
[[ $err != *$'\n' ]] || fail "the error file ends with a line feed"
echo "  error file: $err (after ${took}s)"

echo "6. unusable install folders"
n=0
for dir in 'relative\Quelva' 'C:\' 'C:\windows' 'C:\windows\system32\Quelva'; do
  n=$((n + 1))
  rc=$(setup_run /VERYSILENT /CURRENTUSER "/DIR=$dir" /TASKS= "/ERRFILE=$(winpath "$work/err$n.txt")")
  ((rc == 1)) || fail "/DIR=$dir was not refused (exit $rc)"
  grep -q 'folder' "$work/err$n.txt" || fail "/DIR=$dir: $(cat "$work/err$n.txt")"
done
[[ ! -e $prefix/drive_c/windows/unins000.dat ]] || fail "something was installed into the Windows folder"

# gone_within SECONDS TEST...: waits (bounded) until the test command fails.
gone_within() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" || return 0
    sleep 0.1
  done
  return 1
}
key_exists() { wine_run reg query "$1" >/dev/null 2>&1; }
temp_copies() { find "$prefix/drive_c" -maxdepth 5 -name 'kelto-uninstall-*' 2>/dev/null | grep -q .; }

echo "7. the uninstaller refuses folders it was not installed to"
mkdir -p "$work/decoy"
cp "$inst/unins000.dat" "$work/decoy/"
touch "$work/decoy/keep.txt"
for appdir in "$(winpath "$work/decoy")" "$(winpath "$work/nolog")" "relative"; do
  mkdir -p "$work/nolog"
  rc=0
  wine_run "$inst/unins000.exe" /VERYSILENT "/APPDIR=$appdir" >/dev/null 2>&1 || rc=$?
  ((rc == 1)) || fail "/APPDIR=$appdir exited with $rc"
done
[[ -e $work/decoy/keep.txt && -e $work/decoy/unins000.dat && -e $inst/Quelva.exe ]] ||
  fail "an uninstall of a folder without its own uninstall entry removed something"
key_exists "$uninstall_key" || fail "the uninstall entry went with a refused uninstall"

echo "8. unins000.exe /VERYSILENT"
echo "mine" >"$inst/mine.txt"
wine_run reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "C:\\a;$winst\\;;E:\\b" /f >/dev/null 2>&1
links=$(python3 -c 'import json,sys; print("\n".join(json.load(open(sys.argv[1], encoding="utf-8"))["shortcuts"]))' \
  "$inst/unins000.dat")
rc=0
wine_run "$inst/unins000.exe" /VERYSILENT >/dev/null 2>&1 || rc=$?
((rc == 0)) || fail "unins000.exe /VERYSILENT exited with $rc"
gone_within 60 key_exists "$uninstall_key" || fail "the uninstall entry is still there after 60 s"
for f in Quelva.exe LICENSE.txt PRIVACY.md unrar-license.txt unins000.dat unins000.exe; do
  [[ ! -e $inst/$f ]] || fail "$f was not removed"
done
[[ -e $inst/mine.txt ]] || fail "the user's own file was removed"
while IFS= read -r link; do
  [[ -z $link ]] && continue
  unix=$(wine_run winepath -u "$link" 2>/dev/null | tr -d '\r')
  [[ -n $unix && ! -e $unix ]] || fail "the shortcut $link is still there"
done <<<"$links"
for key in 'HKCU\Software\Classes\Quelva.Archive' 'HKCU\Software\Classes\*\shell\Quelva' \
  'HKCU\Software\Classes\SystemFileAssociations\.zip\shell\Quelva' 'HKCU\Software\Classes\.tzst'; do
  ! key_exists "$key" || fail "$key is still there"
done
key_exists 'HKCU\Software\Classes' || fail "Software\\Classes itself went"
key_exists 'HKCU\Software\Classes\.7z\OpenWithProgids' || fail "a key the install did not create was pruned"
! wine_run reg query 'HKCU\Software\Classes\.7z\OpenWithProgids' /v Quelva.Archive >/dev/null 2>&1 ||
  fail "the install's value under .7z\\OpenWithProgids is still there"
reg_cache=()
reg_load 'HKCU\Environment' || fail "no user environment key"
path=$(reg_value 'HKCU\Environment' Path) || fail "no user Path"
[[ $path == 'C:\a;;E:\b' ]] || fail "Path after the uninstall: [$path]"
gone_within 30 temp_copies || fail "the temporary copy of the uninstaller is still there after 30 s"
rm -f "$inst/mine.txt"

echo "9. all users through the elevated copy"
export QUELVA_SETUP_ASSUME_UNELEVATED=1
machine_key=${uninstall_key/HKCU/HKLM}
inst2=$work/all
winst2=$(winpath "$inst2")
rc=$(setup_run /VERYSILENT /ALLUSERS "/DIR=$winst2" /TASKS=addtopath)
((rc == 0)) || fail "the all-users install exited with $rc: $(cat "$work/setup.out")"
[[ -e $inst2/Quelva.exe ]] || fail "the all-users install placed no files"
expect_value "$machine_key" InstallLocation "$winst2"
expect_value 'HKLM\Software\Classes\Quelva.Archive\DefaultIcon' "" "$winst2\\Quelva-GUI.exe,0"
python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1], encoding="utf-8"))["machine"] is not True)' \
  "$inst2/unins000.dat" || fail "the log of the all-users install does not say machine"
touch "$work/afile"
rc=$(setup_run /VERYSILENT /ALLUSERS "/DIR=$(winpath "$work/afile")\\sub" /TASKS= \
  "/ERRFILE=$(winpath "$work/err-all.txt")")
((rc == 1)) || fail "a failing all-users install exited with $rc"
err=$(cat "$work/err-all.txt") || fail "no error file from the failing all-users install"
[[ $err == "$(winpath "$work/afile")\\sub: "* ]] || fail "all-users error file: [$err]"
! find "$prefix/drive_c" -maxdepth 5 -name 'kelto-setup-*' | grep -q . || fail "an error folder was left behind"
echo "  elevated copy's error: $err"

echo "10. all-users uninstall"
rc=0
wine_run "$inst2/unins000.exe" /VERYSILENT >/dev/null 2>&1 || rc=$?
((rc == 0)) || fail "the all-users unins000.exe exited with $rc"
gone_within 60 key_exists "$machine_key" || fail "the all-users uninstall entry is still there after 60 s"
[[ ! -e $inst2/Quelva.exe && ! -e $inst2 ]] || fail "the all-users install folder is still there"
! key_exists 'HKLM\Software\Classes\Quelva.Archive' || fail "the all-users ProgID is still there"
gone_within 30 temp_copies || fail "the all-users uninstaller copy is still there after 30 s"
unset QUELVA_SETUP_ASSUME_UNELEVATED

echo "wine-setup-check: silent installs and uninstalls passed"
