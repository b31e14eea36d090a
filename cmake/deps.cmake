# Imported targets for the C libraries the engine links: dep::zstd, dep::lzma,
# dep::bz2, dep::zlib, dep::gcrypt (with dep::gpg_error), dep::b2 (BLAKE2) and,
# where found, dep::unrar.
#
# Natively they come from the system. A Windows cross build links them all
# statically: zlib and libgcrypt/libgpg-error from Debian's mingw packages
# (the toolchain's sysroot), the others from QUELVA_DEPS_PREFIX, which
# scripts/build-deps-mingw.sh fills from Debian's source packages at
# configure time (cached in the build tree).
find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(QUELVA_DEPS_PREFIX ${CMAKE_BINARY_DIR}/deps CACHE PATH "Static mingw builds of zstd, liblzma, bzip2, libb2, UnRAR")
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-deps-mingw.sh ${QUELVA_DEPS_PREFIX}
    RESULT_VARIABLE quelva_deps_result)
  if(NOT quelva_deps_result EQUAL 0)
    message(FATAL_ERROR "building the Windows dependencies failed (scripts/build-deps-mingw.sh)")
  endif()
  # Prefer static archives: the .exe must need nothing but system DLLs.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QUELVA_DEPS_PREFIX})
endif()

# quelva_dep(name LIBS lib... [HEADER h] [DEFINES d...] [LINK l...] [OPTIONAL])
function(quelva_dep name)
  cmake_parse_arguments(A "OPTIONAL" "HEADER" "LIBS;DEFINES;LINK" ${ARGN})
  set(hints)
  set(include_hints)
  if(QUELVA_DEPS_PREFIX)
    set(hints HINTS ${QUELVA_DEPS_PREFIX}/lib)
    set(include_hints HINTS ${QUELVA_DEPS_PREFIX}/include)
  endif()
  if(A_OPTIONAL)
    find_library(QUELVA_${name}_LIB NAMES ${A_LIBS} ${hints})
    if(NOT QUELVA_${name}_LIB)
      message(STATUS "dep::${name} not found; building without it")
      return()
    endif()
  else()
    find_library(QUELVA_${name}_LIB NAMES ${A_LIBS} ${hints} REQUIRED)
  endif()
  add_library(dep::${name} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(dep::${name} PROPERTIES IMPORTED_LOCATION ${QUELVA_${name}_LIB})
  if(A_HEADER)
    find_path(QUELVA_${name}_INCLUDE ${A_HEADER} ${include_hints} REQUIRED)
    # The compiler's own include folders are searched anyway; naming them
    # again would only reorder the search (and /usr/include must never reach
    # the cross build).
    if(NOT QUELVA_${name}_INCLUDE IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
      set_property(TARGET dep::${name} PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${QUELVA_${name}_INCLUDE})
    endif()
  endif()
  if(A_DEFINES)
    set_property(TARGET dep::${name} PROPERTY INTERFACE_COMPILE_DEFINITIONS ${A_DEFINES})
  endif()
  if(A_LINK)
    set_property(TARGET dep::${name} PROPERTY INTERFACE_LINK_LIBRARIES ${A_LINK})
  endif()
endfunction()

quelva_dep(zstd LIBS zstd HEADER zstd.h)
quelva_dep(bz2 LIBS bz2 HEADER bzlib.h)
quelva_dep(zlib LIBS z HEADER zlib.h)
quelva_dep(gpg_error LIBS gpg-error HEADER gpg-error.h)
quelva_dep(gcrypt LIBS gcrypt HEADER gcrypt.h LINK dep::gpg_error)
quelva_dep(b2 LIBS b2 HEADER blake2.h)
if(WIN32)
  # Static liblzma must not be declared dllimport.
  quelva_dep(lzma LIBS lzma HEADER lzma.h DEFINES LZMA_API_STATIC)
  set_property(TARGET dep::zstd APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
  set_property(TARGET dep::gpg_error APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
  # UnRAR's Windows build queries power state and WMI and uses COM.
  quelva_dep(unrar LIBS unrar HEADER unrar/dll.hpp
    LINK powrprof ole32 oleaut32 wbemuuid shlwapi uuid Threads::Threads)
else()
  quelva_dep(lzma LIBS lzma HEADER lzma.h)
  # The UnRAR library is built from Debian's source package (see
  # scripts/unrar-source.sh for why) into a prefix cached in the build tree;
  # without the source, Debian's libunrar is linked instead.
  option(QUELVA_UNRAR_FROM_SOURCE "Build the UnRAR library from Debian's source package" ON)
  set(QUELVA_UNRAR_PREFIX ${CMAKE_BINARY_DIR}/deps-unrar CACHE PATH "Static build of the UnRAR library")
  set(quelva_unrar_built OFF)
  if(QUELVA_UNRAR_FROM_SOURCE)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env CXX=${CMAKE_CXX_COMPILER} AR=${CMAKE_AR}
        ${PROJECT_SOURCE_DIR}/scripts/build-unrar.sh ${QUELVA_UNRAR_PREFIX}
      RESULT_VARIABLE quelva_unrar_result)
    if(quelva_unrar_result EQUAL 0)
      set(quelva_unrar_built ON)
    else()
      message(WARNING "building the UnRAR library from source failed (scripts/build-unrar.sh); "
        "linking Debian's libunrar, which is slow on archives with a quick-open record")
    endif()
  endif()
  if(quelva_unrar_built)
    add_library(dep::unrar STATIC IMPORTED GLOBAL)
    set_target_properties(dep::unrar PROPERTIES IMPORTED_LOCATION ${QUELVA_UNRAR_PREFIX}/lib/libunrar.a
      INTERFACE_INCLUDE_DIRECTORIES ${QUELVA_UNRAR_PREFIX}/include
      INTERFACE_COMPILE_DEFINITIONS _UNIX
      INTERFACE_LINK_LIBRARIES Threads::Threads)
  else()
    # dll.hpp wants _UNIX to pick its POSIX types; include it in one file only.
    quelva_dep(unrar LIBS unrar HEADER unrar/dll.hpp DEFINES _UNIX LINK Threads::Threads)
  endif()
endif()

# C++ header libraries: CLI11 and fmt (console program), nlohmann-json (setup). Natively their own CMake
# packages provide CLI11::CLI11 and fmt::fmt (the compiled library). The
# cross build has no mingw fmt library and must not see /usr/include, so it
# gets copies of just these headers in a folder of their own, as
# CLI11::CLI11 and fmt::fmt-header-only.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(QUELVA_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header-only)
  foreach(dir CLI fmt nlohmann)
    if(EXISTS /usr/include/${dir} AND NOT EXISTS ${QUELVA_HEADER_ONLY_DIR}/${dir})
      file(COPY /usr/include/${dir} DESTINATION ${QUELVA_HEADER_ONLY_DIR})
    endif()
  endforeach()
  if(EXISTS ${QUELVA_HEADER_ONLY_DIR}/CLI AND NOT TARGET CLI11::CLI11)
    add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
    set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QUELVA_HEADER_ONLY_DIR})
  endif()
  if(EXISTS ${QUELVA_HEADER_ONLY_DIR}/fmt AND NOT TARGET fmt::fmt-header-only)
    add_library(fmt::fmt-header-only INTERFACE IMPORTED GLOBAL)
    set_target_properties(fmt::fmt-header-only PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${QUELVA_HEADER_ONLY_DIR}
      INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  endif()
  if(EXISTS ${QUELVA_HEADER_ONLY_DIR}/nlohmann AND NOT TARGET nlohmann_json::nlohmann_json)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QUELVA_HEADER_ONLY_DIR})
  endif()
endif()

# Brotli and LZ4 frames of 7z coders; without them those coders are
# reported as unsupported methods.
quelva_dep(brotlicommon LIBS brotlicommon-static brotlicommon OPTIONAL)
if(TARGET dep::brotlicommon)
  quelva_dep(brotlidec LIBS brotlidec-static brotlidec HEADER brotli/decode.h LINK dep::brotlicommon OPTIONAL)
endif()
quelva_dep(lz4 LIBS lz4 HEADER lz4frame.h OPTIONAL)
