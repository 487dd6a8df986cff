// A client's own test of its qmhost integration, on a machine without
// devices: it links qmhost_sim.lib instead of qmhost.lib, so the same
// CreateQMHost and IQMHost calls run against simulated speakerphones, and it
// plays the user's side through qmhost/sim.h. One whole call per family:
// the device rings, is answered and muted on the device, the client follows
// the mute (also over a lost report), the call ends on the device, a second
// call is rejected, the device is pulled out and put back for a third; and at
// the end nothing is left open.
//
// usage: client_test.exe [jabra|logitech|logitech-084c|revolabs|telephony-headset|
//                         telephony-speakerphone ...]  (none: all)
//
// Built with clang --target=i686-pc-windows-msvc and lld-link, without the
// Windows SDK: the few declarations below stand in for <windows.h>,
// <intrin.h> and <stdio.h>, and printf comes from msvcrt.dll. With the SDK,
// include <windows.h> and <stdio.h> instead; the code is the same.
#include "qmhost/qmhost.h"
#include "qmhost/sim.h"

extern "C" {
__declspec(dllimport) char* __stdcall GetCommandLineA();
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) int __cdecl printf(const char* format, ...);
// The compiler's interlocked intrinsics (<intrin.h>), full barriers both.
long __cdecl _InterlockedCompareExchange(long volatile* target, long exchange, long comparand);
long __cdecl _InterlockedExchange(long volatile* target, long value);
int __cdecl _purecall() {
    ExitProcess(3);
    return 0;
}
}

namespace {

const unsigned kWaitMs = 3000;  // generous: only a hang or a lost event exceeds it

int g_failures = 0;
const char* g_family = "";

bool Expect(bool ok, const char* what) {
    if (!ok) {
        printf("FAIL: %s: %s\n", g_family, what);
        ++g_failures;
    }
    return ok;
}

// Records what the library calls back, on its reader thread.
class Client : public IQMHostCallback {
public:
    enum { kAction, kMute, kDevice };
    struct Event {
        int kind;
        int value;  // the action, or the item's byte
    };

    void OnCallAction(int action, int) override { Add(kAction, action); }
    void OnStatusChanged(int item, const unsigned char* value) override {
        // Copied: *value is valid only during the call.
        if (item == HostItemMute) Add(kMute, *value);
        if (item == HostItemDevice) Add(kDevice, *value);
    }

    // What the reader thread published: an interlocked read orders the
    // events' reads after it.
    int Count() const { return static_cast<int>(_InterlockedCompareExchange(&m_count, 0, 0)); }

