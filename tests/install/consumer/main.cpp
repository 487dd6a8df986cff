// Links qmhost.dll through its import library and calls it directly: the
// installed headers, import library and DLL must fit together.
#include <stdio.h>
#include <string.h>

#include "qmhost/hid.h"
#include "qmhost/qmhost.h"
#include "qmhost/version.h"

namespace {

// CreateQMHost needs a callback object, but no call is placed here, so both overrides stay empty.
class Callback : public IQMHostCallback {
public:
    void OnCallAction(int, int) override {}
    void OnStatusChanged(int, const unsigned char*) override {}
};

int g_failures = 0;

void Expect(bool ok, const char* what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        // A failure is counted, not fatal, so one run reports later failures too and main turns
        // the total into the exit code.
        ++g_failures;
    }
}

}  // namespace

int main() {
    SupportHidDevice* list = nullptr;
    int count = 0;
    QMHost_GetSupportHidDeviceList(&list, &count);
    Expect(list && count == 5, "five supported devices");
    // With a count of 5 this reads list[4], so the check also fixes the Jabra row as the last one.
    Expect(list && strcmp(list[count - 1].stackId, kStackIdJabra) == 0, "the Jabra row names the Jabra stack");

    Callback callback;
    IQMHost* host = CreateQMHost(&callback);
    Expect(host != nullptr, "CreateQMHost gives a host");
    if (host) {
        Expect(!host->IsReady(), "no stack before a selection");
        Expect(!host->SelectStack(""), "the empty identifier is the current one");
    }
    DestroyQMHost(host);

    Expect(hid_init() == 0, "hid_init binds hid.dll");
    // In hidapi, zero for vendor and product matches every device. A machine without devices gives
    // a null list, which hid_free_enumeration accepts, so the result is not checked.
    hid_free_enumeration(hid_enumerate(0, 0));
    Expect(hid_exit() == 0, "hid_exit");

    printf("consumer: qmhost %s, %s\n", QMHOST_VERSION_STRING, g_failures ? "failed" : "ok");
    return g_failures ? 1 : 0;
}
