// Dialog helpers the windows share: the error box, the folder picker that
// asks where to extract, and the file picker that asks where the next part
// of an archive is (the missing-volume callback of the job's resolver).
//
// Dialogs are owned by the program's own window (dialog_owner), never by
// whatever window happens to be in front, which may belong to another
// program.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "core/records.h"
#include "gui/main/command_line.h"

namespace quelva::gui {

// A modal box with the text, the caption "Quelva", the error icon and an
// OK button, owned by no window.
void show_error_box(const std::string& text);
// Test programs replace the box (wine would show it and wait); null restores it.
void set_error_box_hook(std::function<void(const std::string&)> hook);

// The program's main window, which owns dialogs opened from other threads.
// A window sets itself when it is created and clears itself when destroyed.
void set_dialog_owner(HWND window);
HWND dialog_owner();

// "Extract <name> to": a folder, cancelled, or "folder picker failed: ...".
FolderPick pick_folder(const Path& archive, HWND owner);

// "Where is <name>? (the next part of the archive)": an existing file, or
// nothing (cancelled or failed). Runs on an engine thread.
std::optional<Path> pick_missing_volume(const Path& expected);

// A resolver whose callback is pick_missing_volume.
VolumeResolver gui_volume_resolver();

// UTF-16 <-> UTF-8 for the Win32 calls.
std::wstring widen(const std::string& utf8);
std::string narrow_lossy(const wchar_t* text, size_t n);
// The system's message for an HRESULT or Win32 code, without the line break.
std::string system_message(DWORD code);

}  // namespace quelva::gui
