# Windows resources for a program: an .rc template is configured with
# @VARIABLE@ values and compiled with windres into the target.
#
#   quelva_windows_resources(TARGET TEMPLATE file.rc.in [DEPENDS files...])
#
# In the template, @QUELVA_RES_DIR@ is the template's folder (for icons and
# manifests beside it) and @PROJECT_VERSION@, @PROJECT_VERSION_MAJOR@,
# @PROJECT_VERSION_MINOR@ and @PROJECT_VERSION_PATCH@ the project's version.
# DEPENDS lists the files the template pulls in, so that changing one of
# them recompiles the resources.
function(quelva_windows_resources target)
  cmake_parse_arguments(A "" "TEMPLATE" "DEPENDS" ${ARGN})
  if(NOT A_TEMPLATE)
    message(FATAL_ERROR "quelva_windows_resources(${target}): TEMPLATE is required")
  endif()
  get_filename_component(QUELVA_RES_DIR ${A_TEMPLATE} DIRECTORY)
  get_filename_component(name ${A_TEMPLATE} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-${name}.rc)
  configure_file(${A_TEMPLATE} ${out} @ONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${A_DEPENDS}")
  target_sources(${target} PRIVATE ${out})
endfunction()
