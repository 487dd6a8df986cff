// A client built in the Visual C++ ABI, as the conferencing client is: it loads
// the shipped qmhost.dll, calls it through the exports and the tables of
// virtual operations, and checks slot order, calling conventions, the
// callback slots and the records read in place.
//
// Given the kit qmhost_sim.dll, the sim-* scenarios also play the devices'
// side through its QMSim_ exports (qmhost/sim.h) and check, byte for byte, what
// the library writes and which callbacks reach the client on which thread.
//
// usage: client.exe PATH-TO-qmhost.dll [SCENARIO...]
//        (no scenario: all that the DLL can run)
#include "qmhost/qmhost.h"

#include "mini_runtime.h"
#include "qmhost/sim.h"

extern "C" {
__declspec(dllimport) unsigned long __stdcall GetCurrentThreadId();
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
}

namespace {

using mini::Write;

int g_checks = 0;
int g_failures = 0;
const char* g_scenario = "";

bool Check(bool ok, const char* what) {
    ++g_checks;
    if (!ok) {
        ++g_failures;
        Write("FAIL: ");
        Write(g_scenario);
        Write(": ");
        Write(what);
        Write("\n");
    }
    return ok;
}

void Note(const char* what) {
    Write("note: ");
    Write(g_scenario);
    Write(": ");
    Write(what);
    Write("\n");
}

unsigned Arg(const void* p) { return static_cast<unsigned>(reinterpret_cast<unsigned long>(p)); }

// A call through a probe: the result byte, and the callee must have popped
// `popped` bytes and kept ESI and EDI.
unsigned char Called(const char* what, const void* fn, void* self, int argc, const unsigned* argv, int popped) {
    mini::Probe probe = mini::ProbeCall(fn, self, argc, argv);
    if (!Check(probe.popped == popped, what)) {
        Write("      the callee popped ");
        mini::WriteNumber(probe.popped);
        Write(" bytes, expected ");
        mini::WriteNumber(popped);
        Write("\n");
    }
    Check(probe.preserved, "ESI/EDI kept across the call");
    return static_cast<unsigned char>(probe.result);
}

// The client's callback object: records what the library calls.
class Client : public IQMHostCallback {
public:
    struct Event {
        int kind;  // 0: OnCallAction, 1: OnStatusChanged
        int first;
        int second;  // the reserved argument, or the value byte (-1: null)
        unsigned long thread;
    };
    static const int kMaxEvents = 64;

    void OnCallAction(int action, int reserved) override { Add(0, action, reserved); }
    void OnStatusChanged(int item, const unsigned char* value) override { Add(1, item, value ? *value : -1); }

    bool Is(int index, int kind, int first, int second) const {
        return index < Count() && events[index].kind == kind && events[index].first == first &&
               events[index].second == second;
    }

    // Events come from the library's reader thread: the count is published
    // after the event it covers.
    int Count() const { return __atomic_load_n(&count, __ATOMIC_ACQUIRE); }

    // Polls until at least n events arrived; false on time-out.
    bool WaitFor(int n, unsigned long timeoutMs) const {
        for (unsigned long waited = 0; Count() < n; waited += 5) {
            if (waited >= timeoutMs) return false;
            Sleep(5);
        }
        return true;
    }

    Event events[kMaxEvents];
    int count = 0;

private:
    void Add(int kind, int first, int second) {
        int n = Count();
        if (n < kMaxEvents) events[n] = Event{kind, first, second, GetCurrentThreadId()};
        __atomic_store_n(&count, n + 1, __ATOMIC_RELEASE);
    }
};

struct Library {
    void* module = nullptr;
    PFN_CreateQMHost create = nullptr;
    PFN_DestroyQMHost destroy = nullptr;
    PFN_QMHost_GetSupportHidDeviceList getSupportHidDeviceList = nullptr;
    PFN_QMHost_GetRecommendAecOption getRecommendAecOption = nullptr;
    PFN_QMHost_NeedControlSpeakerVolume needControlSpeakerVolume = nullptr;
    PFN_QMHost_IsCaptureCardCamera isCaptureCardCamera = nullptr;

    // The test build's control functions; all null in the shipped DLL.
    struct Sim {
        PFN_QMSim_Begin begin = nullptr;
        PFN_QMSim_End end = nullptr;
        PFN_QMSim_AttachDevice attachDevice = nullptr;
        PFN_QMSim_SendReport sendReport = nullptr;
        PFN_QMSim_GetReportCount reportCount = nullptr;
        PFN_QMSim_WaitReports waitReports = nullptr;
        PFN_QMSim_GetReport getReport = nullptr;
        PFN_QMSim_EnterApartment enterApartment = nullptr;
        PFN_QMSim_LeaveApartment leaveApartment = nullptr;
        PFN_QMSim_WaitIndicator waitIndicator = nullptr;
        PFN_QMSim_GetLeaks leaks = nullptr;
    } sim;
    bool hasSim = false;

