// Some tests stand in for external programs with /bin/sh scripts. The
// Windows build runs its tests under Wine, where a Linux program started by
// a Windows one cannot answer: such a test skips there, saying why, and
// tests/win covers the same ground with Windows stand-ins.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#define POSIX_ONLY(why) GTEST_SKIP() << "POSIX only: " << why
#else
#define POSIX_ONLY(why) static_cast<void>(0)
#endif
