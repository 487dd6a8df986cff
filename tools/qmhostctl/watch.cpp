// qmhostctl watch: drives a call by hand and prints every event as it comes.
// With --simulate the library runs in this process on the simulated device
// bus (the tests' bus, never part of the DLL) with a device of the chosen
// family, whose buttons "press" lines work.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qmhost/qmhost.h"
#include "sim/fake_core_audio.h"
#include "sim/sim_bus.h"
#include "sim/sim_hidp.h"
#include "sim/telephony_shapes.h"
#include "support/platform.h"
#include "watch.h"

namespace {

void Stamp(char* out, size_t size) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    snprintf(out, size, "%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

class PrintingCallback : public IQMHostCallback {
public:
    void OnCallAction(int action, int reserved) override {
        const char* name = action == HostActionAnswer ? "answer" : action == HostActionHangUp ? "hang up" : "?";
        Print("OnCallAction(%d %s, %d)", action, name, reserved);
    }
    void OnStatusChanged(int item, const unsigned char* value) override {
        if (item == HostItemDevice) {
            Print("device %s: OnStatusChanged(%d device, %u)", *value ? "arrived" : "removed", item, *value);
            return;
        }
        Print("OnStatusChanged(%d %s, %u %s)", item, item == HostItemMute ? "mute" : "?", *value,
              *value ? "muted" : "live");
    }

private:
    template <typename... A>
    void Print(const char* format, A... args) {
        char stamp[32];
        Stamp(stamp, sizeof(stamp));
        char text[160];
        snprintf(text, sizeof(text), format, args...);
        printf("%s [thread %lu] %s\n", stamp, GetCurrentThreadId(), text);
        fflush(stdout);
    }
};

enum Family { Jabra, Logitech, Revolabs, Telephony };

struct FamilyInfo {
    const char* name;
    const char* stackId;
};
const FamilyInfo kFamilies[] = {
    {"jabra", kStackIdJabra},
    {"logitech", kStackIdLogitech},
    {"revolabs", kStackIdRevolabs},
    {"telephony", kStackIdTelephony},
};
const int kFamilyCount = sizeof(kFamilies) / sizeof(kFamilies[0]);

// A headset of another vendor with the standard usages, Drop included.
sim::UsageDescription WatchedHeadset() {
    sim::UsageDescription d = telephonytest::StandardHeadset();
    d.fields.push_back(telephonytest::In(1, telephonytest::kTelephony, telephonytest::kDrop, 2));
    return d;
}

// The simulated device of a family and what its buttons send. The
// library's output reports are printed as it writes them, with that time.
class SimulatedDevice {
public:
    SimulatedDevice(Family family, unsigned short product) : m_family(family), m_product(product) {
        switch (family) {
        case Jabra:
            m_telephony = &Add({.path = sim::HidPath(0x0B0E, 0x0422, 3), .vendorId = 0x0B0E,
                                            .productId = 0x0422, .usagePage = 0x000B, .usage = 0x0005,
                                            .inputReportLength = 3, .outputReportLength = 3,
                                            .manufacturer = L"Jabra", .product = L"Jabra SPEAK 810"});
            Add({.path = sim::HidPath(0x0B0E, 0x0422, 5), .vendorId = 0x0B0E, .productId = 0x0422,
                             .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 64,
                             .outputReportLength = 64});
            break;
        case Logitech:
            m_telephony = &Add({.path = sim::HidPath(0x046D, product, 2), .vendorId = 0x046D,
                                            .productId = product, .usagePage = 0x000B, .usage = 0x0005,
                                            .inputReportLength = 2, .outputReportLength = 2,
                                            .manufacturer = L"Logitech", .product = L"Logi Group Speakerphone"});
            Add({.path = sim::HidPath(0x046D, product, 3), .vendorId = 0x046D, .productId = product,
                             .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 20,
                             .outputReportLength = 20});
            break;
        case Revolabs:
            // Its mute acts on the capture endpoint of its name, from the
            // thread that calls Control (this one), in a COM apartment.
            m_endpoint = m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
            m_apartment = SUCCEEDED(qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
            Add({.path = sim::HidPath(0x2ABF, 0x0505, 4), .vendorId = 0x2ABF,
                             .productId = 0x0505, .usagePage = 0xFF00, .usage = 0x0001,
                             .inputReportLength = 2, .outputReportLength = 2});
            m_telephony = &Add({.path = sim::HidPath(0x2ABF, 0x0505, 3), .vendorId = 0x2ABF,
                                            .productId = 0x0505, .usagePage = 0x000B, .usage = 0x0001,
                                            .inputReportLength = 2, .outputReportLength = 0,
                                            .manufacturer = L"Revolabs", .product = L"Revolabs FLX UC 500"});
            break;
        case Telephony:
            m_telephony = &Add(sim::UsageDevice(
                {.path = sim::HidPath(0x047F, 0xC056, 3), .vendorId = 0x047F, .productId = 0xC056,
                 .manufacturer = L"Poly", .product = L"Headset"},
                WatchedHeadset()));
            break;
        }
        m_telephony->SetWriteHook(&PrintWrite, nullptr);
    }
    ~SimulatedDevice() {
        m_telephony->SetWriteHook(nullptr, nullptr);
        if (m_apartment) qm::Api().CoUninitialize();
    }

    bool Press(const char* button) {
        bool bitmask = m_product == 0x084C;
        std::string b = button;
        switch (m_family) {
        case Jabra:
            if (b == "answer") return Send({0x02, 0x01, 0x00});
            if (b == "reject") return Send({0x02, 0x10, 0x00});
            if (b == "mute") return Send({0x02, 0x07, 0x00});
            break;
        case Logitech:
            // The device's hook switch stays where the last press left it.
            if (bitmask) {
                if (b == "answer") return Send({0x08, 0x03});
                if (b == "reject" || b == "hangup") return Send({0x08, 0x83});
                if (b == "mute") return Send({0x08, 0x10});
            } else {
                if (b == "answer") return m_hook = 0x01, Send({0x08, 0x01});
                if (b == "reject") return m_hook = 0x00, Send({0x08, 0x02}) && Send({0x08, 0x00});
                if (b == "hangup") return m_hook = 0x00, Send({0x08, 0x00});
                if (b == "mute") return Send({0x08, static_cast<unsigned char>(m_hook | 0x10)}) &&
                                        Send({0x08, m_hook});
            }
            break;
        case Telephony:
            // Report 1: Hook Switch bit 0 (stays where the last press left
            // it), Phone Mute bit 1 and Drop bit 2 (pressed and let go).
            if (b == "answer") return m_hook = 0x01, Send({0x01, 0x01});
            if (b == "hangup") return m_hook = 0x00, Send({0x01, 0x00});
            if (b == "reject") return Send({0x01, static_cast<unsigned char>(m_hook | 0x04)}) && Send({0x01, m_hook});
            if (b == "mute") return Send({0x01, static_cast<unsigned char>(m_hook | 0x02)}) && Send({0x01, m_hook});
            break;
        case Revolabs:
            if (b == "answer") return Send({0x02, 0x04});
            if (b == "hangup" || b == "reject") return Send({0x02, 0x01});
            if (b == "mute") {
                m_muted = !m_muted;
                return Send({0x02, static_cast<unsigned char>(m_muted ? 0x02 : 0x00)});
            }
            break;
        }
        return false;
    }

    // The device leaves the bus and comes back, every interface at once.
    void Unplug() {
        for (sim::Device* d : m_all) d->Unplug();
        Note("unplugged");
    }
    void Plug() {
        for (sim::Device* d : m_all) d->Replug();
        Note("plugged in");
    }
    // The system sleeps and resumes; the device's firmware comes back with
    // its own lights, which the stack's reports after the resume replace.
    void SystemSleep() {
        m_bus.Suspend();
        Note("sees the system sleep");
    }
    void SystemResume() {
        Note("sees the system resume");
        m_bus.Resume();
    }

    // After each step: a pause, so that what the step causes is printed
    // before the next step's lines; for Revolabs, what the capture
    // endpoint's mute is now.
    void AfterStep() {
        Sleep(150);
        if (m_family == Revolabs) {
            printf("capture endpoint \"Microphone (Revolabs FLX UC 500)\": %s\n",
                   m_audio.Muted(m_endpoint) ? "muted" : "live");
        }
        fflush(stdout);
    }

private:
    // On the library's writing thread, as the bus records the write (its
    // lock held: nothing here calls the bus).
    static void PrintWrite(void*, const sim::Report& report) {
        char line[256];
        Stamp(line, sizeof(line));
        size_t n = strlen(line);
        n += snprintf(line + n, sizeof(line) - n, " device <-");
        for (size_t i = 0; i < report.size() && n + 4 < sizeof(line); ++i)
            n += snprintf(line + n, sizeof(line) - n, " %02X", report[i]);
        printf("%s\n", line);
        fflush(stdout);
    }

    sim::Device& Add(const sim::DeviceConfig& config) {
        sim::Device& d = m_bus.AddDevice(config);
        m_all.push_back(&d);
        return d;
    }
    void Note(const char* what) {
        char stamp[32];
        Stamp(stamp, sizeof(stamp));
        printf("%s device %s\n", stamp, what);
        fflush(stdout);
    }

    bool Send(const sim::Report& report) {
        char stamp[32];
        Stamp(stamp, sizeof(stamp));
        printf("%s device ->", stamp);
        for (unsigned char c : report) printf(" %02X", c);
        printf("\n");
        fflush(stdout);
        // Revolabs reports its buttons on either interface; use the telephony one.
        m_telephony->PushInput(report);
        return true;
    }

    Family m_family;
    unsigned short m_product;
    sim::FakeCoreAudio m_audio;  // under the bus, which passes COM through
    size_t m_endpoint = 0;
    bool m_apartment = false;
    sim::Bus m_bus;
    std::vector<sim::Device*> m_all;
    sim::Device* m_telephony = nullptr;
    unsigned char m_hook = 0;
    bool m_muted = false;
};

int Error(const char* message, const char* detail = "") {
    fprintf(stderr, "qmhostctl: %s%s (see qmhostctl --help)\n", message, detail);
    return 2;
}

// --trace: the library's diagnostic trace for this run, to the file that
// QMHOST_TRACE names already, else to qmhost.log in the temporary directory.
// Set before the first host object, when the library reads it.
void TurnOnTrace() {
    char value[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("QMHOST_TRACE", value, sizeof(value));
    if (n == 0 || n >= sizeof(value) || strcmp(value, "0") == 0) {
        SetEnvironmentVariableA("QMHOST_TRACE", "1");
        strcpy(value, "1");
    }
    // "1" and a relative path are taken in the temporary directory.
    const bool absolute = ((value[0] == '\\' || value[0] == '/') && (value[1] == '\\' || value[1] == '/')) ||
                          (value[0] && value[1] == ':' && (value[2] == '\\' || value[2] == '/'));
    if (!absolute) {
        char name[MAX_PATH];
        strcpy(name, strcmp(value, "1") == 0 ? "qmhost.log" : value);
        DWORD directory = GetTempPathA(sizeof(value), value);
        if (directory == 0 || directory + strlen(name) >= sizeof(value)) {
            printf("trace: no temporary directory, no trace\n");
            return;
        }
        strcat(value, name);
    }
    // Other processes may append to the same file: this run's lines follow
    // the one that names its process.
    printf("trace: appending to %s (process %lu)\n", value, GetCurrentProcessId());
}

void Help(bool simulate) {
    printf("commands: ring, active, idle, mute, unmute, query, quit%s\n",
           simulate ? "; press answer|reject|hangup|mute; unplug, plug; sleep, resume" : "");
    fflush(stdout);
}

}  // namespace

int Watch(int argc, char** argv, const WatchLibrary& library) {
    bool simulate = false;
    bool trace = false;
    const char* familyName = nullptr;
    unsigned short product = 0x084C;
    std::wstring audio;
    bool audioGiven = false;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--audio") == 0 && i + 1 < argc) {
            // The endpoint's id or friendly name, as the console gave it.
            const char* text = argv[++i];
            int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
            if (n <= 0) return Error("bad audio device name ", text);
            audio.resize(static_cast<size_t>(n));
            MultiByteToWideChar(CP_ACP, 0, text, -1, &audio[0], n);
            audio.resize(static_cast<size_t>(n - 1));
            audioGiven = true;
            continue;
        }
        if (strcmp(argv[i], "--simulate") == 0) {
            simulate = true;
        } else if (strcmp(argv[i], "--trace") == 0) {
            trace = true;
        } else if (strcmp(argv[i], "--product") == 0 && i + 1 < argc) {
            char* end = nullptr;
            unsigned long value = strtoul(argv[++i], &end, 16);
            if (!*argv[i] || *end || value > 0xFFFF) return Error("bad product id ", argv[i]);
            product = static_cast<unsigned short>(value);
        } else if (!familyName && argv[i][0] != '-') {
            familyName = argv[i];
        } else {
            return Error("unexpected argument ", argv[i]);
        }
    }
    if (!familyName) return Error("watch needs a family: jabra, logitech, revolabs or telephony");
    int family = -1;
    for (int f = 0; f < kFamilyCount; ++f) {
        if (strcmp(familyName, kFamilies[f].name) == 0) family = f;
    }
    if (family < 0) return Error("unknown family ", familyName);

    std::unique_ptr<SimulatedDevice> device;
    PFN_CreateQMHost create = library.create;
    PFN_DestroyQMHost destroy = library.destroy;
    if (simulate) {
        device.reset(new SimulatedDevice(static_cast<Family>(family), product));
        create = library.createInProcess;
        destroy = library.destroyInProcess;
    }
    if (!create || !destroy) return 1;
    if (trace) TurnOnTrace();

    PrintingCallback callback;
    IQMHost* host = create(&callback);
    if (!host) return Error("no host object");
    // Arrivals and removals come as callbacks too, printed as lines.
    const unsigned char deviceReports = 1;
    host->Control(HostItemDevice, &deviceReports);
    if (audioGiven) host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(audio.c_str()));
    bool started = host->SelectStack(kFamilies[family].stackId);
    printf("%s stack %s%s\n", kFamilies[family].name, started ? "started" : "did not start",
           simulate ? " on a simulated device" : "");
    // A stack looks for its device as it starts, and takes one that comes later.
    unsigned char present = 0;
    if (started && host->Query(HostItemDevice, &present) && !present) {
        printf("no %s device found (%s); the stack takes one when it arrives\n", kFamilies[family].name,
               family == Telephony ? "no HID interface with a telephony collection and Hook Switch"
                                   : "no HID interface of the family's vendor");
    }
    Help(simulate);
    if (device) device->AfterStep();

