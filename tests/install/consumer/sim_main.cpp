// A client's test built against the installed kit: qmhost::sim links
// qmhost_sim.dll, whose qmhost.dll functions run over simulated devices that
// qmhost/sim.h plays. One ringing call answered on a Jabra device.
#include <windows.h>
#include <stdio.h>

#include "qmhost/qmhost.h"
#include "qmhost/sim.h"

namespace {

class Callback : public IQMHostCallback {
public:
    void OnCallAction(int action, int) override {
        // Other actions are ignored. The release store pairs with the acquire loads in main, so
        // the flag can be set from another thread.
        if (action == HostActionAnswer) __atomic_store_n(&answered, 1, __ATOMIC_RELEASE);
    }
    void OnStatusChanged(int, const unsigned char*) override {}
    int answered = 0;
};

int g_failures = 0;

void Expect(bool ok, const char* what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        ++g_failures;
    }
}

}  // namespace

int main() {
    Expect(QMSim_GetVersion() >= QMSIM_VERSION, "the kit's version");
    Expect(QMSim_Begin() == 1, "QMSim_Begin");
    // The device is attached before SelectStack so that the stack has one to start on; the
    // returned handle names it in the later wait and press calls.
    int device = QMSim_AttachDevice(QMSimJabra, 0, 0, "Jabra SPEAK 810");
    Expect(device >= 0, "QMSim_AttachDevice");

    Callback callback;
    IQMHost* host = CreateQMHost(&callback);
    Expect(host && host->SelectStack(kStackIdJabra), "the Jabra stack starts on the simulated device");
    if (host) {
        unsigned char state = HostCallRinging;
        host->Control(HostItemCallState, &state);
        // Ringing has to reach the device before answer is pressed, or the press would have no
        // ringing call to answer.
        Expect(QMSim_WaitIndicator(device, QMSimRinging, 1, 3000) == 1, "the device rings");
        Expect(QMSim_Press(device, QMSimAnswer) == 1, "answer pressed");
        // Polls up to 600 times with 5 ms sleeps, about 3 seconds at least, and stops early once
        // the flag is set. Both ways out lead to the check below.
        for (int i = 0; i < 600 && !__atomic_load_n(&callback.answered, __ATOMIC_ACQUIRE); ++i) Sleep(5);
        Expect(__atomic_load_n(&callback.answered, __ATOMIC_ACQUIRE) == 1, "OnCallAction(answer)");
        state = HostCallIdle;
        host->Control(HostItemCallState, &state);
        Expect(QMSim_WaitIndicator(device, QMSimOffHook, 0, 3000) == 1, "on hook again");
    }
    // The host goes before QMSim_End, which checks that nothing is left open, and while callback
    // is still in scope.
    DestroyQMHost(host);
    Expect(QMSim_End() == 0, "QMSim_End: nothing left open");

    printf("sim consumer: %s\n", g_failures ? "failed" : "ok");
    return g_failures ? 1 : 0;
}