    template <typename T>
    bool Find(T& fn, const char* name) {
        fn = reinterpret_cast<T>(GetProcAddress(module, name));
        return fn != nullptr;
    }

    // All or nothing: a DLL with some of them is a broken test build.
    bool BindSim() {
        int found = Find(sim.begin, "QMSim_Begin") + Find(sim.end, "QMSim_End") +
                    Find(sim.attachDevice, "QMSim_AttachDevice") + Find(sim.sendReport, "QMSim_SendReport") +
                    Find(sim.reportCount, "QMSim_GetReportCount") + Find(sim.waitReports, "QMSim_WaitReports") +
                    Find(sim.getReport, "QMSim_GetReport") + Find(sim.enterApartment, "QMSim_EnterApartment") +
                    Find(sim.leaveApartment, "QMSim_LeaveApartment") +
                    Find(sim.waitIndicator, "QMSim_WaitIndicator") + Find(sim.leaks, "QMSim_GetLeaks");
        hasSim = found == 11;
        if (found != 0 && !hasSim) Write("FAIL: the DLL has some of the QMSim_ exports, not all\n");
        return found == 0 || hasSim;
    }

    template <typename T>
    bool Bind(T& fn, const char* name) {
        fn = reinterpret_cast<T>(GetProcAddress(module, name));
        if (!fn) {
            Write("FAIL: qmhost.dll lacks the export ");
            Write(name);
            Write("\n");
        }
        return fn != nullptr;
    }

