#!/usr/bin/env bash
# The Windows console program, run under wine on the sample archive: the
# check that the shipped Quelva.exe extracts, lists, tests and creates
# archives, which the Windows test programs cannot show (under wine they
# cannot start child processes). The cross build registers it with ctest.
#   wine-cli-check.sh WINE_PREFIX QUELVA_EXE ARCHIVE.zip WORK_DIR
#
#   x  extract into a scratch folder; the tree must match a native
#      extraction byte for byte
#   l  list; every file of the archive must be named
#   t  test; a copy with a damaged entry must fail the test
#   a  pack the extracted folder into a new zip, which the native 7zz (or
#      unzip) must test clean and which must extract to the same tree
# Each program run must exit with the expected code; the first failure
# ends the check with a non-zero exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${1:?usage: wine-cli-check.sh WINE_PREFIX QUELVA_EXE ARCHIVE WORK_DIR}
exe=${2:?missing QUELVA_EXE}
archive=$(realpath "${3:?missing ARCHIVE}")
work=$(realpath -m "${4:?missing WORK_DIR}")

fail() {
  echo "wine-cli-check: FAILED: $*" >&2
  exit 1
}
# Wine sees the Linux root as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
quelva() { "$root/scripts/wine-run.sh" "$prefix" "$exe" "$@"; }
# quelva_expect CODE ARGS...: runs the program, shows its output, checks
# the exit code.
quelva_expect() {
  local want=$1 rc=0
  shift
  echo "\$ Quelva.exe $*"
  quelva "$@" >"$work/out.txt" 2>&1 || rc=$?
  cat "$work/out.txt"
  ((want == 0 ? rc == 0 : rc != 0)) || fail "Quelva.exe $1 exited with $rc"
}
native_extract() { # ARCHIVE DIR
  if command -v 7zz >/dev/null; then
    7zz x -y -bd -o"$2" "$1" >/dev/null
  else
    unzip -q -o "$1" -d "$2"
  fi
}
native_test() { # ARCHIVE
  if command -v 7zz >/dev/null; then
    7zz t -bd "$1" >/dev/null
  else
    unzip -tq "$1" >/dev/null
  fi
}

rm -rf "$work"
mkdir -p "$work"
native_extract "$archive" "$work/reference" || fail "the native tools cannot extract $archive"

# x: the extracted tree matches the native one, files and folders.
quelva_expect 0 x "$(winpath "$archive")" -o "$(winpath "$work/x")"
diff -r "$work/reference" "$work/x" || fail "the extracted tree differs from the native extraction"

# l: every file is named in the listing.
quelva_expect 0 l "$(winpath "$archive")"
while IFS= read -r -d '' file; do
  name=${file#"$work/reference/"}
  grep -qF -- "$name" "$work/out.txt" || grep -qF -- "${name//\//\\}" "$work/out.txt" ||
    fail "the listing does not name $name"
done < <(find "$work/reference" -type f -print0)

# t: a clean test, and a failed one when an entry's data is damaged (the
# file's data of the first local header, past its 30-byte header and name).
quelva_expect 0 t "$(winpath "$archive")"
cp "$archive" "$work/damaged.zip"
python3 - "$work/damaged.zip" <<'EOF'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
assert data[:4] == b'PK\x03\x04'
name_len, extra_len = struct.unpack_from('<HH', data, 26)
at = 30 + name_len + extra_len
data[at] ^= 0xFF
open(path, 'wb').write(data)
EOF
quelva_expect 1 t "$(winpath "$work/damaged.zip")"

# a: a new archive of the extracted folder, sound for the native tools and
# holding the same tree.
quelva_expect 0 a "$(winpath "$work/new.zip")" "$(winpath "$work/x")"
[[ -s $work/new.zip ]] || fail "no archive was created"
native_test "$work/new.zip" || fail "the native tools find the new archive damaged"
native_extract "$work/new.zip" "$work/roundtrip" || fail "the native tools cannot extract the new archive"
diff -r "$work/reference" "$work/roundtrip/x" || fail "the new archive does not hold the extracted tree"

echo "wine-cli-check: extract, list, test and add passed"
