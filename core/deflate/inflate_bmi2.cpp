// The BMI2 build of the decoder's hot code (this file is compiled with
// -mbmi2): shifts by a register without the flags dependency (SHRX/SHLX) and
// BZHI for the extra bits. inflate.cpp runs it only when has_bmi2() holds.

#define QV_INFLATE_ISA bmi2
#include "core/deflate/inflate_impl.h"
