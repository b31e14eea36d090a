#!/usr/bin/env bash
# Builds the UnRAR library for the native build from Debian's source package
# (the one libunrar5 is made from), as a static library with the changes of
# scripts/unrar-source.sh, into a prefix the build then links:
#   build-unrar.sh PREFIX
# PREFIX gets lib/libunrar.a and include/unrar/dll.hpp. The prefix is a
# cache: when its stamp matches these scripts and the compiler, nothing is
# done. When the source cannot be fetched or built, the script fails and the
# build falls back to Debian's libunrar (see cmake/deps.cmake).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=$(realpath -m "${1:?usage: build-unrar.sh PREFIX}")
work=$prefix.work
stamp=$prefix/.quelva-stamp
CXX=${CXX:-c++}
AR=${AR:-ar}

want_stamp=$( (cat "${BASH_SOURCE[0]}" "$here/debian-source.sh" "$here/unrar-source.sh"; "$CXX" --version) |
  sha256sum | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$want_stamp" ]]; then
  exit 0
fi

log() { printf 'build-unrar: %s\n' "$*" >&2; }

rm -rf "$prefix" "$work"
mkdir -p "$prefix/lib" "$prefix/include/unrar" "$work"
cd "$work"

# shellcheck source=debian-source.sh
source "$here/debian-source.sh"
# shellcheck source=unrar-source.sh
source "$here/unrar-source.sh"

fetch_debian_sources build-unrar unrar-nonfree
src=$(source_dir_of unrar-nonfree)
[[ -n $src ]] || { log "no source folder after the fetch"; exit 1; }
unrar_adjust "$src"

# The library's objects, as its makefile lists them, with the makefile's
# defines for the library (RARDLL) and position-independent code, since the
# programs are position-independent executables. Without RAR_SMP: each
# handle then decodes on its caller's thread instead of keeping a pool of up
# to 8 threads of its own. Those threads bring nothing on rar's usual
# archives (unrar x -mt1 takes the same time on a solid archive and on one
# 1 GiB file), while 16 handles in parallel groups, each waking its pool
# for every small file, spend more time waking threads than decoding.
objs=$(unrar_objects "$src")
[[ -n $objs ]] || { log "could not read the object list from the makefile"; exit 1; }
flags=(-O2 -std=c++11 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -D_FILE_OFFSET_BITS=64
  -D_LARGEFILE_SOURCE -DRARDLL -w)
mkdir -p objs
pids=()
for f in $objs; do
  "$CXX" "${flags[@]}" -c "$src/$f.cpp" -o "objs/$f.o" &
  pids+=("$!")
  # At most as many compilers at once as there are cores.
  if ((${#pids[@]} >= $(nproc))); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done
"$AR" rcs "$prefix/lib/libunrar.a" objs/*.o
cp "$src/dll.hpp" "$prefix/include/unrar/"
cp "$src/license.txt" "$prefix/unrar-license.txt"
echo "$want_stamp" >"$stamp"
rm -rf "$work"
log "built $prefix/lib/libunrar.a"
