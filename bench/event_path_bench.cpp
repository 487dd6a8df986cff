// The event path's figures, on the simulated device bus, through the host
// object of the statically linked library. Prints one table and asserts
// nothing: a benchmark, not a test (make bench).
//
// Every latency is also given as a ratio to the platform's own cross-thread
// wake (an event set on one thread while another waits on it), measured in
// the same run by the same method: the waiting thread is seen ready, then the
// measuring thread spins kGapUs so that it is asleep again, then takes a
// QueryPerformanceCounter stamp and acts; the woken side stamps again.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_table.h"
#include "qmhost/hid.h"
#include "qmhost/qmhost.h"
#include "sim/fake_core_audio.h"
#include "sim/sim_bus.h"
#include "support/diag_trace.h"
#include "support/platform.h"

namespace bench {
namespace {

size_t g_reports = 10000;        // samples per latency figure; --quick: 1,000
const size_t kWarmUp = 200;      // left out of every figure
const double kGapUs = 200;       // lets the woken thread go back to sleep
const DWORD kHangMs = 5000;      // only a bound to notice a hang
const double kAddedGoalUs = 50;  // library-added p99 over the platform's wake
DWORD g_idleWindowMs = 10000;    // --quick: 2 s
const size_t kBurst = 64;
const size_t kEnumeratedInterfaces = 100;
const size_t kEnumerations = 20;
const int kSwitchRounds = 15;
const size_t kRandomArrivals = 100;

// The bench's own events: made and closed with kernel32 directly, so that
// they stay out of the bus's counts.
class Event {
public:
    Event() : m_handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Event() {
        if (m_handle) CloseHandle(m_handle);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE Get() const { return m_handle; }
    void Set() const { SetEvent(m_handle); }
    bool Wait(DWORD ms) const { return WaitForSingleObject(m_handle, ms) == WAIT_OBJECT_0; }

private:
    HANDLE m_handle;
};

// ---- devices ----

enum : unsigned short { kJabra = 0x0B0E, kLogitech = 0x046D, kRevolabs = 0x2ABF, kOtherVendor = 0x045E };

sim::DeviceConfig Telephony(unsigned short vendor, unsigned short product, unsigned short length,
                            const wchar_t* name) {
    sim::DeviceConfig c;
    c.path = sim::HidPath(vendor, product, 3);
    c.vendorId = vendor;
    c.productId = product;
    c.usagePage = 0x000B;
    c.usage = 0x0005;
    c.inputReportLength = length;
    c.outputReportLength = length;
    c.product = name;
    return c;
}

sim::DeviceConfig VendorInterface(unsigned short vendor, unsigned short product, unsigned short length,
                                  const wchar_t* name) {
    sim::DeviceConfig c;
    c.path = sim::HidPath(vendor, product, 4);
    c.vendorId = vendor;
    c.productId = product;
    c.usagePage = 0xFF00;
    c.usage = 0x0001;
    c.inputReportLength = length;
    c.outputReportLength = length;
    c.product = name;
    return c;
}

struct Family {
    const char* name;
    const char* stackId;
    sim::DeviceConfig telephony;
    sim::DeviceConfig vendor;
};

const Family kJabraFamily = {"Jabra", kStackIdJabra, Telephony(kJabra, 0x0420, 3, L"Jabra SPEAK 810"),
                             VendorInterface(kJabra, 0x0420, 64, L"Jabra SPEAK 810")};
const Family kLogitechFamily = {"Logitech", kStackIdLogitech,
                                Telephony(kLogitech, 0x0882, 2, L"Logi Group Speakerphone"),
                                VendorInterface(kLogitech, 0x0882, 20, L"Logi Group Speakerphone")};
const Family kRevolabsFamily = {"Revolabs", kStackIdRevolabs,
                                Telephony(kRevolabs, 0x0505, 2, L"Revolabs FLX UC 500"),
                                VendorInterface(kRevolabs, 0x0505, 2, L"Revolabs FLX UC 500")};

// ---- where the library's threads meet the platform ----

// Laid over the bus's table while a stack runs, so that a figure splits into
// the platform's (and bus's) part and the library's own: stamps the return of
// each GetOverlappedResult (the reader's read result), and each start of an
// enumeration (in a stack switch, the new stack's first step after the old
// one has stopped). While a command is armed it also stamps the condition
// variable's wake call (the client's Control handing over), the command
// thread's return from its sleep and its first WriteFile, and counts the
// events made: the command's path is then split into the library's part,
// the platform's wake and the bus's write.
struct PlatformStamps {
    static qm::Platform below;
    static std::atomic<int64_t> resultReturned;
    static std::atomic<bool> commandArmed;
    static std::atomic<int64_t> notified, woke, writeStarted;
    static std::atomic<long> eventsMade;
    static std::atomic<int64_t> enumerationStarted;
    typedef void(WINAPI* WakeFn)(PCONDITION_VARIABLE);
    typedef BOOL(WINAPI* SleepFn)(PCONDITION_VARIABLE, PCRITICAL_SECTION, DWORD);
    static WakeFn realWake;
    static SleepFn realSleep;

