/*
 * Loads the system's hid.dll when the first hold is taken, resolves its functions into a table,
 * and unloads it when the last hold goes. AcquireBinding and ReleaseBinding change the counts,
 * module and table under one lock; Hid reads the table without it, so a caller has to take a hold
 * first and keep it during its calls.
 */
#include "hid/binding.h"

#include <string.h>

#include <new>

#include "qmhost/hid.h"
#include "support/diag_trace.h"
#include "support/owners.h"
#include "support/platform.h"

namespace qm {
namespace hid {
namespace {

// Bind copies the addresses by position, so this order must match the members of Functions. The
// assert below compares only the counts: two swapped names would still compile and call the wrong
// function.
const char* const kEntryPoints[] = {
    "HidD_GetAttributes",    "HidD_GetSerialNumberString", "HidD_GetManufacturerString",
    "HidD_GetProductString", "HidD_SetFeature",            "HidD_GetFeature",
    "HidD_GetIndexedString", "HidD_GetPreparsedData",      "HidD_FreePreparsedData",
    "HidP_GetCaps",          "HidD_SetNumInputBuffers",
};
static_assert(sizeof(kEntryPoints) / sizeof(kEntryPoints[0]) == sizeof(Functions) / sizeof(FARPROC),
              "one name per entry point");

struct Binding {
    CriticalSection lock;
    UniqueModule module;
    Functions functions = {};
    int initHolds = 0;
    int useHolds = 0;
};

// Built on first use and never destroyed: no code at load or unload time,
// and no FreeLibrary from inside the loader at process exit.
Binding& State() {
    alignas(Binding) static unsigned char storage[sizeof(Binding)];
    static Binding* binding = new (storage) Binding;
    return *binding;
}

// Lock held.
bool Bind(Binding& b) {
    // hid.dll is no known DLL: by bare name a copy in the client's folder would win.
    UniqueModule module(LoadSystemLibrary("hid.dll"));
    if (!module) return DiagTraceError(GetLastError(), "LoadLibrary(hid.dll) failed"), false;
    const size_t count = sizeof(kEntryPoints) / sizeof(kEntryPoints[0]);
    // Lookups go to a local array first, so a missing name leaves the shared table and module as
    // they were and a later acquire tries again.
    FARPROC found[count];
    const int missing = FindEntryPoints(module.Get(), kEntryPoints, count, found);
    if (missing >= 0) return DiagTraceError(GetLastError(), "hid.dll lacks %s", kEntryPoints[missing]), false;
    static_assert(sizeof(Functions) == sizeof(found), "Functions holds only the entry points");
    memcpy(&b.functions, found, sizeof(found));
    b.module = std::move(module);
    return true;
}

}  // namespace

int FindEntryPoints(HMODULE module, const char* const* names, size_t count, FARPROC* found) {
    for (size_t i = 0; i < count; ++i) {
        found[i] = Api().GetProcAddress(module, names[i]);
        // With names[3] missing the result is 3, found[3] is null and the entries after it are not
        // written.
        if (!found[i]) return static_cast<int>(i);
    }
    return -1;
}

bool AcquireBinding(HoldKind kind) {
    Binding& b = State();
    ScopedLock guard(b.lock);
    if (!b.module && !Bind(b)) return false;
    // Counted only once the binding is in place: a failed acquire leaves nothing to release.
    ++(kind == HoldKind::Init ? b.initHolds : b.useHolds);
    return true;
}

void ReleaseBinding(HoldKind kind) {
    Binding& b = State();
    ScopedLock guard(b.lock);
    int& holds = kind == HoldKind::Init ? b.initHolds : b.useHolds;
    if (holds == 0) return;
    --holds;
    // With one Init and one Use hold, hid_exit leaves 0 + 1 and the library stays; dropping the
    // Use hold then unloads it.
    if (b.initHolds + b.useHolds == 0) {
        b.functions = Functions();
        b.module.Reset();
    }
}

const Functions& Hid() { return State().functions; }

}  // namespace hid
}  // namespace qm

extern "C" {

int QMHOST_CALL hid_init(void) { return qm::hid::AcquireBinding(qm::hid::HoldKind::Init) ? 0 : -1; }

int QMHOST_CALL hid_exit(void) {
    qm::hid::ReleaseBinding(qm::hid::HoldKind::Init);
    return 0;
}

}  // extern "C"
