// Cases that need what the native build's stand-in for Windows does not
// model (tests/native) skip there, saying why; elsewhere this is nothing.
#ifndef QMHOST_TESTS_NATIVE_SKIP_H
#define QMHOST_TESTS_NATIVE_SKIP_H

#include <gtest/gtest.h>

#ifdef QMHOST_NATIVE
#  define QMHOST_NATIVE_SKIP(reason) GTEST_SKIP() << "not in the native build: " << reason
#else
#  define QMHOST_NATIVE_SKIP(reason) static_cast<void>(0)
#endif

#endif  // QMHOST_TESTS_NATIVE_SKIP_H
