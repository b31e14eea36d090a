// Quoting one argument for a Windows command line, the rule both Windows
// programs use when they start another process (the GUI its elevated or
// updated copy, the installer its elevated copy and the programs it runs).
//
// CommandLineToArgvW and the Microsoft C runtime split a command line at
// blanks and tabs outside double quotes. Inside quotes, n backslashes
// before a quote stand for n/2 backslashes (and, for odd n, a literal
// quote); backslashes anywhere else are literal. So an argument with a
// blank, a tab or a quote (or an empty one) is put in quotes, each run of n
// backslashes before a quote becomes 2n+1, and a run at the end 2n (so the
// closing quote stays a quote). Plain text with no blank is left bare.
#pragma once

#include <string>
#include <string_view>

namespace quelva {

std::string quote_windows_arg(std::string_view arg);

}  // namespace quelva
