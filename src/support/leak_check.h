// Memory the library gives to the system for good (an operation whose
// cancellation never ended stays the driver's) is no leak: where a leak
// checker runs (the sanitizer builds), it is told so where it is kept.
// Nothing in the shipped builds.
#ifndef QMHOST_SUPPORT_LEAK_CHECK_H
#define QMHOST_SUPPORT_LEAK_CHECK_H

#if defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#    define QMHOST_LEAK_CHECKER 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QMHOST_LEAK_CHECKER)
#  define QMHOST_LEAK_CHECKER 1
#endif

#ifdef QMHOST_LEAK_CHECKER
#  include <sanitizer/lsan_interface.h>
#  define QMHOST_KEPT_FOR_THE_SYSTEM(object) __lsan_ignore_object(object)
#else
#  define QMHOST_KEPT_FOR_THE_SYSTEM(object) static_cast<void>(object)
#endif

#endif  // QMHOST_SUPPORT_LEAK_CHECK_H
