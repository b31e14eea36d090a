# The Windows half of setup/: the installer's Windows services and install
# engine as a library (the tests under wine use it too), and Quelva-Setup
# itself with its resources: the application manifest, the icon, the
# version, and the MANIFEST and PAYLOAD made from the built programs.
enable_language(RC)

set(QUELVA_HOME_URL "https://github.com/dravik/quelva" CACHE STRING "The uninstall entry's home page")
set(QUELVA_SUPPORT_URL "https://github.com/dravik/quelva/issues" CACHE STRING "The uninstall entry's help link")

target_compile_definitions(quelva_setup_logic PUBLIC UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00)

add_library(quelva_setup_win STATIC
  sys/sys.cpp install/engine.cpp install/register.cpp install/relaunch.cpp ui/run.cpp ui/wizard.cpp
  uninstall/uninstall.cpp)
target_link_libraries(quelva_setup_win PUBLIC quelva_setup_logic ole32 shell32 advapi32 user32 uuid bcrypt
  comctl32 gdi32)

# The program is made at the end of the top-level directory, when every
# target exists, so the payload carries Quelva-GUI.exe whenever that target
# is built, wherever it is added.
function(quelva_add_setup_program)
  set(src ${PROJECT_SOURCE_DIR}/setup)
  set(out ${CMAKE_BINARY_DIR}/setup)
  set(manifest ${out}/manifest.json)
  set(payload ${out}/payload.xz)
  set(unrar_license ${QUELVA_DEPS_PREFIX}/share/unrar-license.txt)

  set(packed "{app}\\Quelva.exe=$<TARGET_FILE:Quelva>")
  set(deps Quelva)
  if(TARGET Quelva-GUI)
    list(APPEND packed "{app}\\Quelva-GUI.exe=$<TARGET_FILE:Quelva-GUI>")
    list(APPEND deps Quelva-GUI)
  endif()
  list(APPEND packed "{app}\\unrar-license.txt=${unrar_license}" "{app}\\LICENSE.txt=${src}/files/LICENSE.txt"
       "{app}\\PRIVACY.md=${src}/files/PRIVACY.md")

  add_custom_command(
    OUTPUT ${manifest} ${payload}
    COMMAND ${Python3_EXECUTABLE} ${src}/pack.py --manifest ${manifest} --payload ${payload}
            --license ${src}/files/LICENSE.txt --url ${QUELVA_HOME_URL} --support-url ${QUELVA_SUPPORT_URL}
            --xz ${QUELVA_XZ} --strip ${CMAKE_STRIP} ${packed}
    DEPENDS ${src}/pack.py ${deps} ${unrar_license} ${src}/files/LICENSE.txt ${src}/files/PRIVACY.md
    COMMENT "Packing the setup's manifest and payload"
    VERBATIM)

  set(QUELVA_SETUP_RES ${src}/res)
  set(QUELVA_SETUP_MANIFEST ${manifest})
  set(QUELVA_SETUP_PAYLOAD ${payload})
  configure_file(${src}/res/setup.rc.in ${out}/setup.rc @ONLY)
  set_source_files_properties(${out}/setup.rc PROPERTIES OBJECT_DEPENDS
    "${manifest};${payload};${src}/res/setup.ico;${src}/res/Quelva-Setup.manifest")

  add_executable(Quelva-Setup WIN32 ${src}/main/main.cpp ${out}/setup.rc)
  target_link_libraries(Quelva-Setup PRIVATE quelva_setup_win)
  target_link_options(Quelva-Setup PRIVATE -municode -s)
  set_target_properties(Quelva-Setup PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${out})
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quelva_add_setup_program)