    static void Arm() {
        notified = 0;
        woke = 0;
        writeStarted = 0;
        commandArmed = true;
    }
    static void WINAPI Wake(PCONDITION_VARIABLE variable) {
        if (commandArmed && notified == 0) notified = Now();
        realWake(variable);
    }
    static BOOL WINAPI SleepOn(PCONDITION_VARIABLE variable, PCRITICAL_SECTION lock, DWORD ms) {
        BOOL ok = realSleep(variable, lock, ms);
        int64_t now = Now();
        if (commandArmed && notified != 0 && woke == 0) woke = now;
        return ok;
    }
    static FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
        FARPROC found = below.GetProcAddress(module, name);
        if (!found || reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF) return found;
        if (strcmp(name, "WakeConditionVariable") == 0) {
            realWake = reinterpret_cast<WakeFn>(reinterpret_cast<void*>(found));
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&Wake));
        }
        if (strcmp(name, "SleepConditionVariableCS") == 0) {
            realSleep = reinterpret_cast<SleepFn>(reinterpret_cast<void*>(found));
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&SleepOn));
        }
        return found;
    }
    static BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
        if (commandArmed && notified != 0 && writeStarted == 0) writeStarted = Now();
        return below.WriteFile(h, buffer, size, written, overlapped);
    }

    static BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
        BOOL ok = below.GetOverlappedResult(h, overlapped, bytes, wait);
        resultReturned = Now();
        return ok;
    }
    static HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState,
                                      LPCWSTR name) {
        if (commandArmed) ++eventsMade;
        return below.CreateEventW(sa, manualReset, initialState, name);
    }
    static HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* guid, PCSTR enumerator, HWND parent, DWORD flags) {
        enumerationStarted = Now();
        return below.SetupDiGetClassDevsA(guid, enumerator, parent, flags);
    }
    // Over the bus, with no library thread running.
    static void Install() {
        below = qm::Api();
        qm::Api().GetOverlappedResult = GetOverlappedResult;
        qm::Api().CreateEventW = CreateEventW;
        qm::Api().SetupDiGetClassDevsA = SetupDiGetClassDevsA;
        qm::Api().GetProcAddress = GetProcAddress;
        qm::Api().WriteFile = WriteFile;
    }
};
qm::Platform PlatformStamps::below;
std::atomic<int64_t> PlatformStamps::resultReturned{0};
std::atomic<bool> PlatformStamps::commandArmed{false};
std::atomic<int64_t> PlatformStamps::notified{0};
std::atomic<int64_t> PlatformStamps::woke{0};
std::atomic<int64_t> PlatformStamps::writeStarted{0};
std::atomic<long> PlatformStamps::eventsMade{0};
PlatformStamps::WakeFn PlatformStamps::realWake = nullptr;
PlatformStamps::SleepFn PlatformStamps::realSleep = nullptr;
std::atomic<int64_t> PlatformStamps::enumerationStarted{0};

// ---- the client ----

enum Kind { kMuteOn, kMuteOff, kAnswer, kHangUp };

// Stamps each callback first thing, on the reader thread.
class TimedClient final : public IQMHostCallback {
public:
    void OnCallAction(int action, int) override { Record(action == HostActionAnswer ? kAnswer : kHangUp); }
    void OnStatusChanged(int item, const unsigned char* value) override {
        if (item == HostItemMute) Record(*value ? kMuteOn : kMuteOff);
    }

    // The stamp of the next callback; false on time-out. readDone: when the
    // reader's read result came back before it.
    bool WaitForCall(int64_t* stamp, int64_t* readDone = nullptr) {
        if (!m_called.Wait(kHangMs)) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        *stamp = m_stamp;
        if (readDone) *readDone = m_readDone;
        return true;
    }
    size_t Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    int64_t LastStamp() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stamp;
    }
    void StartLog() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logging = true;
        m_log.clear();
    }
    std::vector<Kind> Log() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }
    // The next callback stays inside, on the reader thread, until Release.
    void HoldNext() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdNext = true;
    }
    bool WaitHeld() { return m_held.Wait(kHangMs); }
    void Release() { m_release.Set(); }

private:
    void Record(Kind kind) {
        int64_t now = Now();
        int64_t readDone = PlatformStamps::resultReturned;
        bool hold;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stamp = now;
            m_readDone = readDone;
            ++m_calls;
            if (m_logging) m_log.push_back(kind);
            hold = m_holdNext;
            m_holdNext = false;
        }
        m_called.Set();
        if (hold) {
            m_held.Set();
            m_release.Wait(kHangMs);
        }
    }

    std::mutex m_mutex;
    int64_t m_stamp = 0;
    int64_t m_readDone = 0;
    size_t m_calls = 0;
    bool m_logging = false;
    std::vector<Kind> m_log;
    bool m_holdNext = false;
    Event m_called, m_held, m_release;
};

struct HostDeleter {
    void operator()(IQMHost* host) const { DestroyQMHost(host); }
};

// One simulated set-up: Core Audio with a Revolabs microphone under the bus
// (Revolabs' start sets its mute), the bus, the client and its host object.
class Rig {
public:
    explicit Rig(Table& table, const char* section) : m_table(table), m_section(section) {
        m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
    }
    ~Rig() {
        m_host.reset();
        m_bus.WaitForLiveThreads(0, kHangMs);
        std::string leaks = m_bus.Leaks();
        if (!leaks.empty()) m_table.AddNote(m_section + ": left behind on the bus: " + leaks);
    }

    sim::Device& Add(const sim::DeviceConfig& config) { return m_bus.AddDevice(config); }
    bool Select(const char* stackId) {
        if (!m_host) m_host.reset(CreateQMHost(&m_client));
        return m_host && m_host->SelectStack(stackId);
    }
    IQMHost& Host() { return *m_host; }
    TimedClient& Client() { return m_client; }
    sim::Bus& Bus() { return m_bus; }
    sim::FakeCoreAudio& Audio() { return m_audio; }
    void Problem(const std::string& text) { m_table.AddNote(m_section + ": " + text); }

private:
    Table& m_table;
    std::string m_section;
    sim::FakeCoreAudio m_audio;
    sim::Bus m_bus;
    TimedClient m_client;
    std::unique_ptr<IQMHost, HostDeleter> m_host;
};

std::string AddedGoal() { return Format("p99 <= wake p99 + %.0f us", kAddedGoalUs); }

std::string AddedMet(const Distribution& d, const Distribution& wake) {
    double added = d.p99 - wake.p99;
    return Format("%s (%+.1f us)", added <= kAddedGoalUs ? "yes" : "NO", added);
}

// ---- the platform's own wake ----

struct WakeShared {
    Event go, woke;
    int64_t stamp = 0;
    std::atomic<bool> stop{false};
};

DWORD WINAPI Waiter(void* argument) {
    WakeShared& s = *static_cast<WakeShared*>(argument);
    for (;;) {
        if (WaitForSingleObject(s.go.Get(), INFINITE) != WAIT_OBJECT_0) return 1;
        s.stamp = Now();
        if (s.stop) return 0;
        s.woke.Set();
    }
}

Distribution MeasureWake(Table& table) {
    WakeShared shared;
    HANDLE thread = CreateThread(nullptr, 0, Waiter, &shared, 0, nullptr);
    if (!thread) {
        table.AddNote("platform wake: no thread");
        return Distribution();
    }
    std::vector<double> samples;
    for (size_t i = 0; i < kWarmUp + g_reports; ++i) {
        SpinUs(kGapUs);
        int64_t start = Now();
        shared.go.Set();
        if (!shared.woke.Wait(kHangMs)) {
            table.AddNote("platform wake: the waiter did not wake");
            break;
        }
        if (i >= kWarmUp) samples.push_back(TicksToUs(shared.stamp - start));
    }
    shared.stop = true;
    shared.go.Set();
    WaitForSingleObject(thread, kHangMs);
    CloseHandle(thread);
    return Summarise(samples);
}

