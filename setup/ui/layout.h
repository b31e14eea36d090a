// The wizard's rules that need no window: its page geometry in 96-dpi
// units, scaling to the system DPI, the folder the Browse button proposes,
// the text of the Install folder box as a folder, and the licence file's
// line ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelva::setup {

enum class WizardPage { Ready = 0, Installing = 1, Done = 2, Failed = 3 };

inline constexpr int kWizardWidth = 480;

// The client height: max(154 + 26 * rows, 170) + 66, where rows counts the
// task boxes and the all-users box.
int wizard_client_height(int rows);

// A 96-dpi value at `scale` (dpi / 96), rounded half away from zero and
// kept within 32 bits.
int32_t scaled(double value, double scale);

// The Install folder box's text as a folder: blanks trimmed at both ends,
// trailing backslashes removed; nothing when that is not a full path (a
// drive root included).
std::optional<std::string> folder_from_box(std::string_view text);

// Browse: the chosen folder, with `name` appended as a further component
// unless its last component is exactly `name` already.
std::string browse_result(std::string_view chosen, const std::optional<std::string>& name);
// The last component of a folder path, none when it has none.
std::optional<std::string> last_component(std::string_view folder);

// Every line end made CR LF (CR LF and LF alike).
std::string crlf_lines(std::string_view text);

// Two folder texts name the same folder: components compared exactly.
bool same_folder_text(std::string_view a, std::string_view b);

}  // namespace quelva::setup
