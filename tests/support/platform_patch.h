// Saves the platform table on construction and puts it back on destruction,
// so a test can replace single fields without leaking them into the next.
#ifndef QMHOST_TESTS_SUPPORT_PLATFORM_PATCH_H
#define QMHOST_TESTS_SUPPORT_PLATFORM_PATCH_H

#include "support/platform.h"

namespace qmtest {

class ScopedPlatformPatch {
public:
    ScopedPlatformPatch() : m_saved(qm::Api()) {}
    ~ScopedPlatformPatch() { qm::Api() = m_saved; }
    ScopedPlatformPatch(const ScopedPlatformPatch&) = delete;
    ScopedPlatformPatch& operator=(const ScopedPlatformPatch&) = delete;

    qm::Platform& operator*() { return qm::Api(); }
    qm::Platform* operator->() { return &qm::Api(); }

private:
    qm::Platform m_saved;
};

}  // namespace qmtest

#endif  // QMHOST_TESTS_SUPPORT_PLATFORM_PATCH_H
