# Shared by the scripts that build the UnRAR library from Debian's source
# package (sourced, not run): the changes we make to it before compiling,
# and the list of what to compile.
#
# unrar_objects SOURCE_DIR: the library's objects (names without .o, one a
# line), as its makefile lists them.
unrar_objects() {
  make -s -C "$1" -f makefile -pn lib 2>/dev/null | awk -F' *= *' '/^(OBJECTS|LIB_OBJ) *=/ { print $2 }' |
    tr ' ' '\n' | sed -n 's/\.o$//p' | sort -u
}

# unrar_adjust SOURCE_DIR
#
# Three changes, none of which alters what the library reads from an intact
# archive or what it returns:
#
# 1. No quick-open cache for archives opened through the library's API.
#    Archives that rar makes carry a quick-open record with copies of some
#    file headers. After every entry it tests or extracts, the library reads
#    the next header and seeks back to it; when that header is not among the
#    cached copies, the seek makes it reload the cached copies from their
#    start and walk them up to the current place. Each entry then costs time
#    in proportion to its position, and an archive of 60,000 files spends
#    most of its time there. The library has a mode without the cache (the
#    -qo- switch of its command-line program); we open every archive in it,
#    so headers are read from the archive itself, as for archives without a
#    quick-open record.
# 2. Local time through localtime_r. Every header read converts the entry's
#    time to a DOS time in local time with localtime(), which shares one
#    result buffer between threads and, in glibc, checks /etc/localtime
#    under a process-wide lock on every call; several handles reading
#    headers on several threads then queue on that lock and may read one
#    another's result. localtime_r gives the same result, per call.
# 3. Encrypted headers cut short read as zeros, not as whatever the buffer
#    held. To decrypt a header, the library grows its buffer to whole cipher
#    blocks, reads, and decrypts the whole grown area even when the file
#    ended first; the header's checksum was then computed over leftover heap
#    bytes, so a truncated header-encrypted archive failed or ended cleanly
#    from one run to the next. The grown area is now cleared before the read.
#
# Each change is checked: when the source no longer has the expected line,
# the function fails instead of building an unchanged library.

unrar_adjust() {
  local src=$1
  grep -q '^    Data->Cmd.VersionControl=1;$' "$src/dll.cpp" || {
    echo "unrar-source: dll.cpp has changed; cannot turn off the quick-open cache" >&2
    return 1
  }
  sed -i 's/^    Data->Cmd.VersionControl=1;$/&\n    Data->Cmd.QOpenMode=QOPEN_NONE;/' "$src/dll.cpp"
  grep -q '^  t=localtime(&ut);$' "$src/timefn.cpp" || {
    echo "unrar-source: timefn.cpp has changed; cannot use localtime_r" >&2
    return 1
  }
  grep -q '^      Data.Add(AlignedReadSize);$' "$src/rawread.cpp" || {
    echo "unrar-source: rawread.cpp has changed; cannot clear the read-ahead" >&2
    return 1
  }
  sed -i 's/^      Data.Add(AlignedReadSize);$/&\n      memset(\&Data[FullSize],0,AlignedReadSize);/' "$src/rawread.cpp"
  sed -i 's/^  t=localtime(&ut);$/  struct tm LocalTm;\n  t=localtime_r(\&ut,\&LocalTm);\n  if (t==NULL)\n  {\n    memset(\&LocalTm,0,sizeof(LocalTm));\n    t=\&LocalTm;\n  }/' \
    "$src/timefn.cpp"
}
