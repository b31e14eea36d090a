// The Windows types (HANDLE, UINT, LPARAM, CALLBACK, PASCAL ...) for
// third-party headers that use them without including them, such as the
// UnRAR library's dll.hpp. Elsewhere those headers define the types
// themselves and this header adds nothing.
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
