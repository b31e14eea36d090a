// <windows.h> included the lean way (no min/max macros, no rarely used
// parts), for code outside the OS layer that needs the Windows types: third-
// party headers that use them without including them, such as the UnRAR
// library's dll.hpp, and Windows-only test code. Elsewhere it adds nothing.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