// ---- report arrival to the client's callback ----

struct ReportCase {
    const char* figure;
    const Family* family;
    bool vendorInterface;  // also on the bus (Revolabs then reads it first)
    sim::Report report;
    bool activeCall;       // a Jabra mute press toggles only in an active call
    size_t activeWrites;   // the reports that SetCallActive writes
};

const ReportCase kReportCases[] = {
    {"report -> callback, Jabra 02 07 00 (mute press, active call)", &kJabraFamily, true, {0x02, 0x07, 0x00},
     true, 4},
    {"report -> callback, Logitech 08 10 (mute toggle)", &kLogitechFamily, true, {0x08, 0x10}, false, 0},
    {"report -> callback, Revolabs 02 02 (telephony interface alone)", &kRevolabsFamily, false, {0x02, 0x02},
     false, 0},
};

struct ReportFigures {
    Distribution arrival;  // PushInput -> callback
    Distribution library;  // the read's GetOverlappedResult returns -> callback
};

ReportFigures MeasureReports(const ReportCase& c, Table& table) {
    Rig rig(table, c.figure);
    sim::Device& device = rig.Add(c.family->telephony);
    if (c.vendorInterface) rig.Add(c.family->vendor);
    std::vector<double> samples, library;
    PlatformStamps::Install();
    if (!rig.Select(c.family->stackId)) {
        rig.Problem("SelectStack failed");
        return ReportFigures();
    }
    if (c.activeCall) {
        unsigned char active = HostCallActive;
        rig.Host().Control(HostItemCallState, &active);
        // The state is recorded just after the last of its reports.
        if (!device.WaitForWrites(c.activeWrites, kHangMs)) rig.Problem("the active call's reports never came");
        Sleep(50);
    }
    for (size_t i = 0; i < kWarmUp + g_reports; ++i) {
        if (!device.WaitForReadPending(kHangMs)) {
            rig.Problem("the reader stopped reading");
            break;
        }
        SpinUs(kGapUs);
        int64_t start = Now();
        device.PushInput(c.report);
        int64_t stamp, readDone;
        if (!rig.Client().WaitForCall(&stamp, &readDone)) {
            rig.Problem(Format("no callback for report %u", static_cast<unsigned>(i)));
            break;
        }
        if (i < kWarmUp) continue;
        samples.push_back(TicksToUs(stamp - start));
        library.push_back(TicksToUs(stamp - readDone));
    }
    return ReportFigures{Summarise(samples), Summarise(library)};
}

// A Revolabs device whose vendor interface is read too: a report on the
// telephony interface at a random moment, while the reader may be waiting on
// the other interface.
Distribution MeasureRandomArrivals(Table& table) {
    Rig rig(table, "Revolabs, two interfaces");
    rig.Add(kRevolabsFamily.vendor);
    sim::Device& telephony = rig.Add(kRevolabsFamily.telephony);
    std::vector<double> samples;
    if (!rig.Select(kStackIdRevolabs)) {
        rig.Problem("SelectStack failed");
        return Distribution();
    }
    std::mt19937 random(7);
    // A reader pass waits on both interfaces: 200 ms without reports.
    std::uniform_int_distribution<int> delay(0, 199);
    for (size_t i = 0; i < kRandomArrivals; ++i) {
        Sleep(delay(random));
        int64_t start = Now();
        telephony.PushInput({0x02, 0x02});
        int64_t stamp;
        if (!rig.Client().WaitForCall(&stamp)) {
            rig.Problem("no callback");
            break;
        }
        samples.push_back(TicksToUs(stamp - start));
    }
    return Summarise(samples);
}

// The simulated bus's own share of a report's way: a bare reader that reads
// through the seam as hid_read_timeout does, with no library code around it.
struct BareReader {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE readEvent = nullptr;
    Event woke;
    int64_t stamp = 0;
    std::atomic<bool> stop{false};
};

