// qmhostctl watch: drives a call by hand, one command at a time, and prints
// what the library did: every report written and read (from the library's
// own trace, with its times), what the stack made of each report it read,
// when each command was finished, and every callback. The library's code
// runs in this process: on the machine's devices, or with --simulate on the
// simulated device bus (the tests' bus, never part of the DLL) with a device
// of the chosen family, whose buttons "press" lines work.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "hid/container_id.h"
#include "qmhost/hid.h"
#include "qmhost/qmhost.h"
#include "sim/fake_core_audio.h"
#include "sim/sim_bus.h"
#include "sim/sim_hidp.h"
#include "sim/telephony_shapes.h"
#include "stacks/families.h"
#include "support/diag_trace.h"
#include "support/platform.h"
#include "text.h"
#include "watch.h"

namespace {

void Stamp(char* out, size_t size) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    snprintf(out, size, "%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

// How long a command may take: a few bounded writes, each about a second,
// and a cancellation.
const DWORD kCommandLimitMs = 15000;
const DWORD kReportLimitMs = 5000;
// The host keeps at most this many characters of HostItemAudioDevice.
const size_t kAudioTextLimit = 1023;

// The library's trace as it is written, in this process. Shows the lines a
// support engineer reads (reports, decisions, devices taken and lost) and
// follows the command thread's progress; the rest goes only to the file
// that --trace or QMHOST_TRACE names.
class TraceView {
public:
    TraceView() : m_changed(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_main(GetCurrentThreadId()) {
        InitializeCriticalSection(&m_lock);
    }
    ~TraceView() {
        qm::SetDiagTraceObserver(nullptr, nullptr);
        CloseHandle(m_changed);
        DeleteCriticalSection(&m_lock);
    }
    void Attach() { qm::SetDiagTraceObserver(&Observe, this); }

    unsigned long QueuedHere() { return Read(m_queuedHere); }
    unsigned long QueuedAny() { return Read(m_queuedAny); }
    unsigned long Reports() { return Read(m_reports); }

    // Until the command thread has finished the work numbered `serial`;
    // false after the limit.
    bool WaitDone(unsigned long serial, DWORD limit) {
        return WaitFor([&] { return m_done >= serial; }, limit);
    }
    bool WaitReports(unsigned long count, DWORD limit) {
        return WaitFor([&] { return m_reports >= count; }, limit);
    }

    // Interfaces opened since the last call, for DescribeTaken.
    std::vector<std::string> TakeOpened() {
        EnterCriticalSection(&m_lock);
        std::vector<std::string> opened;
        opened.swap(m_opened);
        LeaveCriticalSection(&m_lock);
        return opened;
    }

private:
    static void Observe(void* context, const char* line, size_t prefix) {
        static_cast<TraceView*>(context)->Handle(line, prefix);
    }

    unsigned long Read(const unsigned long& value) {
        EnterCriticalSection(&m_lock);
        unsigned long v = value;
        LeaveCriticalSection(&m_lock);
        return v;
    }

    template <typename Ready>
    bool WaitFor(Ready ready, DWORD limit) {
        const DWORD start = GetTickCount();
        for (;;) {
            EnterCriticalSection(&m_lock);
            const bool done = ready();
            if (!done) ResetEvent(m_changed);
            LeaveCriticalSection(&m_lock);
            if (done) return true;
            const DWORD spent = GetTickCount() - start;
            if (spent >= limit || WaitForSingleObject(m_changed, limit - spent) == WAIT_FAILED) return false;
        }
    }

    // After "N bytes ": the bytes, as the trace gives them.
    static const char* Bytes(const char* text) {
        const char* b = strstr(text, " bytes");
        return b ? b + 6 : "";
    }

    // On the tracing thread, the trace's lock held: nothing here calls the
    // library.
    void Handle(const char* line, size_t prefix) {
        const char* text = line + prefix;
        char time[16] = {};
        // "YYYY-MM-DD HH:MM:SS.mmm [thread N] "
        if (prefix > 23) memcpy(time, line + 11, 12);
        EnterCriticalSection(&m_lock);
        if (const char* at = Starts(text, "hid_write ")) {
            Print("%s device <-%s\n", time, Bytes(at));
        } else if (const char* r = Starts(text, "hid_read ")) {
            ++m_reports;
            Print("%s device ->%s\n", time, Bytes(r));
        } else if (Starts(text, "hid device ") && strstr(text, " failed: ")) {
            Print("%s device failed%s\n", time, strstr(text, " failed: ") + 7);
        } else if (Starts(text, "hid_open_path ")) {
            const char* opened = strstr(text, ": device ");
            if (opened && strstr(text, " opened")) {
                m_opened.push_back(std::string(text + 14, opened));
            } else {
                Print("%s %s\n", time, text);
            }
        } else if (Starts(text, "stack ")) {
            const char* rest = strstr(text, ": ");
            rest = rest ? rest + 2 : text;
            unsigned long serial = 0;
            if (const char* report = Starts(rest, "report: ")) {
                Print("%s   stack: %s\n", time, report);
            } else if (sscanf(rest, "work %lu queued", &serial) == 1) {
                if (GetCurrentThreadId() == m_main) m_queuedHere = serial;
                if (serial > m_queuedAny) m_queuedAny = serial;
            } else if (sscanf(rest, "work through %lu done", &serial) == 1) {
                m_done = serial;
                const char* verdict = strstr(rest, "done ");
                Print("%s   %s\n", time, verdict ? verdict : rest);
            } else {
                Print("%s %s\n", time, rest);
            }
        } else if (Starts(text, "removal: ") || Starts(text, "arrival: ") || Starts(text, "query-remove") ||
                   Starts(text, "device choice")) {
            Print("%s %s\n", time, text);
        }
        SetEvent(m_changed);
        LeaveCriticalSection(&m_lock);
    }

    static const char* Starts(const char* text, const char* head) {
        const size_t n = strlen(head);
        return strncmp(text, head, n) == 0 ? text + n : nullptr;
    }

    CRITICAL_SECTION m_lock;
    HANDLE m_changed;
    const DWORD m_main;
    unsigned long m_queuedHere = 0, m_queuedAny = 0, m_done = 0, m_reports = 0;
    std::vector<std::string> m_opened;
};

TraceView* g_view = nullptr;

// The interfaces a stack opened: path, product, ids and container, as the
// library enumerates and reads them.
void DescribeTaken() {
    if (!g_view) return;
    for (const std::string& path : g_view->TakeOpened()) {
        Print("device taken: %s\n", path.c_str());
        hid_device_info* list = hid_enumerate(0, 0);
        for (const hid_device_info* d = list; d; d = d->next) {
            if (!d->path || _stricmp(d->path, path.c_str()) != 0) continue;
            Print("  product \"%s\" by \"%s\", vendor %04X product %04X, usage page %04X usage %04X\n",
                  Utf8(d->product_string).c_str(), Utf8(d->manufacturer_string).c_str(), d->vendor_id,
                  d->product_id, d->usage_page, d->usage);
        }
        hid_free_enumeration(list);
        const char* paths[] = {path.c_str()};
        qm::ContainerId container;
        qm::hid::ReadContainerIds(paths, 1, &container);
        char text[40];
        qm::FormatContainerId(container, text);
        Print("  container id %s\n", text);
    }
}

class PrintingCallback : public IQMHostCallback {
public:
    void OnCallAction(int action, int reserved) override {
        static const char* const kNames[] = {"answer", "hang up", "hold", "resume", "redial"};
        const char* name = action >= 0 && action <= HostActionRedial ? kNames[action] : "?";
        Line("OnCallAction(%d %s, %d)", action, name, reserved);
    }
    void OnStatusChanged(int item, const unsigned char* value) override {
        if (item == HostItemDevice) {
            Line("device %s: OnStatusChanged(%d device, %u)", *value ? "arrived" : "removed", item, *value);
            // A callback may call the library: the interface it took.
            if (*value) DescribeTaken();
            return;
        }
        Line("OnStatusChanged(%d %s, %u %s)", item, item == HostItemMute ? "mute" : "?", *value,
             *value ? "muted" : "live");
    }

private:
    template <typename... A>
    void Line(const char* format, A... args) {
        char stamp[32];
        Stamp(stamp, sizeof(stamp));
        char text[160];
        snprintf(text, sizeof(text), format, args...);
        Print("%s [thread %lu] %s\n", stamp, GetCurrentThreadId(), text);
    }
};

// A headset of another vendor with the standard usages, Drop, Flash and
// Redial included, and the Hold light.
sim::UsageDescription WatchedHeadset() {
    using namespace telephonytest;
    sim::UsageDescription d = StandardHeadset();
    d.fields.push_back(In(1, kTelephony, kDrop, 2));
    d.fields.push_back(In(1, kTelephony, kFlash, 3));
    d.fields.push_back(In(1, kTelephony, kRedial, 4));
    d.fields.push_back(Out(2, kLed, kLedHold, 3));
    return d;
}

// A family's buttons, as "press" names them.
const char* Buttons(QM::FamilyKind family, unsigned short product) {
    switch (family) {
    case QM::kFamilyJabra: return "answer, reject, mute, flash";
    case QM::kFamilyLogitech:
        return product == QM::kLogitechBitmaskProduct ? "answer, reject, hangup, mute"
                                                      : "answer, reject, hangup, mute, flash, redial";
    case QM::kFamilyRevolabs: return "answer, reject, hangup, mute";
    default: return "answer, reject, hangup, mute, flash, redial";
    }
}

// Where the simulated device keeps its Hold light: report, byte, bit.
struct HoldLight {
    unsigned char report;
    unsigned char mask;
};

// The simulated device of a family and what its buttons send. What the
// library writes and reads shows in its trace.
class SimulatedDevice {
public:
    SimulatedDevice(QM::FamilyKind family, unsigned short product) : m_family(family), m_product(product) {
        const unsigned short jabra = QM::FamilyOf(QM::kFamilyJabra).vendorId;
        const unsigned short logitech = QM::FamilyOf(QM::kFamilyLogitech).vendorId;
        const unsigned short revolabs = QM::FamilyOf(QM::kFamilyRevolabs).vendorId;
        switch (family) {
        case QM::kFamilyJabra:
            // Its descriptor declares the family's report 02, with Flash and
            // the Hold light in bit 3.
            m_telephony = &Add(sim::UsageDevice({.path = sim::HidPath(jabra, product, 3), .vendorId = jabra,
                                                 .productId = product, .manufacturer = L"Jabra",
                                                 .product = L"Jabra SPEAK 810"},
                                                telephonytest::Speak810HoldTelephony()));
            m_hold = {0x02, 0x08};
            Add({.path = sim::HidPath(jabra, product, 5), .vendorId = jabra, .productId = product,
                 .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 64, .outputReportLength = 64});
            break;
        case QM::kFamilyLogitech:
            if (product == QM::kLogitechBitmaskProduct) {
                m_telephony = &Add({.path = sim::HidPath(logitech, product, 2), .vendorId = logitech,
                                    .productId = product, .usagePage = 0x000B, .usage = 0x0005,
                                    .inputReportLength = 2, .outputReportLength = 2, .manufacturer = L"Logitech",
                                    .product = L"Logi Group Speakerphone"});
            } else {
                // The separate style's descriptor: Flash and Redial in report
                // 08, the Hold light report 20.
                m_telephony = &Add(sim::UsageDevice({.path = sim::HidPath(logitech, product, 2), .vendorId = logitech,
                                                     .productId = product, .manufacturer = L"Logitech",
                                                     .product = L"Logi Group Speakerphone"},
                                                    telephonytest::LogitechSeparateTelephony()));
                m_hold = {0x20, 0x01};
            }
            Add({.path = sim::HidPath(logitech, product, 3), .vendorId = logitech, .productId = product,
                 .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 20, .outputReportLength = 20});
            break;
        case QM::kFamilyRevolabs:
            // Its mute acts on the capture endpoint of its name, from the
            // stack's command thread.
            m_endpoint = m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
            m_apartment = SUCCEEDED(qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
            Add({.path = sim::HidPath(revolabs, product, 4), .vendorId = revolabs, .productId = product,
                 .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 2, .outputReportLength = 2});
            m_telephony = &Add({.path = sim::HidPath(revolabs, product, 3), .vendorId = revolabs,
                                .productId = product, .usagePage = 0x000B, .usage = 0x0001,
                                .inputReportLength = 2, .outputReportLength = 0, .manufacturer = L"Revolabs",
                                .product = L"Revolabs FLX UC 500"});
            break;
        default:
            m_telephony = &Add(sim::UsageDevice({.path = sim::HidPath(0x047F, product, 3), .vendorId = 0x047F,
                                                 .productId = product, .manufacturer = L"Poly",
                                                 .product = L"Headset"},
                                                WatchedHeadset()));
            m_hold = {0x02, 0x08};
            break;
        }
    }
    ~SimulatedDevice() {
        if (m_apartment) qm::Api().CoUninitialize();
    }

    // The reports a press sends, none for a button the family lacks.
    std::vector<sim::Report> Press(const std::string& b) {
        const bool bitmask = m_product == QM::kLogitechBitmaskProduct;
        switch (m_family) {
        case QM::kFamilyJabra:
            if (b == "answer") return {{0x02, 0x01, 0x00}};
            if (b == "reject") return {{0x02, 0x10, 0x00}};
            if (b == "mute") return {{0x02, 0x07, 0x00}};
            if (b == "flash") {
                // With the hook where the Off-Hook light (bit 0) puts it.
                const unsigned char hook = Lit({0x02, 0x01}) ? 0x01 : 0x00;
                return {{0x02, static_cast<unsigned char>(hook | 0x08), 0x00}, {0x02, hook, 0x00}};
            }
            break;
        case QM::kFamilyLogitech:
            // The device's hook switch stays where the last press left it.
            if (bitmask) {
                if (b == "answer") return {{0x08, 0x03}};
                if (b == "reject" || b == "hangup") return {{0x08, 0x83}};
                if (b == "mute") return {{0x08, 0x10}};
            } else {
                if (b == "answer") return m_hook = 0x01, std::vector<sim::Report>{{0x08, 0x01}};
                if (b == "reject") return m_hook = 0x00, std::vector<sim::Report>{{0x08, 0x02}, {0x08, 0x00}};
                if (b == "hangup") return m_hook = 0x00, std::vector<sim::Report>{{0x08, 0x00}};
                if (b == "mute") return {{0x08, static_cast<unsigned char>(m_hook | 0x10)}, {0x08, m_hook}};
                if (b == "flash" || b == "redial") {
                    // The hook as the Off-Hook light (report 17) shows it.
                    m_hook = Lit({0x17, 0x01}) ? 0x01 : 0x00;
                    const unsigned char bit = b == "flash" ? 0x04 : 0x08;
                    return {{0x08, static_cast<unsigned char>(m_hook | bit)}, {0x08, m_hook}};
                }
            }
            break;
        case QM::kFamilyRevolabs:
            if (b == "answer") return {{0x02, 0x04}};
            if (b == "hangup" || b == "reject") return {{0x02, 0x01}};
            if (b == "mute") {
                m_muted = !m_muted;
                return {{0x02, static_cast<unsigned char>(m_muted ? 0x02 : 0x00)}};
            }
            break;
        default:
            // Report 1: Hook Switch bit 0 (stays where the last press left
            // it), Phone Mute bit 1 and Drop bit 2 (pressed and let go).
            if (b == "answer") return m_hook = 0x01, std::vector<sim::Report>{{0x01, 0x01}};
            if (b == "hangup") {
                // In a held call its hook went down with the Off-Hook light:
                // the user lifts it to put it down.
                if (Lit({0x02, 0x08}) && !Lit({0x02, 0x02})) return m_hook = 0x00, std::vector<sim::Report>{{0x01, 0x01}, {0x01, 0x00}};
                return m_hook = 0x00, std::vector<sim::Report>{{0x01, 0x00}};
            }
            if (b == "reject") return {{0x01, static_cast<unsigned char>(m_hook | 0x04)}, {0x01, m_hook}};
            if (b == "mute") return {{0x01, static_cast<unsigned char>(m_hook | 0x02)}, {0x01, m_hook}};
            if (b == "flash" || b == "redial") {
                // Its hook follows its Off-Hook light (bit 1), which a hold
                // clears: Flash in a held call comes with the hook down.
                if (Lit({0x02, 0x08})) m_hook = Lit({0x02, 0x02}) ? 0x01 : 0x00;
                const unsigned char bit = b == "flash" ? 0x08 : 0x10;
                return {{0x01, static_cast<unsigned char>(m_hook | bit)}, {0x01, m_hook}};
            }
            break;
        }
        return {};
    }
    // Revolabs reports its buttons on either interface; the telephony one.
    void Send(const sim::Report& report) { m_telephony->PushInput(report); }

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

    // For Revolabs, what the capture endpoint's mute is after a step; for
    // a device with a Hold light, the light when it changed.
    void AfterStep() {
        if (m_family == QM::kFamilyRevolabs) {
            Print("capture endpoint \"Microphone (Revolabs FLX UC 500)\": %s\n",
                  m_audio.Muted(m_endpoint) ? "muted" : "live");
        }
        if (m_hold.report) {
            const int lit = Lit(m_hold) ? 1 : 0;
            if (lit != m_holdShown) Print("device's Hold light: %s\n", lit ? "on" : "off");
            m_holdShown = lit;
        }
    }

private:
    // The light as the library's last report for it left it.
    bool Lit(HoldLight light) const {
        bool on = false;
        for (const sim::Report& r : m_telephony->Writes()) {
            if (r.size() > 1 && r[0] == light.report) on = (r[1] & light.mask) != 0;
        }
        return on;
    }

    sim::Device& Add(const sim::DeviceConfig& config) {
        sim::Device& d = m_bus.AddDevice(config);
        m_all.push_back(&d);
        return d;
    }
    void Note(const char* what) {
        char stamp[32];
        Stamp(stamp, sizeof(stamp));
        Print("%s device %s\n", stamp, what);
    }

    QM::FamilyKind m_family;
    unsigned short m_product;
    sim::FakeCoreAudio m_audio;  // under the bus, which passes COM through
    size_t m_endpoint = 0;
    bool m_apartment = false;
    sim::Bus m_bus;
    std::vector<sim::Device*> m_all;
    sim::Device* m_telephony = nullptr;
    unsigned char m_hook = 0;
    bool m_muted = false;
    HoldLight m_hold = {0, 0};  // none
    int m_holdShown = 0;
};

int Error(const char* message, const char* detail = "") {
    PrintError("qmhostctl: watch: %s%s (see qmhostctl --help)\n", message, detail);
    return 2;
}

// --trace: the library's diagnostic trace for this run, to the file that
// QMHOST_TRACE names already, else to qmhost.log in the temporary directory.
// Set before the library's first trace point, when it reads the setting.
// Says where, or why no file will be written.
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
            Print("trace: no temporary directory, no trace file\n");
            return;
        }
        strcat(value, name);
    }
    // The library writes only a plain file it can open to append.
    const DWORD attributes = GetFileAttributesA(value);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Print("trace: %s is a folder, not a file: no trace file is written\n", value);
        return;
    }
    HANDLE file = CreateFileA(value, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        char message[256] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, message,
                       sizeof(message), nullptr);
        for (char* end = message + strlen(message); end > message && (end[-1] == '\n' || end[-1] == '\r');) *--end = 0;
        Print("trace: cannot write %s (error %lu: %s): no trace file is written\n", value, error, message);
        return;
    }
    CloseHandle(file);
    // Other processes may append to the same file: this run's lines follow
    // the one that names its process.
    Print("trace: appending to %s (process %lu)\n", value, GetCurrentProcessId());
}

