# Imported targets for the C libraries the engine links: dep::zstd, dep::lzma,
# dep::bz2, dep::zlib, dep::gcrypt, dep::unrar. Natively they come from the
# system; a Windows cross build finds them in QUELVA_DEPS_PREFIX.
function(quelva_dep name lib header)
  find_library(QUELVA_${name}_LIB NAMES ${lib} HINTS ${QUELVA_DEPS_PREFIX}/lib REQUIRED)
  add_library(dep::${name} UNKNOWN IMPORTED)
  set_target_properties(dep::${name} PROPERTIES IMPORTED_LOCATION ${QUELVA_${name}_LIB})
  if(QUELVA_DEPS_PREFIX)
    set_target_properties(dep::${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QUELVA_DEPS_PREFIX}/include)
  endif()
endfunction()

quelva_dep(zstd zstd zstd.h)
quelva_dep(lzma lzma lzma.h)
quelva_dep(bz2 bz2 bzlib.h)
quelva_dep(zlib z zlib.h)
quelva_dep(gpg_error gpg-error gpg-error.h)
quelva_dep(gcrypt gcrypt gcrypt.h)
set_property(TARGET dep::gcrypt PROPERTY INTERFACE_LINK_LIBRARIES dep::gpg_error)
find_package(Threads REQUIRED)