DWORD WINAPI BareRead(void* argument) {
    BareReader& r = *static_cast<BareReader*>(argument);
    unsigned char buffer[64];
    for (;;) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = r.readEvent;
        qm::Api().ResetEvent(r.readEvent);
        if (!qm::Api().ReadFile(r.device, buffer, sizeof(buffer), nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            return 1;
        if (qm::Api().WaitForSingleObject(r.readEvent, INFINITE) != WAIT_OBJECT_0) return 1;
        DWORD bytes = 0;
        BOOL ok = qm::Api().GetOverlappedResult(r.device, &overlapped, &bytes, TRUE);
        r.stamp = Now();
        if (r.stop || !ok) return 0;
        r.woke.Set();
    }
}

Distribution MeasureBareRead(Table& table) {
    sim::Bus bus;
    sim::Device& device = bus.AddDevice(kJabraFamily.telephony);
    BareReader reader;
    reader.device = qm::Api().CreateFileA(kJabraFamily.telephony.path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OVERLAPPED, nullptr);
    reader.readEvent = qm::Api().CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<double> samples;
    HANDLE thread = reader.device != INVALID_HANDLE_VALUE && reader.readEvent
                        ? CreateThread(nullptr, 0, BareRead, &reader, 0, nullptr)
                        : nullptr;
    if (!thread) table.AddNote("bare reader: no device or no thread");
    for (size_t i = 0; thread && i < kWarmUp + g_reports; ++i) {
        if (!device.WaitForReadPending(kHangMs)) {
            table.AddNote("bare reader: stopped reading");
            break;
        }
        SpinUs(kGapUs);
        int64_t start = Now();
        device.PushInput({0x02, 0x07, 0x00});
        if (!reader.woke.Wait(kHangMs)) {
            table.AddNote("bare reader: did not wake");
            break;
        }
        if (i >= kWarmUp) samples.push_back(TicksToUs(reader.stamp - start));
    }
    if (thread) {
        reader.stop = true;
        device.PushInput({0x02, 0x07, 0x00});
        WaitForSingleObject(thread, kHangMs);
        CloseHandle(thread);
    }
    if (reader.readEvent) qm::Api().CloseHandle(reader.readEvent);
    if (reader.device != INVALID_HANDLE_VALUE) qm::Api().CloseHandle(reader.device);
    return Summarise(samples);
}

// ---- Control with a call state to the first output report ----

struct WriteStamp {
    std::atomic<bool> armed{false};
    int64_t stamp = 0;
    Event written;

    static void Hook(void* context, const sim::Report&) {
        WriteStamp& w = *static_cast<WriteStamp*>(context);
        int64_t now = Now();
        if (!w.armed.exchange(false)) return;
        w.stamp = now;
        w.written.Set();
    }
};

struct ControlCase {
    const char* figure;
    const Family* family;
    size_t startWrites;    // written by Start
    size_t ringingWrites;  // the reports of each call state
    size_t idleWrites;
};

const ControlCase kControlCases[] = {
    {"Control(call state) -> first output report, Jabra", &kJabraFamily, 0, 2, 1},
    {"Control(call state) -> first output report, Logitech", &kLogitechFamily, 1, 3, 2},
};

struct ControlFigures {
    Distribution write;    // Control -> first output report
    Distribution library;  // Control -> its notify, plus the command thread's wake -> its WriteFile
    Distribution bus;      // WriteFile -> the report recorded
    long events = 0;       // CreateEventW calls on the commands' paths
    size_t commands = 0;
    size_t unsplit = 0;    // the command thread was not asleep when the command came
};

ControlFigures MeasureControl(const ControlCase& c, Table& table) {
    Rig rig(table, c.figure);
    sim::Device& device = rig.Add(c.family->telephony);
    rig.Add(c.family->vendor);
    std::vector<double> samples, library, bus;
    ControlFigures figures;
    PlatformStamps::Install();
    if (!rig.Select(c.family->stackId)) {
        rig.Problem("SelectStack failed");
        return ControlFigures();
    }
    size_t writes = c.startWrites;
    device.WaitForWrites(writes, kHangMs);
    WriteStamp hook;
    device.SetWriteHook(&WriteStamp::Hook, &hook);
    for (size_t i = 0; i < kWarmUp + g_reports; ++i) {
        bool ringing = i % 2 == 0;
        unsigned char state = ringing ? HostCallRinging : HostCallIdle;
        writes += ringing ? c.ringingWrites : c.idleWrites;
        SpinUs(kGapUs);
        hook.armed = true;
        long events = PlatformStamps::eventsMade;
        PlatformStamps::Arm();
        int64_t start = Now();
        rig.Host().Control(HostItemCallState, &state);
        bool came = hook.written.Wait(kHangMs);
        PlatformStamps::commandArmed = false;
        if (!came || !device.WaitForWrites(writes, kHangMs)) {
            rig.Problem(Format("the reports of command %u never came", static_cast<unsigned>(i)));
            break;
        }
        if (i < kWarmUp) continue;
        ++figures.commands;
        figures.events += PlatformStamps::eventsMade - events;
        samples.push_back(TicksToUs(hook.stamp - start));
        int64_t notified = PlatformStamps::notified, woke = PlatformStamps::woke,
                written = PlatformStamps::writeStarted;
        if (notified && woke >= notified && written >= woke && hook.stamp >= written) {
            library.push_back(TicksToUs((notified - start) + (written - woke)));
            bus.push_back(TicksToUs(hook.stamp - written));
        } else {
            // The command thread was still busy with the previous command and
            // took this one without sleeping: no split.
            ++figures.unsplit;
        }
    }
    device.SetWriteHook(nullptr, nullptr);
    figures.write = Summarise(samples);
    figures.library = Summarise(library);
    figures.bus = Summarise(bus);
    return figures;
}

// ---- a client's calls, a device that takes nothing ----

// How long Control(mute) takes to return, the mute toggled g_reports times
// on a Jabra stack whose device takes every report or none.
Distribution MeasureControlReturns(bool takesReports, Table& table) {
    Rig rig(table, takesReports ? "Control returns, device takes reports" : "Control returns, device takes none");
    sim::Device& device = rig.Add(kJabraFamily.telephony);
    rig.Add(kJabraFamily.vendor);
    if (!rig.Select(kStackIdJabra)) {
        rig.Problem("SelectStack failed");
        return Distribution();
    }
    if (!takesReports) device.HoldOutput(true);
    std::vector<double> samples;
    for (size_t i = 0; i < g_reports; ++i) {
        unsigned char muted = static_cast<unsigned char>(i & 1);
        int64_t start = Now();
        rig.Host().Control(HostItemMute, &muted);
        samples.push_back(TicksToUs(Now() - start));
    }
    return Summarise(samples);
}

template <typename F>
bool WaitFor(F condition) {
    for (DWORD start = GetTickCount(); !condition();) {
        if (GetTickCount() - start > kHangMs) return false;
        Sleep(1);
    }
    return true;
}

// SelectStack away from, or DestroyQMHost of, a Jabra stack whose device
// takes no reports, while a call's reports are queued and the first is
// being written.
Distribution MeasureStopOnStuckDevice(bool destroy, Table& table) {
    Rig rig(table, destroy ? "DestroyQMHost, device takes none" : "SelectStack, device takes none");
    sim::Device& device = rig.Add(kJabraFamily.telephony);
    rig.Add(kJabraFamily.vendor);
    std::vector<double> samples;
    for (int round = 0; round < 3; ++round) {
        TimedClient client;
        IQMHost* host = CreateQMHost(&client);
        if (!host || !host->SelectStack(kStackIdJabra)) {
            rig.Problem("SelectStack failed");
            if (host) DestroyQMHost(host);
            break;
        }
        device.HoldOutput(true);
        unsigned char value = HostCallRinging;
        host->Control(HostItemCallState, &value);
        value = HostCallActive;
        host->Control(HostItemCallState, &value);
        if (!WaitFor([&] { return device.HeldOutput() == 1; })) rig.Problem("no report was held");
        int64_t start = Now();
        if (destroy) DestroyQMHost(host);
        else if (!host->SelectStack(kStackIdLogitech)) rig.Problem("SelectStack to Logitech failed");
        samples.push_back(TicksToUs(Now() - start));
        if (!destroy) DestroyQMHost(host);
        device.HoldOutput(false);
    }
    return Summarise(samples);
}

// ---- stack switch ----

struct SwitchFigures {
    const Family* from;
    const Family* to;
    std::vector<double> samples;
    std::vector<double> stops;  // until the new stack enumerates
};

// Each family's devices present; SelectStack round the three families, a
// random moment into each stack's life.
std::vector<SwitchFigures> MeasureSwitches(Table& table) {
    std::vector<SwitchFigures> figures = {
        {&kJabraFamily, &kLogitechFamily, {}, {}},
        {&kLogitechFamily, &kRevolabsFamily, {}, {}},
        {&kRevolabsFamily, &kJabraFamily, {}, {}},
    };
    Rig rig(table, "stack switch");
    for (const Family* f : {&kJabraFamily, &kLogitechFamily, &kRevolabsFamily}) {
        rig.Add(f->vendor);
        rig.Add(f->telephony);
    }
    PlatformStamps::Install();
    if (!rig.Select(kStackIdJabra)) rig.Problem("the first SelectStack failed");
    std::mt19937 random(11);
    std::uniform_int_distribution<int> delay(0, 149);
    for (int round = 0; round < kSwitchRounds; ++round) {
        for (SwitchFigures& f : figures) {
            Sleep(delay(random));
            int64_t start = Now();
            bool started = rig.Select(f.to->stackId);
            double us = TicksToUs(Now() - start);
            if (!started) rig.Problem(Format("SelectStack to %s failed", f.to->name));
            f.samples.push_back(us);
            f.stops.push_back(TicksToUs(PlatformStamps::enumerationStarted - start));
        }
    }
    return figures;
}

// ---- the device the client chose ----

struct ChoiceFigures {
    std::vector<double> today;   // SelectStack, no audio device named
    std::vector<double> chosen;  // SelectStack, the audio device named by its endpoint id
};

// Eight Jabra devices (16 HID interfaces: telephony and vendor of each), each
// in its own container with its own capture endpoint; SelectStack(Jabra) on
// a new host, in turns with no choice and with a choice by container id (the
// first device's endpoint, so the rule without a choice would take another).
ChoiceFigures MeasureChoice(Table& table) {
    ChoiceFigures f;
    Rig rig(table, "device choice");
    static char containers[8][40];
    for (int i = 0; i < 8; ++i) {
        snprintf(containers[i], sizeof(containers[i]), "{C0000000-0000-4000-8000-%012d}", i + 1);
        sim::DeviceConfig telephony = kJabraFamily.telephony;
        sim::DeviceConfig vendor = kJabraFamily.vendor;
        telephony.path = sim::HidPath(kJabra, 0x0420, 3, i);
        vendor.path = sim::HidPath(kJabra, 0x0420, 5, i);
        telephony.containerId = vendor.containerId = containers[i];
        rig.Add(telephony);
        rig.Add(vendor);
        sim::EndpointConfig endpoint;
        endpoint.name = L"Microphone (Jabra SPEAK 810 #" + std::to_wstring(i) + L")";
        rig.Audio().AddEndpoint(endpoint, L"{0.0.1.00000000}.{choice-" + std::to_wstring(i) + L"}", containers[i]);
    }
    const wchar_t kChosen[] = L"{0.0.1.00000000}.{choice-0}";
    for (int round = 0; round < 400; ++round) {
        for (bool choose : {false, true}) {
            TimedClient client;
            IQMHost* host = CreateQMHost(&client);
            if (!host) {
                rig.Problem("no host");
                return f;
            }
            if (choose) host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(kChosen));
            int64_t start = Now();
            bool started = host->SelectStack(kStackIdJabra);
            double us = TicksToUs(Now() - start);
            unsigned char own = 0;
            if (!started) rig.Problem("SelectStack failed");
            if (choose && (!host->Query(HostItemAudioDevice, &own) || !own)) rig.Problem("the chosen device not taken");
            (choose ? f.chosen : f.today).push_back(us);
            DestroyQMHost(host);
        }
    }
    return f;
}