    // True when callback number `index` (0 the first) arrives within
    // kWaitMs and is this one.
    bool Next(int index, int kind, int value) const {
        for (unsigned waited = 0; Count() <= index && waited < kWaitMs; waited += 5) Sleep(5);
        return Count() > index && m_events[index].kind == kind && m_events[index].value == value;
    }

private:
    void Add(int kind, int value) {
        int n = Count();
        if (n < 32) m_events[n] = Event{kind, value};
        _InterlockedExchange(&m_count, n + 1);
    }
    Event m_events[32];
    mutable volatile long m_count = 0;
};

struct Family {
    const char* name;
    int family;
    int productId;         // 0: the family's default
    const char* stackId;
    bool hidIndicators;    // false: Revolabs shows only the capture endpoint's mute
    bool hangUpReported;   // the stack takes a hang-up from the device in an active call
    bool rejects;          // the device has a reject control
};

const Family kFamilies[] = {
    {"jabra", QMSimJabra, 0, kStackIdJabra, true, false, true},
    {"logitech", QMSimLogitech, 0, kStackIdLogitech, true, true, true},
    {"logitech-084c", QMSimLogitech, 0x084C, kStackIdLogitech, true, false, true},
    {"revolabs", QMSimRevolabs, 0, kStackIdRevolabs, false, true, true},
    {"telephony-headset", QMSimTelephonyHeadset, 0, kStackIdTelephony, true, true, false},
    {"telephony-speakerphone", QMSimTelephonySpeakerphone, 0, kStackIdTelephony, true, true, true},
};

void Set(IQMHost* host, int item, unsigned char value) { host->Control(item, &value); }

bool Shows(int device, int indicator, int state) { return QMSim_WaitIndicator(device, indicator, state, kWaitMs) == 1; }

void PlayCall(const Family& f) {
    g_family = f.name;
    if (!Expect(QMSim_Begin() == 1, "QMSim_Begin")) return;
    // The client's thread has a COM apartment, as a UI thread does (the
    // Revolabs stack mutes the capture endpoint on its own thread, whatever
    // the caller's apartment).
    Expect(QMSim_EnterApartment() == 1, "the client's thread has an apartment");
    const int device = QMSim_AttachDevice(f.family, 0, f.productId, nullptr);
    Expect(device >= 0, "QMSim_AttachDevice");

    Client client;
    int events = 0;
    IQMHost* host = CreateQMHost(&client);
    if (!Expect(host && host->SelectStack(f.stackId), "the stack starts")) return;

    // An incoming call rings; the user answers on the device.
    Set(host, HostItemCallState, HostCallRinging);
    if (f.hidIndicators) {
        Expect(Shows(device, QMSimRinging, 1), "the device rings");
        Expect(QMSim_GetIndicator(device, QMSimOffHook) == 0, "and is on hook");
    } else {
        Expect(QMSim_GetIndicator(device, QMSimRinging) == -1, "a Revolabs device shows no ringing");
    }
    Expect(QMSim_Press(device, QMSimAnswer) == 1, "answer pressed");
    Expect(client.Next(events++, Client::kAction, HostActionAnswer), "OnCallAction(answer)");
    Set(host, HostItemCallState, HostCallActive);
    if (f.hidIndicators) {
        Expect(Shows(device, QMSimOffHook, 1), "off hook in the call");
        Expect(Shows(device, QMSimRinging, 0), "and no longer ringing");
    }

    // Muted on the device, and live again: the client follows each time.
    const unsigned char states[] = {1, 0};
    for (unsigned char muted : states) {
        Expect(QMSim_Press(device, QMSimMute) == 1, "mute pressed");
        Expect(client.Next(events++, Client::kMute, muted),
               muted ? "OnStatusChanged(mute, 1)" : "OnStatusChanged(mute, 0)");
        Set(host, HostItemMute, muted);
        unsigned char queried = 0xAA;
        Expect(host->Query(HostItemMute, &queried) && queried == muted, "Query gives the mute");
        Expect(Shows(device, QMSimMuted, muted), muted ? "the device shows muted" : "the device shows live");
    }

    if (f.hidIndicators) {
        // The device drops one report: its indicator stays as it was until
        // the client's next mute, while the library's state changes. The
        // library writes on a thread of its own: first a mute and an unmute
        // seen through, so nothing of the client's is still on its way.
        Set(host, HostItemMute, 1);
        Expect(Shows(device, QMSimMuted, 1), "the device shows muted");
        Set(host, HostItemMute, 0);
        Expect(Shows(device, QMSimMuted, 0), "the device shows live");
        const int reports = QMSim_GetReportCount(device, QMSimTelephony);
        Expect(QMSim_FailNext(device, QMSimWrite) == 1, "QMSim_FailNext(write)");
        Set(host, HostItemMute, 1);
        Expect(QMSim_WaitFailed(device, kWaitMs) == 1, "the library tried to write");
        Expect(QMSim_GetReportCount(device, QMSimTelephony) == reports, "the failed report is not received");
        Expect(QMSim_GetIndicator(device, QMSimMuted) == 0, "the device still shows live");
        unsigned char queried = 0;
        Expect(host->Query(HostItemMute, &queried) && queried == 1, "the library's mute is on all the same");
        Set(host, HostItemMute, 0);
        Set(host, HostItemMute, 1);
        Expect(Shows(device, QMSimMuted, 1), "the next mute reaches the device");
        Set(host, HostItemMute, 0);
        Expect(Shows(device, QMSimMuted, 0), "and the unmute");
    }

    // A read that fails in between loses no press.
    Expect(QMSim_FailNext(device, QMSimRead) == 1, "QMSim_FailNext(read)");
    for (unsigned char muted : states) {
        QMSim_Press(device, QMSimMute);
        Expect(client.Next(events++, Client::kMute, muted), "a mute press around a failed read");
        Set(host, HostItemMute, muted);
    }

    // The user hangs up on the device (a Jabra stack, and Logitech 0x084C in
    // an active call, take no hang-up from the device: the client ends it).
    QMSim_Press(device, QMSimHangUp);
    if (f.hangUpReported) {
        Expect(client.Next(events++, Client::kAction, HostActionHangUp), "OnCallAction(hang up)");
    } else {
        Sleep(300);
        Expect(client.Count() == events, "no callback for the hang-up");
    }
    Set(host, HostItemCallState, HostCallIdle);
    if (f.hidIndicators) Expect(Shows(device, QMSimOffHook, 0), "on hook after the call");

    // A second call, rejected on the device (a headset without a reject
    // control sends nothing: the client ends it).
    Set(host, HostItemCallState, HostCallRinging);
    if (f.hidIndicators) Expect(Shows(device, QMSimRinging, 1), "the second call rings");
    QMSim_Press(device, QMSimReject);
    if (f.rejects) {
        Expect(client.Next(events++, Client::kAction, HostActionHangUp), "reject: OnCallAction(hang up)");
    }
    Set(host, HostItemCallState, HostCallIdle);
    if (f.hidIndicators) Expect(Shows(device, QMSimRinging, 0), "no longer ringing");

    // Pulled out: the client hears of it, its calls still return, the
    // buttons are gone.
    Set(host, HostItemDevice, 1);  // OnStatusChanged(HostItemDevice) from now on
    Expect(QMSim_Unplug(device) == 1, "QMSim_Unplug");
    Expect(client.Next(events++, Client::kDevice, 0), "OnStatusChanged(device, 0)");
    unsigned char present = 0xAA;
    Expect(host->Query(HostItemDevice, &present) && present == 0, "Query: no device");
    Set(host, HostItemCallState, HostCallRinging);
    Set(host, HostItemMute, 1);
    Set(host, HostItemCallState, HostCallIdle);
    Expect(QMSim_Press(device, QMSimAnswer) == 0, "no press on an unplugged device");
    Expect(host->IsReady(), "the stack stays in place");

    // Put back: the stack takes it again and shows it the state it missed.
    Expect(QMSim_Plug(device) == 1, "QMSim_Plug");
    Expect(client.Next(events++, Client::kDevice, 1), "OnStatusChanged(device, 1)");
    Expect(host->Query(HostItemDevice, &present) && present == 1, "Query: the device is back");
    Expect(Shows(device, QMSimMuted, 1), "the device shows the mute set while it was out");
    if (f.hidIndicators) Expect(Shows(device, QMSimOffHook, 0), "and no call");
    Set(host, HostItemCallState, HostCallRinging);
    if (f.hidIndicators) Expect(Shows(device, QMSimRinging, 1), "a third call rings on it");
    QMSim_Press(device, QMSimAnswer);
    Expect(client.Next(events++, Client::kAction, HostActionAnswer), "and is answered on it");
    Set(host, HostItemCallState, HostCallIdle);

    DestroyQMHost(host);  // no callback comes after this
    Expect(client.Count() == events, "exactly the expected callbacks");
    QMSim_LeaveApartment();
    if (!Expect(QMSim_End() == 0, "QMSim_End: nothing left open")) {
        char leaks[512];
        QMSim_GetLeaks(leaks, sizeof(leaks));
        printf("      left: %s\n", leaks);
    }
}

// Whether the command line, after the program's name, names the family (or
// names none of them).
bool Chosen(const char* name) {
    const char* line = GetCommandLineA();
    bool quoted = false;
    for (; *line && (quoted || *line != ' '); ++line) {
        if (*line == '"') quoted = !quoted;
    }
    bool anyWord = false;
    while (*line) {
        while (*line == ' ') ++line;
        if (!*line) break;
        anyWord = true;
        const char* n = name;
        while (*line && *line != ' ' && *line == *n) ++line, ++n;
        if (!*n && (!*line || *line == ' ')) return true;
        while (*line && *line != ' ') ++line;
    }
    return !anyWord;
}

}  // namespace

extern "C" void __cdecl start() {
    if (QMSim_GetVersion() < QMSIM_VERSION) {
        printf("qmhost_sim.dll implements version %d of the kit, this test needs %d\n", QMSim_GetVersion(),
               QMSIM_VERSION);
        ExitProcess(1);
    }
    for (const Family& f : kFamilies) {
        if (!Chosen(f.name)) continue;
        int before = g_failures;
        PlayCall(f);
        printf("%s: %s\n", g_failures == before ? "ok" : "failed", f.name);
    }
    ExitProcess(g_failures ? 1 : 0);
}