    // Commands from a file or a pipe are shown, so that each step's lines
    // follow the step that caused them.
    const bool typed = GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR;
    char line[256];
    while (fgets(line, sizeof(line), stdin)) {
        char* end = line + strlen(line);
        while (end > line && (end[-1] == '\n' || end[-1] == '\r' || end[-1] == ' ')) *--end = 0;
        const char* command = line;
        while (*command == ' ') ++command;
        if (!*command) continue;
        if (!typed) printf("> %s\n", command);
        unsigned char value;
        if (strcmp(command, "quit") == 0) break;
        if (strcmp(command, "ring") == 0) {
            value = HostCallRinging;
            host->Control(HostItemCallState, &value);
        } else if (strcmp(command, "active") == 0) {
            value = HostCallActive;
            host->Control(HostItemCallState, &value);
        } else if (strcmp(command, "idle") == 0) {
            value = HostCallIdle;
            host->Control(HostItemCallState, &value);
        } else if (strcmp(command, "mute") == 0 || strcmp(command, "unmute") == 0) {
            value = command[0] == 'm' ? 1 : 0;
            host->Control(HostItemMute, &value);
        } else if (strcmp(command, "query") == 0) {
            value = 0xFF;
            if (host->Query(HostItemMute, &value)) printf("mute %u (%s)\n", value, value ? "muted" : "live");
            else printf("mute unknown\n");
            if (host->Query(HostItemDevice, &value)) printf("device %s\n", value ? "present" : "absent");
            if (audioGiven && host->Query(HostItemAudioDevice, &value))
                printf("audio device's own: %s\n", value ? "yes" : "no");
        } else if (strcmp(command, "unplug") == 0 && device) {
            device->Unplug();
            Sleep(100);  // the stack sees the removal
        } else if (strcmp(command, "plug") == 0 && device) {
            device->Plug();
            Sleep(1200);  // the arrival, by notification or by the stack's rescan
        } else if (strcmp(command, "sleep") == 0 && device) {
            device->SystemSleep();
        } else if (strcmp(command, "resume") == 0 && device) {
            device->SystemResume();
        } else if (strncmp(command, "press ", 6) == 0 && device) {
            if (!device->Press(command + 6)) printf("no such button: %s\n", command + 6);
        } else if (strcmp(command, "help") == 0) {
            Help(simulate);
        } else {
            printf("unknown command: %s\n", command);
        }
        fflush(stdout);
        if (device) device->AfterStep();
    }
    destroy(host);
    printf("stopped\n");
    return 0;
}