// ---- DestroyQMHost, and devices that come and go ----

// DestroyQMHost of a host whose Jabra stack runs, its devices present.
std::vector<double> MeasureDestroy(Table& table) {
    Rig rig(table, "DestroyQMHost");
    rig.Add(kJabraFamily.vendor);
    rig.Add(kJabraFamily.telephony);
    std::vector<double> samples;
    std::mt19937 random(13);
    std::uniform_int_distribution<int> delay(0, 49);
    for (int round = 0; round < kSwitchRounds * 4; ++round) {
        TimedClient client;
        IQMHost* host = CreateQMHost(&client);
        if (!host || !host->SelectStack(kStackIdJabra)) rig.Problem("SelectStack failed");
        Sleep(delay(random));
        int64_t start = Now();
        DestroyQMHost(host);
        samples.push_back(TicksToUs(Now() - start));
    }
    return samples;
}

struct PlugFigures {
    std::vector<double> arrival;  // Replug -> the first report written
    std::vector<double> removal;  // Unplug -> no handle of the device left open
};

// A Jabra stack in an active, muted call; its device unplugged and plugged
// back, with device notifications (as the platform's default on the bus).
PlugFigures MeasurePlug(Table& table) {
    PlugFigures f;
    Rig rig(table, "plug");
    sim::Device& vendor = rig.Add(kJabraFamily.vendor);
    sim::Device& telephony = rig.Add(kJabraFamily.telephony);
    if (!rig.Select(kStackIdJabra)) rig.Problem("SelectStack failed");
    unsigned char value = HostCallActive;
    rig.Host().Control(HostItemCallState, &value);
    value = 1;
    rig.Host().Control(HostItemMute, &value);
    Sleep(50);
    for (int round = 0; round < kSwitchRounds * 4; ++round) {
        int64_t start = Now();
        vendor.Unplug();
        telephony.Unplug();
        while (telephony.OpenHandles() > 0 && TicksToUs(Now() - start) < kHangMs * 1000.0) SwitchToThread();
        f.removal.push_back(TicksToUs(Now() - start));
        telephony.ClearWrites();
        start = Now();
        vendor.Replug();
        telephony.Replug();
        if (!telephony.WaitForWrites(1, kHangMs)) rig.Problem("no report after an arrival");
        f.arrival.push_back(TicksToUs(Now() - start));
        telephony.WaitForWrites(3, kHangMs);
    }
    return f;
}

// ---- another vendor's device comes and goes ----

struct ForeignFigures {
    std::vector<double> events;  // per notification, on the notifying thread
    double calls = 0;            // platform calls per event, all threads
    long enumerations = 0, opens = 0;
};

