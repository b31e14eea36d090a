# The Windows half of gui/: the program's Win32 parts as a library (the
# tests under wine use it too) and Quelva-GUI itself with its resources.
include(${PROJECT_SOURCE_DIR}/cmake/windows_resources.cmake)

target_compile_definitions(quelva_gui_logic PUBLIC UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00)

add_library(quelva_gui_win STATIC
  win/dialogs.cpp main/gather.cpp main/system_win.cpp main/gui_main.cpp app/progress_window.cpp win/controls.cpp
  browse/browse_window.cpp browse/browse_pages.cpp browse/browse_list.cpp
  browse/open_entry_win.cpp update/update_panel.cpp update/update_win.cpp update/winhttp_fetcher.cpp)
target_link_libraries(quelva_gui_win PUBLIC quelva_gui_logic ole32 shell32 shlwapi uuid user32 comctl32 uxtheme dwmapi gdi32 winhttp)

add_executable(Quelva-GUI WIN32 main/main.cpp)
target_link_libraries(Quelva-GUI PRIVATE quelva_gui_win)
quelva_windows_resources(Quelva-GUI DESCRIPTION "Quelva" ICON ${CMAKE_CURRENT_SOURCE_DIR}/res/quelva.ico
  MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/res/Quelva-GUI.manifest.in)
# wWinMain; debug sections stay beside the program, out of what ships.
target_link_options(Quelva-GUI PRIVATE -municode)
quelva_strip_shipped(Quelva-GUI)

# The update panel in a window of its own, for its checks under wine; with
# the program's manifest, so it looks as it does in the program.
if(QUELVA_TESTS)
  add_executable(quelva_update_panel_driver WIN32 ${PROJECT_SOURCE_DIR}/tests/gui/tools/update_panel_driver.cpp)
  target_link_libraries(quelva_update_panel_driver PRIVATE quelva_gui_win ws2_32)
  target_link_options(quelva_update_panel_driver PRIVATE -municode)
  quelva_windows_resources(quelva_update_panel_driver DESCRIPTION "Quelva" ICON ${CMAKE_CURRENT_SOURCE_DIR}/res/quelva.ico
    MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/res/Quelva-GUI.manifest.in)
endif()

# Under wine: the test programs use the library; a probe copy of the
# program (its rights query, "runas" start and error box replaced through
# environment variables) and the real program run in a script.
function(quelva_wire_gui_windows_tests)
  target_link_libraries(quelva_gui_tests PRIVATE quelva_gui_win ws2_32)
  add_executable(quelva_gui_probe WIN32 ${PROJECT_SOURCE_DIR}/tests/gui/tools/probe.cpp)
  target_link_libraries(quelva_gui_probe PRIVATE quelva_gui_win)
  target_link_options(quelva_gui_probe PRIVATE -municode)
  add_executable(quelva_dialog_driver ${PROJECT_SOURCE_DIR}/tests/gui/tools/dialog_driver.cpp)
  target_link_options(quelva_dialog_driver PRIVATE -municode)
  add_executable(quelva_progress_driver ${PROJECT_SOURCE_DIR}/tests/gui/tools/progress_driver.cpp)
  target_link_options(quelva_progress_driver PRIVATE -municode)
  add_executable(quelva_browse_driver ${PROJECT_SOURCE_DIR}/tests/gui/tools/browse_driver.cpp)
  target_link_options(quelva_browse_driver PRIVATE -municode)
  target_link_libraries(quelva_browse_driver PRIVATE comctl32)
  add_dependencies(quelva_gui_tests Quelva-GUI quelva_gui_probe quelva_dialog_driver quelva_progress_driver
    quelva_browse_driver quelva_update_panel_driver)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 1 wine_prefix)
    add_test(NAME GuiUnderWine.Programs
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine-gui-check.sh ${wine_prefix} $<TARGET_FILE:Quelva-GUI>
              $<TARGET_FILE:quelva_gui_probe> $<TARGET_FILE:quelva_dialog_driver> ${CMAKE_BINARY_DIR}/wine-gui-check
              $<TARGET_FILE:quelva_progress_driver> $<TARGET_FILE:quelva_browse_driver>)
    set_tests_properties(GuiUnderWine.Programs PROPERTIES TIMEOUT 600)
    add_test(NAME GuiUnderWine.UpdatePanel
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine-update-panel.sh ${wine_prefix}-display-update
              $<TARGET_FILE:quelva_update_panel_driver> ${CMAKE_BINARY_DIR}/wine-update-panel)
    set_tests_properties(GuiUnderWine.UpdatePanel PROPERTIES TIMEOUT 600)
  endif()
endfunction()
