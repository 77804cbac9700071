// The dialect of our printf-style format checks: the C library's printf unless the build names another
// (the Windows build uses mingw's C99 printf family, checked as gnu_printf).
#pragma once

#ifndef CORVANE_PRINTF_FORMAT
#define CORVANE_PRINTF_FORMAT printf
#endif