// A keyboard of another vendor unplugged and plugged again beside a running
// Jabra stack: each notification is decided from its link alone.
ForeignFigures MeasureForeignEvents(Table& table) {
    ForeignFigures f;
    Rig rig(table, "another vendor's events");
    rig.Add(kJabraFamily.vendor);
    rig.Add(kJabraFamily.telephony);
    sim::DeviceConfig keyboard;
    keyboard.path = sim::HidPath(kOtherVendor, 0x07A5, 0);
    keyboard.vendorId = kOtherVendor;
    keyboard.productId = 0x07A5;
    keyboard.usagePage = 0x0001;
    keyboard.usage = 0x0006;
    sim::Device& other = rig.Add(keyboard);
    if (!rig.Select(kStackIdJabra)) rig.Problem("SelectStack failed");
    Sleep(50);
    const long calls0 = rig.Bus().CallCount(), sets0 = rig.Bus().CallCount("SetupDiGetClassDevsA");
    const long opens0 = rig.Bus().CallCount("CreateFileA");
    const int rounds = kSwitchRounds * 20;
    for (int round = 0; round < rounds; ++round) {
        int64_t start = Now();
        other.Unplug();
        f.events.push_back(TicksToUs(Now() - start));
        start = Now();
        other.Replug();
        f.events.push_back(TicksToUs(Now() - start));
    }
    Sleep(50);  // a reader that was woken after all would be counted
    f.calls = static_cast<double>(rig.Bus().CallCount() - calls0) / (2.0 * rounds);
    f.enumerations = rig.Bus().CallCount("SetupDiGetClassDevsA") - sets0;
    f.opens = rig.Bus().CallCount("CreateFileA") - opens0;
    return f;
}

// ---- idle cost ----

struct IdleFigures {
    double seconds = 0;
    double waits = 0, sleeps = 0, reads = 0, calls = 0;  // per second
    double cpuMs = 0;
    double cpuPercent = 0;                               // of one core
};

int64_t FileTimeTicks(const FILETIME& t) {
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

int64_t ProcessCpu100ns() {
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) return 0;
    return FileTimeTicks(kernel) + FileTimeTicks(user);
}

// The step in which the process times advance (Wine: the system's clock
// tick), found by spinning across two steps; 0 when they do not move.
double ProcessTimeStepMs() {
    int64_t first = ProcessCpu100ns(), start = Now();
    int64_t second = first;
    while (second == first && TicksToUs(Now() - start) < 200000) second = ProcessCpu100ns();
    int64_t third = second;
    while (third == second && TicksToUs(Now() - start) < 400000) third = ProcessCpu100ns();
    return third == second ? 0 : static_cast<double>(third - second) / 1e4;
}

IdleFigures MeasureIdle(bool withDevice, Table& table) {
    Rig rig(table, withDevice ? "idle, silent device" : "idle, no device");
    if (withDevice) {
        rig.Add(kJabraFamily.vendor);
        rig.Add(kJabraFamily.telephony);
    }
    IdleFigures f;
    if (!rig.Select(kStackIdJabra)) rig.Problem("SelectStack failed");
    Sleep(300);  // past the start
    sim::Bus& bus = rig.Bus();
    long waits = bus.CallCount("WaitForSingleObject"), sleeps = bus.CallCount("Sleep");
    long reads = bus.CallCount("ReadFile"), calls = bus.CallCount();
    int64_t cpu = ProcessCpu100ns();
    int64_t start = Now();
    Sleep(g_idleWindowMs);  // the bench's own thread makes no call through the bus meanwhile
    f.seconds = TicksToUs(Now() - start) / 1e6;
    f.cpuMs = static_cast<double>(ProcessCpu100ns() - cpu) / 1e4;
    f.cpuPercent = f.cpuMs / 10 / f.seconds;
    f.waits = (bus.CallCount("WaitForSingleObject") - waits) / f.seconds;
    f.sleeps = (bus.CallCount("Sleep") - sleeps) / f.seconds;
    f.reads = (bus.CallCount("ReadFile") - reads) / f.seconds;
    f.calls = (bus.CallCount() - calls) / f.seconds;
    return f;
}

// ---- a burst while no read is outstanding ----

struct BurstFigures {
    size_t queued = 0, delivered = 0;
    bool noReadOutstanding = false;
    bool inOrder = false;
    double drainUs = 0;
};

// Four distinct Revolabs reports in a fixed random order, so that a reorder
// or a loss shows in the callbacks.
BurstFigures MeasureBurst(Table& table) {
    const struct {
        sim::Report report;
        Kind kind;
    } kinds[] = {{{0x02, 0x02}, kMuteOn}, {{0x02, 0x00}, kMuteOff}, {{0x02, 0x01}, kHangUp}, {{0x02, 0x04}, kAnswer}};
    Rig rig(table, "burst");
    sim::Device& device = rig.Add(kRevolabsFamily.telephony);
    BurstFigures f;
    if (!rig.Select(kStackIdRevolabs)) rig.Problem("SelectStack failed");
    TimedClient& client = rig.Client();
    client.StartLog();
    client.HoldNext();
    if (!device.WaitForReadPending(kHangMs)) rig.Problem("the reader never read");
    device.PushInput({0x02, 0x04});
    if (!client.WaitHeld()) {
        rig.Problem("the first callback never came");
        return f;
    }
    // The reader is inside the callback: nothing reads the device now.
    f.noReadOutstanding = !device.ReadPending();
    std::mt19937 random(3);
    std::vector<Kind> expected = {kAnswer};
    for (size_t i = 0; i < kBurst; ++i) {
        size_t k = random() % 4;
        device.PushInput(kinds[k].report);
        expected.push_back(kinds[k].kind);
    }
    f.queued = device.QueuedInput();
    int64_t start = Now();
    client.Release();
    int64_t stamp;
    while (client.Calls() < expected.size() && client.WaitForCall(&stamp)) {
    }
    f.drainUs = TicksToUs(client.LastStamp() - start);
    std::vector<Kind> log = client.Log();
    f.delivered = log.size() - 1;
    f.inOrder = log == expected;
    return f;
}

// ---- enumeration ----

struct EnumerationFigures {
    Distribution times;
    double createFiles = 0, calls = 0;  // per interface
    size_t records = 0;
};

