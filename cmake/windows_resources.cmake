# Windows resources and stripping for the programs that ship: Quelva.exe,
# and for reuse by Quelva-GUI and Quelva-Setup.
#
#   quelva_windows_resources(<target> DESCRIPTION <text> ICON <file.ico>
#                            MANIFEST <file.manifest.in> [FILENAME <name.exe>])
#     Gives the program an icon (resource 1, the one Explorer shows), its
#     application manifest (resource 1 of RT_MANIFEST, which the loader
#     reads; @PROJECT_VERSION@ in it becomes the version) and a version block
#     with the project's version, all from cmake/windows_resources.rc.in.
#
#   quelva_strip_shipped(<target>)
#     After each link, keeps the debug sections beside the program
#     (<name>.exe.debug, for reading crash addresses) and strips them and the
#     symbol table from the program itself, so the .exe that ships carries
#     code and resources only. The build type stays RelWithDebInfo for
#     everything else (libraries, tests).
#
# Only for Windows builds; include this file where WIN32 is true.
enable_language(RC)

set(QUELVA_RESOURCES_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/windows_resources.rc.in)

function(quelva_windows_resources target)
  cmake_parse_arguments(R "" "DESCRIPTION;ICON;MANIFEST;FILENAME" "" ${ARGN})
  foreach(required DESCRIPTION ICON MANIFEST)
    if(NOT R_${required})
      message(FATAL_ERROR "quelva_windows_resources(${target}): ${required} is missing")
    endif()
  endforeach()
  if(NOT R_FILENAME)
    set(R_FILENAME ${target}.exe)
  endif()
  set(QR_DESCRIPTION ${R_DESCRIPTION})
  set(QR_FILENAME ${R_FILENAME})
  set(QR_ICON ${R_ICON})
  set(QR_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${R_MANIFEST} ${QR_MANIFEST} @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
  configure_file(${QUELVA_RESOURCES_TEMPLATE} ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${R_ICON};${QR_MANIFEST}")
  target_sources(${target} PRIVATE ${rc})
endfunction()

function(quelva_strip_shipped target)
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    message(FATAL_ERROR "quelva_strip_shipped(${target}): objcopy and strip are needed")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    COMMENT "Stripping ${target} (debug sections kept in $<TARGET_FILE_NAME:${target}>.debug)"
    VERBATIM)
endfunction()
