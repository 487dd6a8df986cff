// A client built in the Visual C++ ABI, as the conferencing client is: it loads
// the shipped qmhost.dll, calls it through the exports and the tables of
// virtual operations, and checks slot order, calling conventions, the
// callback slots and the records read in place.
//
// usage: client.exe PATH-TO-qmhost.dll [SCENARIO...]   (no scenario: all)
#include "qmhost/qmhost.h"

#include "mini_runtime.h"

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
    };
    static const int kMaxEvents = 64;

    void OnCallAction(int action, int reserved) override { Add(0, action, reserved); }
    void OnStatusChanged(int item, const unsigned char* value) override { Add(1, item, value ? *value : -1); }

    bool Is(int index, int kind, int first, int second) const {
        return index < count && events[index].kind == kind && events[index].first == first &&
               events[index].second == second;
    }

    Event events[kMaxEvents];
    volatile int count = 0;

private:
    void Add(int kind, int first, int second) {
        if (count < kMaxEvents) events[count] = Event{kind, first, second};
        count = count + 1;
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
        return ok;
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
    Check(client.count == 0, "creating and destroying calls no callback");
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
    Check(client.count == 0, "no callback without a device");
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
    Check(client.count == 2, "two calls, two events");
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

struct Scenario {
    const char* name;
    void (*run)(Library&);
};

// Further scenarios (a simulated device behind a test build of the library)
// are added here and chosen by name on the command line.
const Scenario kScenarios[] = {
    {"entry-points", EntryPoints}, {"host-slots", HostSlots}, {"callback-slots", CallbackSlots},
    {"records", Records},          {"advice", Advice},        {"stacks", Stacks},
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
        bool chosen = args.count == 2;
        for (int i = 2; i < args.count; ++i) chosen = chosen || mini::Equal(s.name, args.words[i]);
        if (!chosen) continue;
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