    bool Load(const char* path) {
        module = LoadLibraryA(path);
        if (!module) {
            Write("FAIL: cannot load ");
            Write(path);
            Write(", error ");
            mini::WriteNumber(static_cast<long>(GetLastError()));
            Write("\n");
            return false;
        }
        bool ok = Bind(create, "CreateQMHost");
        ok = Bind(destroy, "DestroyQMHost") && ok;
        ok = Bind(getSupportHidDeviceList, "QMHost_GetSupportHidDeviceList") && ok;
        ok = Bind(getRecommendAecOption, "QMHost_GetRecommendAecOption") && ok;
        ok = Bind(needControlSpeakerVolume, "QMHost_NeedControlSpeakerVolume") && ok;
        ok = Bind(isCaptureCardCamera, "QMHost_IsCaptureCardCamera") && ok;
        return BindSim() && ok;
    }
};

// IQMHost's documented slots.
enum HostSlot { kSelectStack = 0, kReserved = 1, kControl = 2, kQuery = 3, kIsReady = 4 };

const char kUnknownId[] = "00000000000000000000000000000000";
const char kJabraLowerCase[] = "27e348e34651450bacf17103e68154c6";

// --- Scenarios ---------------------------------------------------------------

void EntryPoints(Library& lib) {
    unsigned none[] = {0};
    mini::Probe refused = mini::ProbeCall(reinterpret_cast<const void*>(lib.create), nullptr, 1, none);
    Check(refused.popped == 0, "CreateQMHost is cdecl");
    Check(refused.result == 0, "CreateQMHost(null) returns null");
    Called("DestroyQMHost(null) is cdecl", reinterpret_cast<const void*>(lib.destroy), nullptr, 1, none, 0);

    Client client;
    unsigned args[] = {Arg(static_cast<IQMHostCallback*>(&client))};
    mini::Probe made = mini::ProbeCall(reinterpret_cast<const void*>(lib.create), nullptr, 1, args);
    Check(made.popped == 0, "CreateQMHost is cdecl");
    if (!Check(made.result != 0, "CreateQMHost(callback) returns a host")) return;
    unsigned host[] = {made.result};
    Called("DestroyQMHost is cdecl", reinterpret_cast<const void*>(lib.destroy), nullptr, 1, host, 0);
    Check(client.Count() == 0, "creating and destroying calls no callback");
}

// Every slot through its documented index: the callee must pop exactly its
// own arguments (thiscall), and answer as that operation does.
void HostSlots(Library& lib) {
    Client client;
    IQMHost* host = lib.create(&client);
    if (!Check(host != nullptr, "CreateQMHost returns a host")) return;

    Check(Called("IsReady pops nothing", mini::Slot(host, kIsReady), host, 0, nullptr, 0) == 0,
          "slot 4 IsReady: false on a new host");

    unsigned char byte = 0xAA;
    unsigned query[] = {HostItemMute, Arg(&byte)};
    Check(Called("Query pops 8 bytes", mini::Slot(host, kQuery), host, 2, query, 8) == 0,
          "slot 3 Query: false without a stack");
    Check(byte == 0xAA, "slot 3 Query: leaves the byte untouched");

    const unsigned char one = 1;
    unsigned control[] = {HostItemMute, Arg(&one)};
    Called("Control pops 8 bytes", mini::Slot(host, kControl), host, 2, control, 8);
    unsigned reserved[] = {7, 9};
    Called("Reserved pops 8 bytes", mini::Slot(host, kReserved), host, 2, reserved, 8);

    unsigned empty[] = {Arg("")};
    Check(Called("SelectStack pops 4 bytes", mini::Slot(host, kSelectStack), host, 1, empty, 4) == 0,
          "slot 0 SelectStack(\"\"): false, the identifier is already empty");
    unsigned unknown[] = {Arg(kUnknownId)};
    Check(Called("SelectStack pops 4 bytes", mini::Slot(host, kSelectStack), host, 1, unknown, 4) == 0,
          "slot 0 SelectStack(unknown): false");
    Check(Called("IsReady pops nothing", mini::Slot(host, kIsReady), host, 0, nullptr, 0) == 0,
          "slot 4 IsReady: false after an identifier that names no stack");

    // The same through the header's declarations, as the client's compiler
    // lays them out.
    Check(!host->SelectStack(kUnknownId), "SelectStack: the stored identifier again is false");
    Check(!host->SelectStack(kJabraLowerCase), "SelectStack: the lower-case Jabra identifier names no stack");
    Check(!host->IsReady(), "IsReady: false without a stack");
    byte = 0x55;
    Check(!host->Query(HostItemMute, &byte) && byte == 0x55, "Query: false, byte untouched");
    Check(!host->Query(HostItemMute, nullptr), "Query: false for a null value");
    host->Control(HostItemCallState, &one);
    host->Control(HostItemMute, nullptr);
    host->Reserved(0, 0);

    lib.destroy(host);
    Check(client.Count() == 0, "no callback without a device");
}

// The library's compiler calls the callback's slots 0 and 1 as thiscall with
// two arguments each: the client's class must have them there, popping 8.
void CallbackSlots(Library&) {
    Client client;
    IQMHostCallback* callback = &client;
    unsigned action[] = {HostActionHangUp, 0};
    Called("OnCallAction pops 8 bytes", mini::Slot(callback, 0), callback, 2, action, 8);
    Check(client.Is(0, 0, HostActionHangUp, 0), "slot 0 is OnCallAction(action, 0)");

    const unsigned char muted = 1;
    unsigned status[] = {HostItemMute, Arg(&muted)};
    Called("OnStatusChanged pops 8 bytes", mini::Slot(callback, 1), callback, 2, status, 8);
    Check(client.Is(1, 1, HostItemMute, 1), "slot 1 is OnStatusChanged(item, value)");
    Check(client.Count() == 2, "two calls, two events");
}

struct Expected {
    const char* deviceName;
    const char* stackId;
};

const Expected kSupported[] = {
    {"Revolabs", kStackIdRevolabs},
    {"ConferenceCam CC3000e Speakerph", kStackIdLogitech},
    {"Logi Group Speakerphone", kStackIdLogitech},
    {"ConferenceCam Connect", kStackIdLogitech},
    {"Jabra SPEAK 810", kStackIdJabra},
};

bool Field(const char* field, const char* text) {
    unsigned n = mini::Length(text);
    for (unsigned i = 0; i < n; ++i) {
        if (field[i] != text[i]) return false;
    }
    for (unsigned i = n; i < 1024; ++i) {
        if (field[i] != 0) return false;
    }
    return true;
}

void Records(Library& lib) {
    SupportHidDevice* list = nullptr;
    int count = 0;
    unsigned args[] = {Arg(&list), Arg(&count)};
    Called("QMHost_GetSupportHidDeviceList is cdecl", reinterpret_cast<const void*>(lib.getSupportHidDeviceList),
           nullptr, 2, args, 0);
    if (!Check(list != nullptr, "the list's address is stored")) return;
    Check(count == 5, "five records");

    const char* bytes = reinterpret_cast<const char*>(list);
    for (int i = 0; i < 5; ++i) {
        const char* record = bytes + 2048 * i;
        if (!Check(Field(record, kSupported[i].deviceName), "deviceName at offset 0, zero-filled") ||
            !Check(Field(record + 1024, kSupported[i].stackId), "stackId at offset 1024, zero-filled")) {
            Write("      record ");
            mini::WriteNumber(i);
            Write("\n");
        }
    }

    SupportHidDevice* again = nullptr;
    int countAgain = 0;
    lib.getSupportHidDeviceList(&again, &countAgain);
    Check(again == list && countAgain == 5, "the same address every call");
}

void Advice(Library& lib) {
    struct Aec {
        const char* first;
        const char* second;
        unsigned char option;
    };
    static const Aec kAec[] = {
        {"Speakerphone Jabra SPEAK 510 USB", "Jabra SPEAK 510", 0},
        {"2 Jabra SPEAK 510", "Jabra SPEAK 510", 1},
        {"2 Jabra SPEAK 510", "2 Jabra SPEAK 510", 0},
        {"Jabra SPEAK 510", "Jabra SPEAK 810", 1},
        {"Revolabs", nullptr, 1},
        {"ConferenceCam CC3000e Speakerph", "ConferenceCam CC3000e Speakerph", 0},
    };
    for (const Aec& c : kAec) {
        unsigned char option = 0x55;
        unsigned args[] = {Arg(c.first), Arg(c.second), Arg(&option)};
        Called("QMHost_GetRecommendAecOption is cdecl", reinterpret_cast<const void*>(lib.getRecommendAecOption),
               nullptr, 3, args, 0);
        if (!Check(option == c.option, "QMHost_GetRecommendAecOption's option")) {
            Write("      ");
            Write(c.first);
            Write(" / ");
            Write(c.second ? c.second : "(null)");
            Write("\n");
        }
    }

    struct Name {
        bool speakerVolume;  // which export
        const char* name;
        bool result;
    };
    static const Name kNames[] = {
        {true, "ConferenceCam Connect", false}, {true, "USB Revolabs FLX", true}, {true, nullptr, false},
        {false, "XI100DUSB-HDMI", true},        {false, "", false},               {false, nullptr, false},
    };
    for (const Name& c : kNames) {
        unsigned args[] = {Arg(c.name)};
        const void* fn = c.speakerVolume ? reinterpret_cast<const void*>(lib.needControlSpeakerVolume)
                                         : reinterpret_cast<const void*>(lib.isCaptureCardCamera);
        bool result = Called("the bool advice exports are cdecl", fn, nullptr, 1, args, 0) != 0;
        if (!Check(result == c.result, c.speakerVolume ? "QMHost_NeedControlSpeakerVolume's answer"
                                                       : "QMHost_IsCaptureCardCamera's answer")) {
            Write("      ");
            Write(c.name ? c.name : "(null)");
            Write("\n");
        }
    }
}

// With a stack class behind an identifier the mute round trip tells Control
// and Query apart; without one the identifier names no stack yet.
void Stacks(Library& lib) {
    const char* const ids[] = {kStackIdJabra, kStackIdLogitech, kStackIdRevolabs};
    for (const char* id : ids) {
        Client client;
        IQMHost* host = lib.create(&client);
        if (!Check(host != nullptr, "CreateQMHost returns a host")) return;
        bool started = host->SelectStack(id);
        if (!host->IsReady()) {
            Check(!started, "SelectStack is false when no stack is in place");
            Note("no stack class behind an identifier in this DLL yet");
            lib.destroy(host);
            continue;
        }
        const unsigned char on = 1, off = 0, ringing = HostCallRinging, idle = HostCallIdle;
        unsigned char byte = 0xAA;
        unsigned muteOn[] = {HostItemMute, Arg(&on)}, muteOff[] = {HostItemMute, Arg(&off)};
        unsigned query[] = {HostItemMute, Arg(&byte)};
        Called("Control pops 8 bytes", mini::Slot(host, kControl), host, 2, muteOn, 8);
        Check(Called("Query pops 8 bytes", mini::Slot(host, kQuery), host, 2, query, 8) == 1 && byte == 1,
              "slot 2 Control mutes, slot 3 Query reads 1");
        Called("Control pops 8 bytes", mini::Slot(host, kControl), host, 2, muteOff, 8);
        byte = 0xAA;
        Check(Called("Query pops 8 bytes", mini::Slot(host, kQuery), host, 2, query, 8) == 1 && byte == 0,
              "slot 2 Control unmutes, slot 3 Query reads 0");
        host->Control(HostItemCallState, &ringing);
        host->Control(HostItemCallState, &idle);
        Check(!host->SelectStack(id), "the same identifier again is false");
        Check(host->IsReady(), "and leaves the stack in place");
        lib.destroy(host);
    }
}

// --- Calls on a simulated device (qmhost_sim.dll) ----------------------------

struct Bytes {
    unsigned char b[4];
    int n;
};

// One step of a call, as the client and the device take turns. Writes are
// the reports the library must write next, in order, after this step; an
// event is the one callback the step must cause.
enum class Act {
    Select,       // SelectStack(the scenario's identifier) is true
    Control,      // Control(item, value)
    Device,       // the device sends input once
    Press,        // a control whose state only counts when it changes:
                  // the release (writes[3]) then the press, once each
    QueryMute,    // Query(HostItemMute) is true and gives value
};

const int kNoEvent = -1;
const int kAnyEndpoint = -2;

const Client::Event kAnswered = {0, HostActionAnswer, 0, 0};
const Client::Event kHungUp = {0, HostActionHangUp, 0, 0};
const Client::Event kMutedOn = {1, HostItemMute, 1, 0};
const Client::Event kMutedOff = {1, HostItemMute, 0, 0};
const Client::Event kNone = {kNoEvent, 0, 0, 0};

struct Step {
    Act act;
    int item;
    unsigned char value;
    Bytes input;
    bool vendor;  // the input comes from the vendor interface
    Client::Event event;
    Bytes writes[4];
    int writeCount;
    int captureMuted;  // the capture endpoint afterwards: 1, 0, or kAnyEndpoint
};

Step Select(Bytes w0 = {{}, 0}) {
    return Step{Act::Select, 0, 0, {}, false, kNone, {w0}, w0.n ? 1 : 0, kAnyEndpoint};
}

Step Ctl(int item, unsigned char value, int writeCount = 0, Bytes w0 = {}, Bytes w1 = {}, Bytes w2 = {},
         Bytes w3 = {}) {
    return Step{Act::Control, item, value, {}, false, kNone, {w0, w1, w2, w3}, writeCount, kAnyEndpoint};
}

Step Dev(Act act, Bytes input, Client::Event event, int writeCount = 0, Bytes w0 = {}) {
    return Step{act, 0, 0, input, false, event, {w0}, writeCount, kAnyEndpoint};
}

// A press whose release comes first: the writes after it are w0 alone.
Step Press(Bytes release, Bytes press, Client::Event event, Bytes w0) {
    return Step{Act::Press, 0, 0, press, false, event, {w0, {}, {}, release}, 1, kAnyEndpoint};
}

Step Query(unsigned char value) { return Step{Act::QueryMute, 0, value, {}, false, kNone, {}, 0, kAnyEndpoint}; }

Bytes B3(unsigned char a, unsigned char b, unsigned char c) { return Bytes{{a, b, c}, 3}; }
Bytes B2(unsigned char a, unsigned char b) { return Bytes{{a, b}, 2}; }

void WriteBytes(const unsigned char* b, int n) {
    for (int i = 0; i < n; ++i) {
        char text[4] = {"0123456789ABCDEF"[b[i] >> 4], "0123456789ABCDEF"[b[i] & 15], ' ', 0};
        Write(text);
    }
}

struct Device {
    int family;
    int productId;
    const char* stackId;
};

const unsigned long kWaitMs = 3000;

// Checks the writes expected since `seen`; returns the new count seen.
int CheckWrites(Library& lib, int index, int seen, const Step& step, int stepNumber) {
    if (step.writeCount == 0) return seen;
    if (!Check(lib.sim.waitReports(index, QMSimTelephony, seen + step.writeCount, kWaitMs) == 1, "the device received the reports")) {
        Write("      step ");
        mini::WriteNumber(stepNumber);
        Write(": ");
        mini::WriteNumber(lib.sim.reportCount(index, QMSimTelephony) - seen);
        Write(" of ");
        mini::WriteNumber(step.writeCount);
        Write(" reports arrived\n");
    }
    for (int i = 0; i < step.writeCount; ++i) {
        unsigned char got[8];
        int n = lib.sim.getReport(index, QMSimTelephony, seen + i, got, sizeof(got));
        const Bytes& want = step.writes[i];
        bool same = n == want.n;
        for (int k = 0; same && k < n; ++k) same = got[k] == want.b[k];
        if (!Check(same, "the device received these bytes")) {
            Write("      step ");
            mini::WriteNumber(stepNumber);
            Write(", report ");
            mini::WriteNumber(i);
            Write(": expected ");
            WriteBytes(want.b, want.n);
            Write(", got ");
            if (n < 0) Write("nothing");
            else WriteBytes(got, n < 8 ? n : 8);
            Write("\n");
        }
    }
    return seen + step.writeCount;
}

void CheckEvent(const Client& client, int at, const Client::Event& want, unsigned long clientThread,
                int stepNumber) {
    bool arrived = client.WaitFor(at + 1, kWaitMs);
    const Client::Event& got = client.events[at];
    if (!Check(arrived && client.Is(at, want.kind, want.first, want.second), "the client received the callback")) {
        Write("      step ");
        mini::WriteNumber(stepNumber);
        Write(": expected ");
        Write(want.kind == 0 ? "OnCallAction(" : "OnStatusChanged(");
        mini::WriteNumber(want.first);
        Write(", ");
        mini::WriteNumber(want.second);
        Write("), got ");
        if (!arrived) {
            Write("none\n");
            return;
        }
        Write(got.kind == 0 ? "OnCallAction(" : "OnStatusChanged(");
        mini::WriteNumber(got.first);
        Write(", ");
        mini::WriteNumber(got.second);
        Write(")\n");
    }
    Check(got.thread != clientThread, "the callback runs on a library thread, not the client's");
}

// Plays a whole call on a fresh simulated device through the DLL's exports
// and vtables, then destroys the host and requires a clean bus.
void PlayCall(Library& lib, const Device& device, const Step* steps, int stepCount, bool apartment) {
    if (!Check(lib.sim.begin() == 1, "QMSim_Begin installs the simulation")) return;
    if (apartment) Check(lib.sim.enterApartment() == 1, "the client's thread has an apartment");
    int index = lib.sim.attachDevice(device.family, 0, device.productId, nullptr);
    Check(index >= 0, "QMSim_AttachDevice attaches the device");

    const unsigned long clientThread = GetCurrentThreadId();
    Client client;
    IQMHost* host = lib.create(&client);
    int writes = 0, events = 0;
    Check(host != nullptr, "CreateQMHost returns a host");
    // A failed step leaves the rest of the call meaningless: stop there.
    for (int s = 0, failures = g_failures; host && index >= 0 && s < stepCount && failures == g_failures; ++s) {
        const Step& step = steps[s];
        int iface = step.vendor ? QMSimVendor : QMSimTelephony;
        switch (step.act) {
        case Act::Select:
            Check(host->SelectStack(device.stackId), "SelectStack starts the stack");
            Check(host->IsReady(), "IsReady after the selection");
            break;
        case Act::Control:
            host->Control(step.item, &step.value);
            break;
        case Act::Device:
            Check(lib.sim.sendReport(index, iface, step.input.b, step.input.n) == 1, "QMSim_SendReport");
            break;
        case Act::Press:
            lib.sim.sendReport(index, iface, step.writes[3].b, step.writes[3].n);
            lib.sim.sendReport(index, iface, step.input.b, step.input.n);
            break;
        case Act::QueryMute: {
            unsigned char byte = 0xAA;
            if (!Check(host->Query(HostItemMute, &byte) && byte == step.value, "Query gives the mute state")) {
                Write("      step ");
                mini::WriteNumber(s);
                Write(": byte ");
                mini::WriteNumber(byte);
                Write("\n");
            }
            break;
        }
        }
        if (step.event.kind != kNoEvent) {
            CheckEvent(client, events, step.event, clientThread, s);
            ++events;
        }
        writes = CheckWrites(lib, index, writes, step, s);
        if (step.captureMuted != kAnyEndpoint) {
            // Set on the stack's own thread, after Control returned.
            Check(lib.sim.waitIndicator(index, QMSimMuted, step.captureMuted, kWaitMs) == 1,
                  "the capture endpoint's mute");
        }
    }
    lib.destroy(host);
    // The device let go of is shown idle: each of its indicator reports
    // once (Revolabs: none).
    if (device.family != QMSimRevolabs) {
        const int released = device.family == QMSimLogitech && device.productId != 0x084C ? 3 : 1;
        const int indicators[3] = {QMSimRinging, QMSimOffHook, QMSimMuted};
        for (int i = 0; i < 3; ++i) {
            Check(lib.sim.waitIndicator(index, indicators[i], 0, kWaitMs) == 1, "a released device shows nothing");
        }
        writes += released;
    }

    // The stack and its threads are gone: a device report now reaches no one.
    const unsigned char late[] = {0x02, 0x07, 0x00};
    int after = client.Count();
    lib.sim.sendReport(index, QMSimTelephony, late, device.family == QMSimJabra ? 3 : 2);
    Sleep(200);
    Check(client.Count() == after, "no callback after DestroyQMHost");
    Check(client.Count() == events, "exactly the expected callbacks");
    if (!Check(lib.sim.reportCount(index, QMSimTelephony) == writes && lib.sim.reportCount(index, QMSimVendor) == 0,
               "no report beyond the expected ones")) {
        Write("      ");
        mini::WriteNumber(lib.sim.reportCount(index, QMSimTelephony));
        Write(" reports written, ");
        mini::WriteNumber(writes);
        Write(" expected\n");
    }

    if (apartment) lib.sim.leaveApartment();
    int clean = lib.sim.end();
    if (!Check(clean == 0, "QMSim_End: nothing left open (handles, events, threads, libraries)")) {
        char leaks[512];
        lib.sim.leaks(leaks, sizeof(leaks));
        Write("      left: ");
        Write(leaks);
        Write("\n");
    }
}

const unsigned char kRinging = HostCallRinging, kActive = HostCallActive, kIdle = HostCallIdle;

// The typical call: rings, answered on the device, muted on the device,
// unmuted by the client, ended by the client.
void SimJabra(Library& lib) {
    const Step kCall[] = {
        Select(),
        Ctl(HostItemCallState, kRinging, 2, B3(0x02, 0x00, 0x00), B3(0x02, 0x04, 0x00)),
        Dev(Act::Device, B3(0x02, 0x01, 0x00), kAnswered),
        Ctl(HostItemCallState, kActive, 4, B3(0x02, 0x05, 0x00), B3(0x02, 0x01, 0x00), B3(0x02, 0x03, 0x00),
            B3(0x02, 0x01, 0x00)),
        Query(0),
        Dev(Act::Device, B3(0x02, 0x07, 0x00), kMutedOn, 1, B3(0x02, 0x03, 0x00)),
        Query(1),
        Ctl(HostItemMute, 0, 1, B3(0x02, 0x01, 0x00)),
        Query(0),
        Ctl(HostItemCallState, kIdle, 1, B3(0x02, 0x00, 0x00)),
        Query(0),
    };
    PlayCall(lib, Device{QMSimJabra, 0x0420, kStackIdJabra}, kCall, sizeof(kCall) / sizeof(kCall[0]), false);
}

// Product 0x084C: one report 0x31 carries mute, off-hook and ring together.
void SimLogitechBitmask(Library& lib) {
    const Step kCall[] = {
        Select(B2(0x31, 0x00)),
        Query(0),
        Ctl(HostItemCallState, kRinging, 1, B2(0x31, 0x04)),
        Dev(Act::Device, B2(0x08, 0x03), kAnswered),
        Ctl(HostItemCallState, kActive, 1, B2(0x31, 0x02)),
        // The device's own mute press is reported and written nowhere.
        Dev(Act::Device, B2(0x08, 0x10), kMutedOn),
        Query(1),
        Ctl(HostItemMute, 1, 1, B2(0x31, 0x03)),
        // No hang-up report counts in an active call in this style.
        Ctl(HostItemCallState, kIdle, 1, B2(0x31, 0x01)),
        Query(1),
    };
    PlayCall(lib, Device{QMSimLogitech, 0x084C, kStackIdLogitech}, kCall, sizeof(kCall) / sizeof(kCall[0]), false);
}

// Any other product: one report per indicator, and a hang-up on the device.
void SimLogitechSeparate(Library& lib) {
    const Step kCall[] = {
        Select(B2(0x09, 0x00)),
        Ctl(HostItemCallState, kRinging, 3, B2(0x17, 0x00), B2(0x20, 0x00), B2(0x18, 0x01)),
        Dev(Act::Device, B2(0x08, 0x01), kAnswered),
        Ctl(HostItemCallState, kActive, 2, B2(0x17, 0x01), B2(0x18, 0x00)),
        Dev(Act::Device, B2(0x08, 0x11), kMutedOn),
        Query(1),
        Ctl(HostItemMute, 0, 1, B2(0x09, 0x00)),
        Dev(Act::Device, B2(0x08, 0x00), kHungUp),
        Ctl(HostItemCallState, kIdle, 2, B2(0x17, 0x00), B2(0x18, 0x00)),
        Query(0),
    };
    PlayCall(lib, Device{QMSimLogitech, 0x0867, kStackIdLogitech}, kCall, sizeof(kCall) / sizeof(kCall[0]), false);
}

// No HID report is ever written; the client's mute lands on the capture
// endpoint, and the buttons act from either interface in any call state.
void SimRevolabs(Library& lib) {
    Step fromVendor = Dev(Act::Device, B2(0x02, 0x02), kMutedOn);
    fromVendor.vendor = true;
    Step mute = Ctl(HostItemMute, 1);
    mute.captureMuted = 1;
    Step unmute = Ctl(HostItemMute, 0);
    unmute.captureMuted = 0;
    Step selected = Select();
    selected.captureMuted = 0;
    const Step kCall[] = {
        selected,
        Query(0),
        Ctl(HostItemCallState, kRinging),
        Dev(Act::Device, B2(0x02, 0x04), kAnswered),
        Ctl(HostItemCallState, kActive),
        Dev(Act::Device, B2(0x02, 0x02), kMutedOn),
        Query(1),
        Dev(Act::Device, B2(0x02, 0x00), kMutedOff),
        Query(0),
        fromVendor,
        Query(1),
        Dev(Act::Device, B2(0x02, 0x03), kNone),
        mute,
        Query(1),
        unmute,
        Query(0),
        Dev(Act::Device, B2(0x02, 0x01), kHungUp),
        Ctl(HostItemCallState, kIdle),
    };
    PlayCall(lib, Device{QMSimRevolabs, 0x0001, kStackIdRevolabs}, kCall, sizeof(kCall) / sizeof(kCall[0]), true);
}

// The telephony stack on a headset of another vendor, laid out by its own
// descriptor: report 1 in, report 2 out. The typical call: rings, answered
// on the device, muted on the device, unmuted by the client, ended by the
// client.
void SimTelephonyHeadset(Library& lib) {
    const Step kCall[] = {
        Select(B2(0x02, 0x00)),
        Query(0),
        Ctl(HostItemCallState, kRinging, 1, B2(0x02, 0x04)),
        // The off-hook indicator follows the answer at once.
        Press(B2(0x01, 0x00), B2(0x01, 0x01), kAnswered, B2(0x02, 0x02)),
        Ctl(HostItemCallState, kActive, 1, B2(0x02, 0x02)),
        Dev(Act::Device, B2(0x01, 0x03), kMutedOn, 1, B2(0x02, 0x03)),
        Dev(Act::Device, B2(0x01, 0x01), kNone),  // the mute button let go
        Query(1),
        Ctl(HostItemMute, 0, 1, B2(0x02, 0x02)),
        Query(0),
        Ctl(HostItemCallState, kIdle, 1, B2(0x02, 0x00)),
        Query(0),
    };
    PlayCall(lib, Device{QMSimTelephonyHeadset, 0xC056, kStackIdTelephony}, kCall,
             sizeof(kCall) / sizeof(kCall[0]), false);
}

// The same call on a speakerphone that numbers no reports (a leading 0 on
// the wire), keeps a vendor bit beside its controls and hangs up with Drop.
void SimTelephonySpeakerphone(Library& lib) {
    const Step kCall[] = {
        Select(B3(0x00, 0x00, 0x00)),
        Ctl(HostItemCallState, kRinging, 1, B3(0x00, 0x10, 0x00)),
        Press(B2(0x00, 0x01), B2(0x00, 0x03), kAnswered, B3(0x00, 0x20, 0x00)),
        Ctl(HostItemCallState, kActive, 1, B3(0x00, 0x20, 0x00)),
        Dev(Act::Device, B2(0x00, 0x0B), kMutedOn, 1, B3(0x00, 0x20, 0x01)),
        Dev(Act::Device, B2(0x00, 0x03), kNone),
        Query(1),
        Ctl(HostItemMute, 0, 1, B3(0x00, 0x20, 0x00)),
        Dev(Act::Device, B2(0x00, 0x07), kHungUp, 1, B3(0x00, 0x00, 0x00)),
        Ctl(HostItemCallState, kIdle, 1, B3(0x00, 0x00, 0x00)),
        Query(0),
    };
    PlayCall(lib, Device{QMSimTelephonySpeakerphone, 0x0A01, kStackIdTelephony}, kCall,
             sizeof(kCall) / sizeof(kCall[0]), false);
}

struct Scenario {
    const char* name;
    void (*run)(Library&);
    bool needsSim;  // runs only on the test build with the simulated bus
};

const Scenario kScenarios[] = {
    {"entry-points", EntryPoints, false},
    {"host-slots", HostSlots, false},
    {"callback-slots", CallbackSlots, false},
    {"records", Records, false},
    {"advice", Advice, false},
    {"stacks", Stacks, false},
    {"sim-jabra", SimJabra, true},
    {"sim-logitech-bitmask", SimLogitechBitmask, true},
    {"sim-logitech-separate", SimLogitechSeparate, true},
    {"sim-revolabs", SimRevolabs, true},
    {"sim-telephony-headset", SimTelephonyHeadset, true},
    {"sim-telephony-speakerphone", SimTelephonySpeakerphone, true},
};

int Run(const mini::Arguments& args) {
    if (args.count < 2) {
        Write("usage: client.exe PATH-TO-qmhost.dll [SCENARIO...]\n");
        return 2;
    }
    for (int i = 2; i < args.count; ++i) {
        bool known = false;
        for (const Scenario& s : kScenarios) known = known || mini::Equal(s.name, args.words[i]);
        if (!known) {
            Write("client: unknown scenario ");
            Write(args.words[i]);
            Write("\n");
            return 2;
        }
    }

    Library lib;
    if (!lib.Load(args.words[1])) return 1;
    for (const Scenario& s : kScenarios) {
        bool chosen = args.count == 2 && (lib.hasSim || !s.needsSim);
        for (int i = 2; i < args.count; ++i) chosen = chosen || mini::Equal(s.name, args.words[i]);
        if (!chosen) continue;
        if (s.needsSim && !lib.hasSim) {
            Write("FAIL: ");
            Write(s.name);
            Write(" needs qmhost_sim.dll, the kit with the simulated devices\n");
            ++g_failures;
            continue;
        }
        g_scenario = s.name;
        int failuresBefore = g_failures;
        s.run(lib);
        Write(g_failures == failuresBefore ? "ok: " : "failed: ");
        Write(s.name);
        Write("\n");
    }
    FreeLibrary(lib.module);

    Write("client: ");
    mini::WriteNumber(g_checks);
    Write(" checks, ");
    mini::WriteNumber(g_failures);
    Write(" failed\n");
    return g_failures ? 1 : 0;
}

}  // namespace

extern "C" void __cdecl start() {
    mini::Arguments args;
    args.Parse(GetCommandLineA());
    ExitProcess(static_cast<unsigned>(Run(args)));
}
