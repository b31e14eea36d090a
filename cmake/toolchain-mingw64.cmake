# Cross build for 64-bit Windows with mingw-w64 (posix threads), e.g.
#   cmake -S . -B build-win -G Ninja --toolchain cmake/toolchain-mingw64.cmake
# Programs are linked statically so the .exe needs only system DLLs, and
# tests run under wine through scripts/wine-run.sh with a wine prefix kept in
# the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUELVA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUELVA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELVA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELVA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUELVA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUELVA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Look for libraries and headers only in the mingw sysroot (and whatever a
# project adds to CMAKE_FIND_ROOT_PATH); never in the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${QUELVA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

get_filename_component(QUELVA_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELVA_WINE_RUN} ${CMAKE_BINARY_DIR}/wine)