EnumerationFigures MeasureEnumeration(Table& table) {
    EnumerationFigures f;
    sim::Bus bus;
    const unsigned short vendors[] = {kJabra, kLogitech, kRevolabs, kOtherVendor};
    const unsigned short usagePages[] = {0x000B, 0xFF00, 0x0001, 0x000C};
    for (size_t i = 0; i < kEnumeratedInterfaces; ++i) {
        sim::DeviceConfig c;
        c.vendorId = vendors[i % 4];
        c.productId = static_cast<unsigned short>(0x0100 + i / 4);
        c.path = sim::HidPath(c.vendorId, c.productId, static_cast<int>(i % 3), static_cast<int>(i));
        c.usagePage = usagePages[(i / 4) % 4];
        c.usage = 0x0005;
        c.inputReportLength = 8;
        c.outputReportLength = 8;
        c.manufacturer = L"qmhost bench";
        c.product = L"Simulated interface";
        c.serial = L"0001";
        bus.AddDevice(c);
    }
    if (hid_init() != 0) {
        table.AddNote("enumeration: hid_init failed");
        return f;
    }
    hid_free_enumeration(hid_enumerate(0, 0));  // warm-up
    std::vector<double> samples;
    long createFiles = 0, calls = 0;
    for (size_t i = 0; i < kEnumerations; ++i) {
        long createFiles0 = bus.CallCount("CreateFileA"), calls0 = bus.CallCount();
        int64_t start = Now();
        hid_device_info* list = hid_enumerate(0, 0);
        samples.push_back(TicksToUs(Now() - start));
        createFiles += bus.CallCount("CreateFileA") - createFiles0;
        calls += bus.CallCount() - calls0;
        size_t records = 0;
        for (hid_device_info* r = list; r; r = r->next) ++records;
        f.records = records;
        hid_free_enumeration(list);
    }
    hid_exit();
    double perInterface = static_cast<double>(kEnumerations * kEnumeratedInterfaces);
    f.createFiles = createFiles / perInterface;
    f.calls = calls / perInterface;
    f.times = Summarise(samples);
    std::string leaks = bus.Leaks();
    if (!leaks.empty()) table.AddNote("enumeration: left behind on the bus: " + leaks);
    return f;
}

// ---- the diagnostic trace, off ----

// A trace point as a report passes it with QMHOST_TRACE unset, in ns.
const int kTracePoints = 10000000;
double MeasureTraceOff() {
    const unsigned char report[] = {0x02, 0x07, 0x00};
    qm::DiagTraceOn();  // the setting read, as at the first trace point
    int64_t start = Now();
    for (int i = 0; i < kTracePoints; ++i) qm::DiagTraceBytes(report, sizeof(report), "hid_read %p", &report);
    return TicksToUs(Now() - start) * 1000.0 / kTracePoints;
}

// ---- the machine ----

std::string ProcessorName() {
    char name[128] = "";
    DWORD size = sizeof(name);
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     "ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS)
        return "unknown processor";
    return name;
}

std::string WineVersion() {
    typedef const char*(__cdecl * VersionFn)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    VersionFn version =
        ntdll ? reinterpret_cast<VersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
              : nullptr;
    return version ? std::string("Wine ") + version() : "not Wine";
}

void Progress(const char* what) {
    fprintf(stderr, "  %s...\n", what);
    fflush(stderr);
}

