#!/usr/bin/env bash
# Builds the C libraries the engine links that Debian does not ship for mingw
# (zstd, liblzma, bzip2, libb2's BLAKE2, the UnRAR library, and the Brotli
# and LZ4 decoders of 7z coders) as static
# libraries, from Debian's source packages, into a prefix the Windows build
# then uses:
#   build-deps-mingw.sh PREFIX
# zlib and libgcrypt/libgpg-error come prebuilt from Debian's mingw packages.
#
# The prefix is a cache: when its stamp matches this script and the toolchain
# file, nothing is done. The libraries build in parallel (about half a minute).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=$(realpath -m "${1:?usage: build-deps-mingw.sh PREFIX}")
toolchain=$here/../cmake/toolchain-mingw64.cmake
work=$prefix.work
stamp=$prefix/.quelva-stamp
jobs=$(nproc)
triple=x86_64-w64-mingw32
CC=$triple-gcc-posix
CXX=$triple-g++-posix
AR=$triple-gcc-ar-posix

want_stamp=$(cat "${BASH_SOURCE[0]}" "$toolchain" "$here/debian-source.sh" "$here/unrar-source.sh" |
  sha256sum | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$want_stamp" ]]; then
  exit 0
fi

log() { printf 'build-deps-mingw: %s\n' "$*" >&2; }

rm -rf "$prefix" "$work"
mkdir -p "$prefix/lib" "$prefix/include" "$work"
cd "$work"

# shellcheck source=debian-source.sh
source "$here/debian-source.sh"
fetch_debian_sources build-deps-mingw libzstd xz-utils bzip2 libb2 unrar-nonfree brotli lz4

src_of() { (cd "$work" && source_dir_of "$1"); }

# Runs the given commands (one per line on stdin) in parallel; fails when any does.
parallel() {
  local cmd pids=() pid rc=0
  while IFS= read -r cmd; do
    bash -c "$cmd" &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  return "$rc"
}

cmake_lib() { # SOURCE_DIR BUILD_DIR TARGET [CMAKE ARGS...]
  local src=$1 bld=$2 target=$3
  shift 3
  cmake -S "$src" -B "$bld" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$bld" --target "$target" -j "$jobs"
}

build_zstd() {
  local src
  src=$(src_of libzstd)
  cmake_lib "$src/build/cmake" zstd-build libzstd_static -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON -DZSTD_LEGACY_SUPPORT=OFF
  cp "$(find zstd-build -name 'libzstd*.a' | head -n1)" "$prefix/lib/libzstd.a"
  cp "$src"/lib/zstd.h "$src"/lib/zstd_errors.h "$src"/lib/zdict.h "$prefix/include/"
}

build_xz() {
  local src
  src=$(src_of xz-utils)
  cmake_lib "$src" xz-build liblzma
  cp xz-build/liblzma.a "$prefix/lib/liblzma.a"
  cp -r "$src"/src/liblzma/api/lzma.h "$src"/src/liblzma/api/lzma "$prefix/include/"
}

build_bzip2() {
  local src f
  src=$(src_of bzip2)
  mkdir -p bzip2-build
  # bzlib.h pulls in windows.h on Windows.
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    echo "$CC -O2 -DNOMINMAX -DWIN32_LEAN_AND_MEAN -c '$src/$f.c' -o 'bzip2-build/$f.o'"
  done | parallel
  "$AR" rcs "$prefix/lib/libbz2.a" bzip2-build/*.o
  cp "$src/bzlib.h" "$prefix/include/"
}

build_b2() {
  local src f
  src=$(src_of libb2)
  mkdir -p b2-build
  # The autotools build only writes a config.h; the one fact the sources
  # need from it is the byte order. SSE2 is the x86-64 baseline, so the
  # library's SSE2 path runs on every processor Windows does.
  echo '#define NATIVE_LITTLE_ENDIAN 1' >b2-build/config.h
  for f in blake2s blake2sp blake2b blake2bp; do
    echo "$CC -O2 -msse2 -DSUFFIX= -I'$src/src' -Ib2-build -c '$src/src/$f.c' -o 'b2-build/$f.o'"
  done | parallel
  "$AR" rcs "$prefix/lib/libb2.a" b2-build/*.o
  cp "$src/src/blake2.h" "$prefix/include/"
}

build_brotli() {
  local src f
  src=$(src_of brotli)
  mkdir -p brotli-build
  # Only the decoder and what it shares with the encoder.
  for f in "$src"/c/common/*.c "$src"/c/dec/*.c; do
    echo "$CC -O2 -I'$src/c/include' -c '$f' -o 'brotli-build/$(basename "$(dirname "$f")")_$(basename "$f" .c).o'"
  done | parallel
  "$AR" rcs "$prefix/lib/libbrotlidec.a" brotli-build/dec_*.o
  "$AR" rcs "$prefix/lib/libbrotlicommon.a" brotli-build/common_*.o
  cp -r "$src/c/include/brotli" "$prefix/include/"
}

build_lz4() {
  local src f
  src=$(src_of lz4)
  mkdir -p lz4-build
  for f in lz4 lz4frame lz4hc xxhash; do
    echo "$CC -O2 -c '$src/lib/$f.c' -o 'lz4-build/$f.o'"
  done | parallel
  "$AR" rcs "$prefix/lib/liblz4.a" lz4-build/*.o
  cp "$src"/lib/lz4.h "$src"/lib/lz4frame.h "$src"/lib/lz4hc.h "$prefix/include/"
}

build_unrar() {
  local src shim=unrar-shim f
  src=$(src_of unrar-nonfree)
  # The same changes as in the native build (scripts/unrar-source.sh).
  # shellcheck source=unrar-source.sh
  source "$here/unrar-source.sh"
  unrar_adjust "$src"
  mkdir -p "$shim" unrar-build
  # The sources name two Windows SDK headers with capitals that mingw-w64
  # ships in lower case.
  echo '#include <powrprof.h>' >"$shim/PowrProf.h"
  echo '#include <wbemidl.h>' >"$shim/Wbemidl.h"
  # mingw-w64 lacks comsupp's _com_util::ConvertStringToBSTR, which comdef.h
  # declares and isnt.cpp uses; this is the documented behaviour.
  cat >"$shim/comsupp_shim.cpp" <<'CPP'
#include <windows.h>
#include <oleauto.h>
#include <comutil.h>
namespace _com_util {
BSTR WINAPI ConvertStringToBSTR(const char* s) {
  if (s == nullptr) return nullptr;
  int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(n - 1));
  if (out == nullptr) return nullptr;
  MultiByteToWideChar(CP_ACP, 0, s, -1, out, n);
  return out;
}
}  // namespace _com_util
CPP
  # The library's objects, as its makefile lists them, plus isnt.cpp which
  # the Windows build needs. Without RAR_SMP, as natively: each handle
  # decodes on its caller's thread (see scripts/build-unrar.sh).
  local objs
  objs=$(unrar_objects "$src")
  local flags=(-O2 -std=c++11 -DRARDLL -DUNRAR -DSILENT -DNOMINMAX -D_WIN_ALL -DWIN32_LEAN_AND_MEAN
    -D_CRT_SECURE_NO_WARNINGS "-I'$shim'" -w)
  {
    for f in $objs isnt; do
      echo "$CXX ${flags[*]} -c '$src/$f.cpp' -o 'unrar-build/$f.o'"
    done
    echo "$CXX ${flags[*]} -c '$shim/comsupp_shim.cpp' -o unrar-build/comsupp_shim.o"
  } | parallel
  "$AR" rcs "$prefix/lib/libunrar.a" unrar-build/*.o
  mkdir -p "$prefix/include/unrar"
  cp "$src/dll.hpp" "$prefix/include/unrar/"
  # The installer ships the library's licence beside the programs.
  mkdir -p "$prefix/share"
  cp "$src/license.txt" "$prefix/share/unrar-license.txt"
}

pids=()
for lib in zstd xz bzip2 b2 unrar brotli lz4; do
  (set -e; "build_$lib") >"$lib.log" 2>&1 &
  pids+=("$!:$lib")
done
failed=0
for entry in "${pids[@]}"; do
  if ! wait "${entry%%:*}"; then
    lib=${entry#*:}
    log "building $lib failed; the end of $work/$lib.log:"
    tail -n 30 "$work/$lib.log" >&2
    failed=1
  fi
done
((failed == 0)) || exit 1

echo "$want_stamp" >"$stamp"
log "built into $prefix: $(cd "$prefix/lib" && echo *.a)"