void Help(bool simulate, QM::FamilyKind family, unsigned short product) {
    if (simulate) {
        Print("commands: ring, active, hold, resume, idle, mute, unmute, query, quit; press %s; unplug, plug; "
              "sleep, wake\n",
              Buttons(family, product));
    } else {
        Print("commands: ring, active, hold, resume, idle, mute, unmute, query, quit\n");
    }
}

// A line of any length from standard input; false at its end.
bool ReadLine(std::string& line) {
    line.clear();
    char chunk[256];
    while (fgets(chunk, sizeof(chunk), stdin)) {
        line += chunk;
        if (!line.empty() && line.back() == '\n') return true;
    }
    return !line.empty();
}

}  // namespace

int Watch(int argc, char** argv) {
    bool simulate = false;
    bool trace = false;
    const char* familyName = nullptr;
    int product = -1;
    std::wstring audio;
    bool audioGiven = false;
    for (int i = 0; i < argc; ++i) {
        const bool last = i + 1 >= argc;
        if (strcmp(argv[i], "--audio") == 0) {
            if (last) return Error("--audio needs an audio endpoint's id or friendly name");
            // UTF-8 from the command line's UTF-16 (main.cpp).
            audio = Wide(argv[++i]);
            audioGiven = true;
        } else if (strcmp(argv[i], "--simulate") == 0) {
            simulate = true;
        } else if (strcmp(argv[i], "--trace") == 0) {
            trace = true;
        } else if (strcmp(argv[i], "--product") == 0) {
            if (last) return Error("--product needs a product id in hexadecimal");
            char* end = nullptr;
            unsigned long value = strtoul(argv[++i], &end, 16);
            if (!*argv[i] || *end || value > 0xFFFF) return Error("bad product id ", argv[i]);
            product = static_cast<int>(value);
        } else if (!familyName && argv[i][0] != '-') {
            familyName = argv[i];
        } else {
            return Error("unexpected argument ", argv[i]);
        }
    }
    std::string names;
    for (int f = 0; f < QM::kFamilyCount; ++f) {
        names += names.empty() ? "" : f + 1 == QM::kFamilyCount ? " or " : ", ";
        names += QM::kFamilies[f].name;
    }
    if (!familyName) return Error("a family is needed: ", names.c_str());
    const QM::FamilyInfo* family = QM::FamilyNamed(familyName);
    if (!family) return Error(("unknown family " + std::string(familyName) + "; the families are ").c_str(),
                              names.c_str());
    if (product >= 0 && !simulate) return Error("--product is for --simulate: the stack takes any product");
    if (product < 0) product = family->defaultProduct;

    if (trace) TurnOnTrace();
    TraceView view;
    g_view = &view;
    view.Attach();

    std::unique_ptr<SimulatedDevice> device;
    if (simulate) device.reset(new SimulatedDevice(family->kind, static_cast<unsigned short>(product)));

    PrintingCallback callback;
    IQMHost* host = CreateQMHost(&callback);
    if (!host) return Error("no host object");
    // Arrivals and removals come as callbacks too, printed as lines.
    const unsigned char deviceReports = 1;
    host->Control(HostItemDevice, &deviceReports);
    // Hold, resume and redial from the device's buttons are printed too.
    host->Control(HostItemCallActions, &deviceReports);
    const bool audioIgnored = audio.size() > kAudioTextLimit;
    if (audioIgnored) {
        Print("audio device: the text is %u characters, more than the %u the library keeps: it is ignored\n",
              static_cast<unsigned>(audio.size()), static_cast<unsigned>(kAudioTextLimit));
    }
    if (audioGiven) host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(audio.c_str()));
    bool started = host->SelectStack(family->stackId);
    Print("%s stack %s%s\n", family->name, started ? "started" : "did not start",
          simulate ? " on a simulated device" : "");
    DescribeTaken();
    // A stack looks for its device as it starts, and takes one that comes later.
    unsigned char present = 0;
    if (started && host->Query(HostItemDevice, &present) && !present) {
        Print("no %s device found (%s); the stack takes one when it arrives\n", family->name,
              family->vendorId ? "no HID interface of the family's vendor that it takes"
                               : "no HID interface with a telephony collection and Hook Switch");
    }
    // The start's own writes go before the first command, which would
    // otherwise replace them while they wait.
    if (started && !view.WaitDone(view.QueuedAny(), kCommandLimitMs)) Print("the stack's start is not written\n");
    const unsigned short shownProduct = static_cast<unsigned short>(product);
    Help(simulate, family->kind, shownProduct);
    if (device) device->AfterStep();

    // Commands from a file or a pipe are shown, so that each step's lines
    // follow the step that caused them. Each command is finished (written,
    // refused, or no device to write to) before the next is read.
    const bool typed = GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR;
    std::string text;
    while (ReadLine(text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        size_t first = text.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        const std::string command = text.substr(first);
        if (!typed) Print("> %s\n", command.c_str());
        const unsigned long queuedBefore = view.QueuedHere();
        unsigned char value;
        if (command == "quit") break;
        if (command == "ring" || command == "active" || command == "idle" || command == "hold" ||
            command == "resume") {
            // A held call is resumed as an active one.
            value = command == "ring"     ? HostCallRinging
                    : command == "hold"   ? HostCallHeld
                    : command == "idle"   ? HostCallIdle
                                          : HostCallActive;
            host->Control(HostItemCallState, &value);
        } else if (command == "mute" || command == "unmute") {
            value = command == "mute" ? 1 : 0;
            host->Control(HostItemMute, &value);
        } else if (command == "query") {
            value = 0xFF;
            if (host->Query(HostItemMute, &value)) Print("mute %u (%s)\n", value, value ? "muted" : "live");
            else Print("mute unknown\n");
            if (host->Query(HostItemDevice, &value)) Print("device %s\n", value ? "present" : "absent");
            if (host->Query(HostItemCallActions, &value)) {
                Print("device offers: %s%s%s\n", (value & HostCanHold) ? "hold" : "",
                      (value & HostCanHold) && (value & HostCanRedial) ? ", " : "",
                      (value & HostCanRedial) ? "redial" : !(value & HostCanHold) ? "no hold, no redial" : "");
            }
            if (audioGiven && host->Query(HostItemAudioDevice, &value)) {
                Print("audio device's own: %s%s\n", value ? "yes" : "no",
                      audioIgnored ? " (the text given was ignored: too long)" : "");
            }
        } else if (command == "unplug" && device) {
            device->Unplug();
            Sleep(100);  // the stack sees the removal
        } else if (command == "plug" && device) {
            device->Plug();
            Sleep(1200);  // the arrival, by notification or by the stack's rescan
        } else if (command == "sleep" && device) {
            device->SystemSleep();
        } else if (command == "wake" && device) {
            device->SystemResume();
            Sleep(200);  // the stack shows the device the state again
        } else if (command.compare(0, 6, "press ") == 0 && device) {
            const std::string button = command.substr(6);
            const std::vector<sim::Report> reports = device->Press(button);
            if (reports.empty()) {
                Print("%s has no button \"%s\"; its buttons: %s\n", family->name, button.c_str(),
                      Buttons(family->kind, shownProduct));
            }
            // Each report read and judged before the next is sent.
            for (const sim::Report& report : reports) {
                const unsigned long seen = view.Reports();
                device->Send(report);
                if (!view.WaitReports(seen + 1, kReportLimitMs)) Print("the stack did not read the report\n");
            }
            // The indicator the stack queued after the callback.
            Sleep(100);
            if (!view.WaitDone(view.QueuedAny(), kCommandLimitMs)) Print("the stack's work is not done\n");
        } else if (command == "help") {
            Help(simulate, family->kind, shownProduct);
        } else {
            Print("unknown command: %s\n", command.c_str());
        }
        const unsigned long queued = view.QueuedHere();
        if (queued != queuedBefore && !view.WaitDone(queued, kCommandLimitMs)) {
            Print("not finished after %lu s: the library is still writing\n", kCommandLimitMs / 1000);
        }
        DescribeTaken();
        if (device) device->AfterStep();
    }
    DestroyQMHost(host);
    Print("stopped\n");
    g_view = nullptr;
    return 0;
}