int Run() {
    Table table;
    SetEnvironmentVariableA(qm::kDiagTraceVariable, nullptr);  // the library as it ships: no trace
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    printf("qmhost event-path benchmark: simulated device bus, library linked statically\n");
    printf("machine: %lu processors, %s, %s\n", system.dwNumberOfProcessors, ProcessorName().c_str(),
           WineVersion().c_str());
    printf("latencies: %u samples after %u warm-up, each started %.0f us after the woken thread was last ready;\n"
           "/wake: p50, p99 and max over the platform wake's p50, p99 and max\n\n",
           static_cast<unsigned>(g_reports), static_cast<unsigned>(kWarmUp), kGapUs);
    fflush(stdout);

    Progress("platform wake");
    Distribution wake = MeasureWake(table);
    table.SetReference(wake);
    table.AddTimes("platform wake: SetEvent -> waiting thread runs", wake).goal = "(reference)";

    Progress("bare reader on the bus");
    Distribution bareRead = MeasureBareRead(table);
    table.AddTimes("bus alone: PushInput -> a bare reader's GetOverlappedResult", bareRead).goal = "(reference)";

    for (const ReportCase& c : kReportCases) {
        Progress(c.figure);
        ReportFigures f = MeasureReports(c, table);
        Row& row = table.AddTimes(c.figure, f.arrival);
        row.goal = AddedGoal();
        row.met = AddedMet(f.arrival, wake);
        Row& own = table.AddTimes("  of which the library's: read result -> callback", f.library);
        own.goal = Format("p99 <= %.0f us", kAddedGoalUs);
        own.met = f.library.p99 <= kAddedGoalUs ? "yes" : "NO";
    }
    Progress("Revolabs, report at a random moment, both interfaces read");
    {
        Distribution d = MeasureRandomArrivals(table);
        Row& row = table.AddTimes("report -> callback, Revolabs 02 02 at a random moment, both interfaces read", d);
        row.goal = "p99 <= bus alone p99 + 50 us";
        row.met = d.n && d.p99 <= bareRead.p99 + 50 ? "yes" : Format("NO (+%.1f us)", d.p99 - bareRead.p99 - 50);
    }
    for (const ControlCase& c : kControlCases) {
        Progress(c.figure);
        ControlFigures f = MeasureControl(c, table);
        Row& row = table.AddTimes(c.figure, f.write);
        row.goal = AddedGoal();
        row.met = AddedMet(f.write, wake);
        Row& own = table.AddTimes("  of which the library's: Control -> notify, woken -> WriteFile", f.library);
        own.goal = "p99 <= 10 us";
        own.met = f.library.n && f.library.p99 <= 10 ? "yes" : "NO";
        if (f.unsplit) own.value = Format("%u samples not split (command thread still busy)", static_cast<unsigned>(f.unsplit));
        table.AddTimes("  of which the bus's write: WriteFile -> report recorded", f.bus);
        Row& events = table.AddValue("  events created on the path", Format("%u", static_cast<unsigned>(f.commands)),
                                     Format("%ld CreateEventW in %u commands", f.events,
                                            static_cast<unsigned>(f.commands)));
        events.goal = "none";
        events.met = f.events == 0 ? "yes" : "NO";
    }

    // A row whose goal bounds its largest sample (us).
    auto addBounded = [&table](const char* figure, const Distribution& d, const char* goal, double maxUs) {
        Row& row = table.AddTimes(figure, d);
        row.goal = goal;
        row.met = d.n && d.max <= maxUs ? "yes" : "NO";
    };
    for (bool takes : {true, false}) {
        Progress(takes ? "Control returns, device takes reports" : "Control returns, device takes none");
        addBounded(takes ? "Control(mute) returns, Jabra device takes every report"
                         : "Control(mute) returns, Jabra device takes none",
                   MeasureControlReturns(takes, table), "p100 <= 1 ms", 1000);
    }
    for (bool destroy : {false, true}) {
        Progress(destroy ? "DestroyQMHost, device takes none" : "SelectStack, device takes none");
        addBounded(destroy ? "DestroyQMHost, Jabra device takes none, a call's reports queued"
                           : "SelectStack Jabra -> Logitech, Jabra device takes none, reports queued",
                   MeasureStopOnStuckDevice(destroy, table), "p100 <= 1.2 s", 1200000);
    }

    Progress("stack switches");
    for (const SwitchFigures& f : MeasureSwitches(table)) {
        Distribution d = Summarise(f.samples);
        Row& row = table.AddTimes(Format("SelectStack %s -> %s, devices present", f.from->name, f.to->name), d);
        row.goal = "p99 <= 5 ms";
        row.met = d.n && d.p99 <= 5000 ? "yes" : "NO";
        table.AddTimes("  of which the old stack's stop (until the new one enumerates)", Summarise(f.stops));
    }

    Progress("device choice");
    {
        ChoiceFigures f = MeasureChoice(table);
        Distribution today = Summarise(f.today);
        Distribution chosen = Summarise(f.chosen);
        table.AddTimes("SelectStack Jabra, 16 HID interfaces, no audio device named", today).goal = "(reference)";
        Row& row = table.AddTimes("SelectStack Jabra, 16 HID interfaces, chosen by container id", chosen);
        row.goal = "p99 <= the row above's + 1 ms";
        row.met = chosen.n && today.n && chosen.p99 <= today.p99 + 1000 ? "yes" : "NO";
    }

    Progress("DestroyQMHost");
    {
        Distribution d = Summarise(MeasureDestroy(table));
        Row& row = table.AddTimes("DestroyQMHost, Jabra stack running, devices present", d);
        row.goal = "p99 <= 5 ms";
        row.met = d.p99 <= 5000 ? "yes" : "NO";
    }
    Progress("plug and unplug");
    {
        PlugFigures f = MeasurePlug(table);
        Distribution arrival = Summarise(f.arrival);
        Row& row = table.AddTimes("Jabra, arrival -> first report re-sending the state (notifications)", arrival);
        row.goal = "p99 <= 50 ms";
        row.met = arrival.p99 <= 50000 ? "yes" : "NO";
        table.AddTimes("Jabra, removal -> the device's records closed", Summarise(f.removal));
    }

    Progress("another vendor's events");
    {
        ForeignFigures f = MeasureForeignEvents(table);
        Row& row = table.AddTimes("another vendor's interface comes or goes, Jabra stack running (notification)",
                                  Summarise(f.events));
        row.value = Format("platform calls per event %.2f; enumerations %ld, opens %ld in all", f.calls,
                           f.enumerations, f.opens);
        row.goal = "no platform call";
        row.met = f.calls == 0 && f.enumerations == 0 && f.opens == 0 ? "yes" : "NO";
    }

    double cpuStepMs = ProcessTimeStepMs();
    for (bool withDevice : {true, false}) {
        Progress(withDevice ? "idle, silent device" : "idle, no device");
        IdleFigures f = MeasureIdle(withDevice, table);
        const char* what = withDevice ? "idle Jabra stack, silent device" : "idle Jabra stack, no device";
        double wakeUps = f.waits + f.sleeps;
        Row& wakes = table.AddValue(Format("%s: wake-ups/s (notifications available)", what),
                                    Format("%.1f s", f.seconds),
                                    Format("%.1f (waits %.1f, sleeps %.1f; ReadFile %.1f; all calls %.1f)", wakeUps,
                                           f.waits, f.sleeps, f.reads, f.calls));
        wakes.goal = "0";
        wakes.met = wakeUps < 0.05 ? "yes" : "NO";
        Row& cpu = table.AddValue(Format("%s: processor time", what), Format("%.1f s", f.seconds),
                                  Format("%.3f %% of one core (%.0f ms; resolution %.0f ms)",
                                         f.cpuPercent, f.cpuMs, cpuStepMs));
        cpu.goal = "< 0.1 % of one core";
        cpu.met = f.cpuPercent < 0.1 ? "yes" : "NO";
    }

    Progress("burst");
    {
        BurstFigures f = MeasureBurst(table);
        Row& row = table.AddValue(
            Format("burst of %u reports queued, no read outstanding (Revolabs)", static_cast<unsigned>(kBurst)), "1",
            Format("%u/%u delivered, in order: %s; queued %u%s; drained in %s", static_cast<unsigned>(f.delivered),
                   static_cast<unsigned>(kBurst), f.inOrder ? "yes" : "no", static_cast<unsigned>(f.queued),
                   f.noReadOutstanding ? "" : " (a read was outstanding)", Duration(f.drainUs).c_str()));
        row.goal = "all, in order";
        row.met = f.delivered == kBurst && f.inOrder ? "yes" : "NO";
    }

    Progress("enumeration");
    {
        EnumerationFigures f = MeasureEnumeration(table);
        Row& row = table.AddTimes(
            Format("hid_enumerate, %u simulated interfaces", static_cast<unsigned>(kEnumeratedInterfaces)), f.times);
        row.value = Format("%u records; per interface: CreateFileA %.2f, platform calls %.1f",
                           static_cast<unsigned>(f.records), f.createFiles, f.calls);
        row.goal = "1 CreateFileA per interface";
        row.met = f.createFiles == 1.0 && f.records == kEnumeratedInterfaces ? "yes" : "NO";
    }

    Progress("trace points, trace off");
    {
        // A report passes two: its read and its callback.
        double ns = MeasureTraceOff();
        double share = wake.p50 > 0 ? 2 * ns / (wake.p50 * 1000) * 100 : 0;
        Row& row = table.AddValue("trace point, QMHOST_TRACE unset (a report passes two)", Format("%d", kTracePoints),
                                  Format("%.1f ns each; two are %.3f %% of the platform wake (p50)", ns, share));
        row.goal = "two < 1 % of the wake";
        row.met = wake.p50 > 0 && share < 1 ? "yes" : "NO";
    }

    table.Print(stdout);
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    // A shorter run while working on the bench itself; its figures are rougher.
    if (argc > 1 && strcmp(argv[1], "--quick") == 0) {
        bench::g_reports = 1000;
        bench::g_idleWindowMs = 2000;
    }
    return bench::Run();
}
