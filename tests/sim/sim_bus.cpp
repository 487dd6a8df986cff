#include "sim_bus.h"

#include <winioctl.h>
#include <hidsdi.h>
#include <hidpi.h>
#include <hidclass.h>
#include <dbt.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "hid/interface_notify.h"
#include "support/platform.h"
#include "sim/sim_hidp.h"

namespace sim {

namespace {

// The HID device interface class. SetupDiGetClassDevs, the interface enumeration and window
// registrations compare against it to decide whether a request is the bus's, and the broadcasts
// carry it. HidPath ends its paths with the same GUID in text form.
const GUID kHidInterfaceClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// The HID setup class, reported as the ClassGuid of every simulated device element.
const GUID kHidDeviceClass = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
// STATUS_PENDING, the value OVERLAPPED.Internal holds while an operation is outstanding. Begin
// writes it, and both SimGetOverlappedResult and OperationsIntact take any other value to mean
// that the operation has ended.
const ULONG_PTR kStatusPending = 0x103;
// Reports kept for each open handle while no read is pending: when a 65th arrives, the oldest is
// dropped. The number given to HidD_SetNumInputBuffers is recorded for the test and does not
// change this length.
const size_t kInputQueueLength = 64;

// Win32 codes carried in OVERLAPPED.Internal the way the system maps them.
ULONG_PTR StatusFromError(DWORD error) { return error ? (0xC0070000u | (error & 0xFFFF)) : 0; }
// Undoes StatusFromError by keeping the low 16 bits: ERROR_OPERATION_ABORTED, 995 or 0x3E3, is
// stored as 0xC00703E3 and comes back as 995.
DWORD ErrorFromStatus(ULONG_PTR status) { return static_cast<DWORD>(status & 0xFFFF); }

// Stands for the fake hid.dll's module handle: an address inside this image,
// never the base of a mapped module.
char g_fakeHidModule[16];
HMODULE FakeHid() { return reinterpret_cast<HMODULE>(&g_fakeHidModule[4]); }
// The same for the fake cfgmgr32.dll.
char g_fakeCfgModule[16];
HMODULE FakeCfg() { return reinterpret_cast<HMODULE>(&g_fakeCfgModule[4]); }

// Paths have to match without regard to case because Notify hands out the interface name in
// capitals, and a client may open the device by that name.
bool EqualNoCase(const char* a, const char* b) { return lstrcmpiA(a, b) == 0; }

}  // namespace

// All that one simulated device is and has seen, guarded by the bus's lock. A state is never
// removed from the bus's vector and sits on the heap, so the plain pointers to it in handles,
// information sets, registrations and Device objects hold until the bus is destroyed, even while
// the device is unplugged.
struct DeviceState {
    // The text pointers in here are redirected by AddDevice to the strings below, and containerId
    // is set to null, so nothing refers to the test's memory afterwards.
    DeviceConfig config;
    std::wstring manufacturer, product, serial;
    // These tell a string the device does not have, where the HidD call fails, from one that is
    // present but empty, where the call succeeds.
    bool hasManufacturer = false, hasProduct = false, hasSerial = false;
    std::string className, driver;
    GUID container = {};
    // False also when a container id was given but ParseGuid refused it; the property query then
    // answers ERROR_NOT_FOUND.
    bool hasContainer = false;
    bool present = true;
    bool unplugAfterOpen = false;  // the next open for I/O is its last
    bool failIoAtResume = false;   // its handles die at the next Resume
    // Filled by SimWriteFile as soon as a write is accepted, so a write that is being held counts
    // here before it completes.
    std::vector<Report> writes;
    // Reports sent through HidD_SetFeature and through IOCTL_HID_SET_FEATURE, in one list in the
    // order they came.
    std::vector<Report> featureSends;
    std::vector<unsigned char> featureRequests;
    // Keyed by the report id, which is the first byte of the request buffer. A request for an id
    // without an entry is recorded and then fails with ERROR_GEN_FAILURE.
    std::map<unsigned char, Report> featureReplies;
    std::map<int, std::wstring> indexedStrings;
    // While set, writes and feature requests made through DeviceIoControl stay pending until
    // HoldOutput(false). HidD_SetFeature and HidD_GetFeature have no OVERLAPPED and are answered
    // at once regardless.
    bool holdOutput = false;
    // Completions then signal their events but leave the OVERLAPPED marked as pending, so a client
    // that waits wakes up and is told ERROR_IO_INCOMPLETE.
    bool loseStatus = false;
    // Cancelled operations are marked and stay outstanding instead of completing. An unplug still
    // completes them.
    bool ignoreCancel = false;
    // Raised by each successful open and lowered by SimCloseHandle. Handles that died in an unplug
    // count until they are closed, and any count above zero makes QueryRemove report a veto.
    int openHandles = 0;
    // Noted before the access check, so an open refused with ERROR_ACCESS_DENIED is in the list
    // too; an open while the device is unplugged is not.
    std::vector<unsigned long> opens;  // the access rights of each CreateFileA
    unsigned long numInputBuffers = 0;
    // Called from SimWriteFile with the bus's lock held. The lock is not recursive, so a hook must
    // not call Device or Bus methods that take it, nor the platform table.
    Device::WriteHook writeHook = nullptr;
    void* writeHookContext = nullptr;
    // An empty answer function means the device never replies to a write. Like the write hook,
    // answer runs with the bus's lock held.
    Device::Firmware firmware;
};

namespace {

// One open of a device. Its handle value is a real event, which gives a value no other open handle
// in the process has and lets a client wait on the handle itself, as it can with a file handle
// opened for overlapped I/O.
struct SimHandle {
    HANDLE value;  // a real manual-reset event of the bus: set when I/O on the handle completes
    DeviceState* device;
    std::deque<Report> input;  // this handle's own copies of the device's reports
    bool dead = false;         // opened before an unplug: stays gone after a replug
};

// A thread that started I/O on a simulated handle; its exit cancels that
// I/O. Held in the thread's fiber-local slot, whose callback runs as the
// thread ends (before its handle is signalled, as the system's cancellation).
struct ThreadWatch {
    DWORD id;
    BusState* owner;  // null once that bus is gone
};

// A device-interface notification registration: the configuration
// manager's callback, or a window's WM_DEVICECHANGE.
struct NotifyRegistration {
    // Chooses which members count: hwnd for a window, callback and context for the configuration
    // manager. FindRegistration compares it too, so a handle of one kind cannot be released
    // through the other kind's function.
    bool window;
    HWND hwnd;
    qm::hid::CmNotifyCallback callback;
    void* context;
    DeviceState* target = nullptr;  // a handle's registration: its device; null: the interface class
    // Deliveries under way that hold this registration. SimCM_Unregister_Notification waits for it
    // to reach zero; the window form does not wait.
    int inFlight = 0;
    // Set before the wait in SimCM_Unregister_Notification, while the entry is still listed, so
    // that no new delivery picks it up and prolongs the wait.
    bool removed = false;
};

// A suspend/resume registration: DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS' callback.
struct PowerRegistration {
    ULONG(CALLBACK* callback)(PVOID context, ULONG type, PVOID setting);
    void* context;
    // Broadcasts that have picked this registration up and not yet finished its callback;
    // UnregisterPower waits for zero.
    int inFlight = 0;
};

// The kinds other than Read together form what holdOutput holds back and what HeldOutput counts,
// GetFeature included.
enum class OpKind { Read, Write, GetFeature, SetFeature };

// An operation between its start and its completion. The OVERLAPPED and the buffer belong to the
// caller and must stay valid until Complete has removed the entry, because the completing thread
// writes into them.
struct PendingOp {
    OpKind kind;
    SimHandle* handle;
    OVERLAPPED* overlapped;
    unsigned char* buffer;  // read: destination; get-feature: output buffer
    DWORD size;             // read: buffer size; write: bytes; get-feature: output size
    DWORD threadId;
    Report reply;           // get-feature
    // Null when no fiber-local slot was available, and after the starting thread has ended with
    // its cancellation ignored, since the watch is deleted then.
    ThreadWatch* thread;
    HANDLE event;           // the OVERLAPPED's event when the operation started
    bool cancelIgnored;     // a cancellation came and was left undone
};

// A snapshot of the devices taken when the set was made; later plugging does not alter it. The
// object's own address serves as the HDEVINFO, and an element's Reserved field carries its
// position here plus one, so that zero can stand for an element that was never filled in.
struct InfoSet {
    std::vector<DeviceState*> devices;
};

// What a PHIDP_PREPARSED_DATA from the bus points to. A pointer handed in by a client is looked up
// in BusState::preparsed before it is followed, so a stale or foreign one is refused without being
// read.
struct Preparsed {
    HIDP_CAPS caps;
    std::shared_ptr<const UsageDescription> usages;
};

// Carries a thread's real start routine to ThreadTrampoline. SimBeginThreadEx allocates it; the
// trampoline frees it, or the starter does when no thread came into being.
struct ThreadStart {
    qm::ThreadProc proc;
    void* argument;
    std::shared_ptr<std::atomic<int>> live;
};

// A failure planned for one function name. A rule with a target is removed when it strikes; one
// with always stays until ClearFailures.
struct FailRule {
    std::string name;
    long target;  // per-name count at which it fails; 0 with always
    bool always;
    DWORD error;
};

// A failure planned by the total number of calls, whatever the function. It strikes once: without
// a site at exactly that count, with one at the first call from there once the count is reached.
struct GlobalRule {
    long target;  // with a site: the first call from it at or after this count
    DWORD error;
    const void* site;
};

}  // namespace

// The shared state behind Bus, Device and the table functions. The lock guards its members except
// the atomic thread count and the previous table, which is set once before installation. Methods
// that say the lock is held must not be called without it, and those that take it themselves, such
// as Injected, CheckHidHeld and Notify, must not be called with it.
struct BusState {
    qm::Platform previous;
    mutable std::mutex lock;
    // Notified on completions, new operations, closed handles and finished callbacks alike. One
    // condition serves all waiters, so each of them waits with a predicate of its own.
    mutable std::condition_variable changed;

    std::vector<std::unique_ptr<DeviceState>> deviceStates;
    // Owns the objects whose references AddDevice returns. They are held by pointer so that adding
    // more devices does not move them.
    std::vector<std::unique_ptr<Device>> devices;

    std::map<HANDLE, std::unique_ptr<SimHandle>> handles;
    // Closed while an operation whose cancellation was ignored was still
    // outstanding on it: kept (with its placeholder) until the bus goes.
    std::vector<std::unique_ptr<SimHandle>> closedWithOps;
    // A list, so that completing one operation leaves iterators to the others valid. Loops that
    // may complete the current entry fetch the next iterator first. Entries stand in the order
    // they were started.
    std::list<PendingOp> ops;
    // Events made through the bus's CreateEventW and not yet closed. Complete takes an event that
    // is not in here as closed, so a client has to create its OVERLAPPED events through the
    // platform table.
    std::set<HANDLE> events;
    // Events of operations whose cancellation was ignored: the caller keeps
    // them for the system, so they are no leak while they stay open.
    std::set<HANDLE> keptEvents;
    long eventMisuses = 0;  // an event closed under its outstanding operation
    std::set<HANDLE> threadHandles;
    std::map<HDEVINFO, std::unique_ptr<InfoSet>> infoSets;
    std::set<Preparsed*> preparsed;
    std::set<void*> localTexts;  // message texts from FormatMessageW, not yet freed
    std::set<void*> freedLocal;  // message texts freed, to tell a double free
    // Shared with each thread the bus starts, so that a thread still running after the bus is gone
    // can lower the count without touching freed memory.
    std::shared_ptr<std::atomic<int>> liveThreads = std::make_shared<std::atomic<int>>(0);

    bool hidLoadable = true;
    // Export names that SimGetProcAddress reports as not found, to play an older system. Hiding
    // AddDllDirectory also makes loads with the search flags fail.
    std::set<std::string> hidden;
    // Loads of the fake hid.dll that have not been freed. At zero, calls to its functions still
    // work but are counted in callsAfterUnload.
    int hidHolds = 0;
    long hidLoads = 0;
    // Net number of loads of fake and real modules together, including references taken through
    // GetModuleHandleExW.
    int libraries = 0;
    long callsAfterUnload = 0;
    long badReleases = 0;
    // Stored when a client looks CancelIoEx up. SimCancelIoEx passes handles that are not
    // simulated to it.
    FARPROC realCancelIoEx = nullptr;
    std::map<std::string, FARPROC> realFunctions;  // behind the user32 wrappers
    int cfgHolds = 0;
    std::vector<LibraryLoad> libraryLoads;
    std::set<ThreadWatch*> threadWatches;
    std::list<std::shared_ptr<NotifyRegistration>> registrations;
    std::list<std::shared_ptr<PowerRegistration>> powerRegistrations;
    // False plays a system without device notifications: registrations are refused, the cfgmgr32
    // exports are not found, and Notify and NotifyHandles tell nobody.
    bool notifications = true;

    long calls = 0;
    std::map<std::string, long> callsByName;
    bool recording = false;
    std::vector<Bus::CallRecord> record;
    std::vector<FailRule> rules;
    std::vector<GlobalRule> globalRules;
    long injected = 0;

    // Counts the call; true (with the error to set) when it is to fail.
    // site: the return address into the library's code that made the call.
    bool Injected(const char* name, DWORD* error, const void* site) {
        // Takes the lock for the length of the bookkeeping, so a table function has to call this
        // before it locks.
        std::lock_guard<std::mutex> guard(lock);
        // The count includes the current call. FailCall("ReadFile", 2) after three reads sets a
        // target of 5: the fourth read passes with n = 4, and the fifth fails.
        long n = ++callsByName[name];
        ++calls;
        if (recording) record.push_back(Bus::CallRecord{calls, name, site});
        bool fail = false;
        for (size_t i = 0; i < globalRules.size(); ++i) {
            const GlobalRule& r = globalRules[i];
            // With 10 calls counted, FailNthCall(3) targets 13 and strikes only there. FailAtSite
            // with the same number waits for the first call from its site that is number 13 or
            // later, so calls from elsewhere do not use it up.
            if (r.site ? r.site == site && calls >= r.target : r.target == calls) {
                *error = globalRules[i].error;
                globalRules.erase(globalRules.begin() + i);
                fail = true;
                break;
            }
        }
        // Looked at only when no global rule struck, so one call uses up at most one rule. The
        // test of fail in the loop condition also ends the loop after an erase, before the index
        // could be used again.
        for (size_t i = 0; !fail && i < rules.size(); ++i) {
            if (rules[i].name != name) continue;
            if (rules[i].always) {
                *error = rules[i].error;
                fail = true;
            } else if (rules[i].target == n) {
                *error = rules[i].error;
                rules.erase(rules.begin() + i);
                fail = true;
            }
        }
        if (fail) ++injected;
        return fail;
    }

    // Null means the handle is not simulated, which is how the table functions decide to pass a
    // call on to the previous table. The caller holds the lock.
    SimHandle* FindHandle(HANDLE h) {
        auto it = handles.find(h);
        return it == handles.end() ? nullptr : it->second.get();
    }

    DeviceState* FindByPath(const char* path) {
        if (!path) return nullptr;
        // Unplugged devices are found as well, so that SimCreateFileA can tell a path of the bus
        // from one it should pass on.
        for (auto& d : deviceStates) {
            if (EqualNoCase(d->config.path.c_str(), path)) return d.get();
        }
        return nullptr;
    }

    // Lock held. Writes the result into the caller's OVERLAPPED and signals.
    void Complete(std::list<PendingOp>::iterator op, DWORD error, DWORD bytes) {
        OVERLAPPED* ov = op->overlapped;
        // With loseStatus the OVERLAPPED keeps its pending mark, yet the events below are still
        // set.
        if (!op->handle->device->loseStatus) {
            // The byte count goes in before the status, with a barrier between them: a client may
            // poll Internal without any lock, and once it sees the operation ended it may read the
            // count at once.
            ov->InternalHigh = bytes;
            MemoryBarrier();
            ov->Internal = StatusFromError(error);
            MemoryBarrier();
        }
        // The event the operation started with: a closed one (or another
        // handle of that value) would be set by the system too.
        if (op->event && events.count(op->event) == 0) {
            ++eventMisuses;
        } else if (op->event) {
            previous.SetEvent(op->event);
        }
        // The handle's own event is set as well, for callers that gave no event in the OVERLAPPED
        // and wait on the handle. The erase comes last because everything above reads from the
        // entry.
        previous.SetEvent(op->handle->value);
        ops.erase(op);
        changed.notify_all();
    }

    // Lock held. Cancels what matches; returns how many.
    int Cancel(SimHandle* handle, OVERLAPPED* ov, bool callerThreadOnly, DWORD error) {
        int n = 0;
        DWORD me = GetCurrentThreadId();
        for (auto it = ops.begin(); it != ops.end();) {
            auto next = std::next(it);
            // A null ov matches every operation on the handle. callerThreadOnly is the CancelIo
            // rule, which leaves operations started by other threads alone.
            if (it->handle == handle && (!ov || it->overlapped == ov) && (!callerThreadOnly || it->threadId == me)) {
                if (handle->device->ignoreCancel) {
                    IgnoreCancel(*it);
                } else {
                    Complete(it, error, 0);
                }
                // An ignored cancellation counts too, so CancelIoEx reports success although the
                // operation never ends, as it does for a driver that sits on the request.
                ++n;
            }
            it = next;
        }
        return n;
    }

    // Lock held. A driver that never completes a cancelled request: the
    // operation stays outstanding, its memory and event the system's.
    void IgnoreCancel(PendingOp& op) {
        op.cancelIgnored = true;
        // Moves the event out of the leak count: the client is right to keep it open as long as
        // the operation is outstanding.
        if (op.event) keptEvents.insert(op.event);
    }

    void DeliverRead(std::list<PendingOp>::iterator op, const Report& report) {
        // The smaller of the two lengths is copied and reported. A 64-byte report read into a
        // 65-byte buffer fills 64 bytes, reports 64 and leaves the last byte as it was.
        DWORD n = static_cast<DWORD>(report.size() < op->size ? report.size() : op->size);
        if (n) memcpy(op->buffer, report.data(), n);
        Complete(op, 0, n);
    }

    // With the lock held: the report reaches every open handle of the device.
    void PushInputLocked(DeviceState* device, const Report& report);

    // With the lock held, as a write is recorded: the device's firmware
    // answers it, at once (before the write completes) or a set time after
    // on a thread of the firmware's own.
    void Answer(DeviceState* d, const Report& written) {
        // Asks the firmware with the lock held; an empty list means the device stays silent for
        // this report.
        std::vector<Report> answers = d->firmware.answer(written);
        if (answers.empty()) return;
        if (d->firmware.delayMs == 0) {
            // With no delay the answers go in before SimWriteFile has even started its own
            // operation, so a read that is waiting completes ahead of the write. Clients must cope
            // with that order.
            for (const Report& r : answers) PushInputLocked(d, r);
            return;
        }
        const DWORD delayMs = d->firmware.delayMs;
        // The answers are captured by value, while the device and the bus are used by pointer.
        // That holds because the bus's destructor joins these threads before it frees anything.
        firmwareThreads.emplace_back([this, d, answers, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));  // the device's own pace
            std::lock_guard<std::mutex> guard(lock);
            for (const Report& r : answers) PushInputLocked(d, r);
        });
    }
    // Added to under the lock and joined in the bus's destructor, which is where finished threads
    // are cleared away too.
    std::vector<std::thread> firmwareThreads;

    // Gives a report the device's fixed input length: with a length of 64, three bytes gain 61
    // zeros and 70 bytes lose their last six. A length of zero leaves the report as it is.
    Report Padded(const DeviceState* d, const Report& report) const {
        Report r = report;
        if (d->config.inputReportLength) r.resize(d->config.inputReportLength, 0);
        return r;
    }

    // Starts an operation on a simulated handle: resets its signals and marks
    // the OVERLAPPED as pending.
    void Begin(SimHandle* h, OVERLAPPED* ov) {
        // Stale signals must go before the operation is listed, or a wait for this one would
        // return on the last one's completion. The previous table is used so that the bus's own
        // resets are neither counted nor made to fail.
        previous.ResetEvent(h->value);
        if (ov->hEvent) previous.ResetEvent(ov->hEvent);
        ov->Internal = kStatusPending;
        ov->InternalHigh = 0;
    }

    std::list<PendingOp>::iterator AddOp(OpKind kind, SimHandle* h, OVERLAPPED* ov, unsigned char* buffer,
                                         DWORD size) {
        DWORD me = GetCurrentThreadId();
        // The event is copied at the start because the client can alter the OVERLAPPED later;
        // Complete signals this copy, and OperationsIntact compares the two.
        ops.push_back(PendingOp{kind, h, ov, buffer, size, me, {}, CurrentThreadWatch(), ov->hEvent, false});
        return std::prev(ops.end());
    }

    // Lock held. This thread's watch for this bus, made on its first I/O.
    ThreadWatch* CurrentThreadWatch();

    // Lock held. The thread has ended: Windows cancels the I/O it started.
    void ThreadEnded(ThreadWatch* watch) {
        // Goes through the operations on all devices, as a thread may have started I/O on several
        // handles. Those started by other threads keep running.
        for (auto it = ops.begin(); it != ops.end();) {
            auto next = std::next(it);
            if (it->thread == watch) {
                if (it->handle->device->ignoreCancel) {
                    // The watch is deleted right after this by ThreadEnds, and the operation
                    // outlives it, so the pointer is cleared.
                    it->thread = nullptr;
                    IgnoreCancel(*it);
                } else {
                    Complete(it, ERROR_OPERATION_ABORTED, 0);
                }
            }
            it = next;
        }
        threadWatches.erase(watch);
    }

    // A handle opened before an unplug stays gone after Replug, even though the device is present
    // again; the client has to open it anew.
    static bool Gone(const SimHandle* h) { return h->dead || !h->device->present; }

    // Completes the device's pending operations other than reads, in the order they were started;
    // the caller holds the lock. With no error a write or a set-feature reports its full length,
    // and a get-feature gets its stored reply.
    void CompleteHeldOutput(DeviceState* d, DWORD error) {
        for (auto it = ops.begin(); it != ops.end();) {
            auto next = std::next(it);
            if (it->handle->device == d && it->kind != OpKind::Read) {
                if (error) {
                    Complete(it, error, 0);
                } else if (it->kind == OpKind::Write || it->kind == OpKind::SetFeature) {
                    Complete(it, 0, it->size);
                } else {
                    DWORD n = static_cast<DWORD>(it->reply.size() < it->size ? it->reply.size() : it->size);
                    if (n) memcpy(it->buffer, it->reply.data(), n);
                    // One less than the bytes copied, the same count SimDeviceIoControl gives for
                    // an immediate answer: a 9-byte reply in a 9-byte buffer reports 8.
                    Complete(it, 0, n ? n - 1 : 0);
                }
            }
            it = next;
        }
    }

    // Tells the registrations of an arrival or a removal, with no lock held
    // while they run (as the system does, from a thread of its own).
    void Notify(bool arrival, const std::string& path);
    // Tells the registrations of the device's handles of one of their
    // events (the configuration manager's action), likewise.
    void NotifyHandles(DeviceState* device, DWORD action);

    // The hid.dll functions run only while the fake module is held.
    void CheckHidHeld() {
        // A call on the unloaded module is counted and then carried out as usual, so the test sees
        // a number in the leak report instead of a crash.
        std::lock_guard<std::mutex> guard(lock);
        if (hidHolds == 0) ++callsAfterUnload;
    }
};

namespace {

Bus* g_bus = nullptr;
// Set before the table is installed and cleared after it is put back. S() and P() follow it
// without a check, so they may be used only while a bus is installed.
BusState* g_state = nullptr;

BusState& S() { return *g_state; }
const qm::Platform& P() { return g_state->previous; }

// Sets the last error and passes the value through, so that a table function can fail in one
// return statement.
template <typename T>
T Failed(DWORD error, T value) {
    ::SetLastError(error);
    return value;
}

// Has to be a macro: __builtin_return_address(0) must be evaluated in the table function itself,
// where it is the address in the client that made the call. RecordCalls stores that address and
// FailAtSite matches it. An injected failure returns here, before the function has had any effect.
#define SIM_INJECT(name, failValue)            \
    do {                                       \
        DWORD injectedError = 0;               \
        if (S().Injected(name, &injectedError, __builtin_return_address(0))) \
            return Failed(injectedError, failValue); \
    } while (0)

// ---- events, waits, handles ----

HANDLE WINAPI SimCreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    SIM_INJECT("CreateEventW", HANDLE(nullptr));
    HANDLE h = P().CreateEventW(sa, manualReset, initialState, name);
    if (h) {
        std::lock_guard<std::mutex> guard(S().lock);
        S().events.insert(h);
    }
    return h;
}

BOOL WINAPI SimSetEvent(HANDLE h) {
    SIM_INJECT("SetEvent", FALSE);
    return P().SetEvent(h);
}

BOOL WINAPI SimResetEvent(HANDLE h) {
    SIM_INJECT("ResetEvent", FALSE);
    return P().ResetEvent(h);
}

DWORD WINAPI SimWaitForSingleObject(HANDLE h, DWORD ms) {
    // An injected failure returns without waiting. The real wait runs without the bus's lock,
    // otherwise no other thread could complete the operation being waited for.
    SIM_INJECT("WaitForSingleObject", WAIT_FAILED);
    return P().WaitForSingleObject(h, ms);
}

DWORD WINAPI SimWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    SIM_INJECT("WaitForMultipleObjects", WAIT_FAILED);
    return P().WaitForMultipleObjects(count, handles, waitAll, ms);
}

DWORD WINAPI SimGetTickCount() {
    DWORD unused;
    // This function has no failure to return. A rule that strikes here is used up and counted as
    // injected, and the tick count is returned as usual.
    S().Injected("GetTickCount", &unused, __builtin_return_address(0));
    return P().GetTickCount();
}

void WINAPI SimSleep(DWORD ms) {
    DWORD unused;
    S().Injected("Sleep", &unused, __builtin_return_address(0));
    P().Sleep(ms);
}

BOOL WINAPI SimCloseHandle(HANDLE h) {
    // The failure is only noted here and reported at the end: the handle is closed either way, so
    // a test that makes every call fail in turn does not see leaks of its own making.
    DWORD error = 0;
    bool fail = S().Injected("CloseHandle", &error, __builtin_return_address(0));
    BOOL result;
    {
        std::unique_lock<std::mutex> guard(S().lock);
        if (SimHandle* sh = S().FindHandle(h)) {
            // Closing a file handle cancels its outstanding I/O from all threads. Whatever is
            // still listed after this is an operation whose cancellation the device ignores.
            S().Cancel(sh, nullptr, false, ERROR_OPERATION_ABORTED);
            --sh->device->openHandles;
            bool outstanding = false;
            for (const PendingOp& op : S().ops) outstanding = outstanding || op.handle == sh;
            auto entry = S().handles.find(h);
            // The pending entries point at this SimHandle, so it has to live on although the
            // client's handle is gone. Its event is not closed either, which keeps the value from
            // being reused while Complete may still signal it.
            if (outstanding) S().closedWithOps.push_back(std::move(entry->second));
            S().handles.erase(entry);
            S().changed.notify_all();
            guard.unlock();
            if (!outstanding) P().CloseHandle(h);
            result = TRUE;
        } else {
            // The handle is not a device, so it may be an event. Closing one that an outstanding
            // operation is to signal is counted as a misuse, and the close goes ahead.
            for (const PendingOp& op : S().ops) {
                if (op.event == h) ++S().eventMisuses;
            }
            // The handle may be of any kind; erasing it from a set it is not in does nothing.
            S().keptEvents.erase(h);
            S().events.erase(h);
            S().threadHandles.erase(h);
            guard.unlock();
            result = P().CloseHandle(h);
        }
    }
    return fail ? Failed(error, FALSE) : result;
}

// ---- overlapped file I/O ----

// Takes the device off the bus; the removal is told after the bus's lock
// is released.
void UnplugDevice(BusState& bus, DeviceState* device) {
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        // A second unplug does nothing, so the removal is announced once.
        if (!device->present) return;
        device->present = false;
        for (auto& entry : bus.handles) {
            SimHandle* h = entry.second.get();
            if (h->device != device) continue;
            // Reports that were queued but not read are lost with the device, and the mark keeps
            // the handle dead after a replug.
            h->dead = true;
            h->input.clear();
        }
        for (auto it = bus.ops.begin(); it != bus.ops.end();) {
            auto next = std::next(it);
            // Completed directly and not through Cancel, so ignoreCancel does not matter here:
            // once the device has gone, even a stuck operation ends.
            if (it->handle->device == device) bus.Complete(it, ERROR_DEVICE_NOT_CONNECTED, 0);
            it = next;
        }
    }
    bus.Notify(false, device->config.path);
}

HANDLE WINAPI SimCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                             DWORD flags, HANDLE templ) {
    SIM_INJECT("CreateFileA", INVALID_HANDLE_VALUE);
    // The unplug locks the bus and then calls notification callbacks, so it cannot run inside the
    // block below. The device and the handle are carried out of it in these two.
    DeviceState* goes = nullptr;
    HANDLE opened = nullptr;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        DeviceState* d = S().FindByPath(path);
        // A path that belongs to no simulated device falls through to the real CreateFileA.
        if (d) {
            if (!d->present) return Failed(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
            d->opens.push_back(access);
            // An exclusive device still opens with no read or write access, which is enough for
            // reading attributes and strings.
            if (!d->config.openable || (d->config.exclusive && (access & (GENERIC_READ | GENERIC_WRITE))))
                return Failed(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
            // Made through the previous table so that it is not counted as one of the client's
            // events. It is manual-reset, because a completion must stay visible until the next
            // operation resets it.
            HANDLE placeholder = P().CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!placeholder) return INVALID_HANDLE_VALUE;
            S().handles[placeholder].reset(new SimHandle{placeholder, d, {}, false});
            ++d->openHandles;
            // Opens without read or write access, such as those made while listing devices, do not
            // use up the planned unplug.
            if (!d->unplugAfterOpen || !(access & (GENERIC_READ | GENERIC_WRITE))) return placeholder;
            d->unplugAfterOpen = false;
            goes = d;
            opened = placeholder;
        }
    }
    if (goes) {
        // Gone the moment after it opened, before the opener can do more.
        UnplugDevice(S(), goes);
        return opened;
    }
    return P().CreateFileA(path, access, share, sa, disposition, flags, templ);
}

BOOL WINAPI SimReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED ov) {
    SIM_INJECT("ReadFile", FALSE);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (SimHandle* sh = S().FindHandle(h)) {
            DeviceState* d = sh->device;
            if (BusState::Gone(sh)) return Failed(ERROR_DEVICE_NOT_CONNECTED, FALSE);
            if (!ov || !buffer) return Failed(ERROR_INVALID_PARAMETER, FALSE);
            // One read per handle at a time; a second gets ERROR_BUSY. PushInputLocked can
            // therefore stop at the first read it finds for a handle.
            for (const PendingOp& op : S().ops) {
                if (op.handle == sh && op.kind == OpKind::Read) return Failed(ERROR_BUSY, FALSE);
            }
            // The buffer has to hold a whole report of the declared length, so a report is not cut
            // short on such a device.
            if (size < d->config.inputReportLength) return Failed(ERROR_INVALID_USER_BUFFER, FALSE);
            S().Begin(sh, ov);
            auto op = S().AddOp(OpKind::Read, sh, ov, static_cast<unsigned char*>(buffer), size);
            // A waiting report completes the read at once. It still passes through the list of
            // operations, so the OVERLAPPED and both events end up as they would after a pending
            // read.
            if (!sh->input.empty()) {
                Report report = sh->input.front();
                sh->input.pop_front();
                S().DeliverRead(op, report);
                if (read) *read = static_cast<DWORD>(ov->InternalHigh);
                return TRUE;
            }
            // Wakes WaitForReadPending, which tests use to be sure that the client is listening.
            S().changed.notify_all();
            return Failed(ERROR_IO_PENDING, FALSE);
        }
    }
    return P().ReadFile(h, buffer, size, read, ov);
}

BOOL WINAPI SimWriteFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
    SIM_INJECT("WriteFile", FALSE);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (SimHandle* sh = S().FindHandle(h)) {
            DeviceState* d = sh->device;
            if (BusState::Gone(sh)) return Failed(ERROR_DEVICE_NOT_CONNECTED, FALSE);
            if (!ov || (!buffer && size)) return Failed(ERROR_INVALID_PARAMETER, FALSE);
            if (size < d->config.outputReportLength) return Failed(ERROR_INVALID_USER_BUFFER, FALSE);
            const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
            // The class driver takes only output reports the collection declares.
            if (d->config.usages && size && !DeclaresOutput(*d->config.usages, bytes[0]))
                return Failed(ERROR_INVALID_PARAMETER, FALSE);
            d->writes.emplace_back(bytes, bytes + size);
            // The order matters to the client: hook first, then the firmware's answer, and only
            // then the write's own start and completion. All of it happens under the lock.
            if (d->writeHook) d->writeHook(d->writeHookContext, d->writes.back());
            if (d->firmware.answer) S().Answer(d, d->writes.back());
            S().Begin(sh, ov);
            auto op = S().AddOp(OpKind::Write, sh, ov, nullptr, size);
            // While output is held the operation stays listed, and HoldOutput(false), a
            // cancellation or an unplug completes it.
            if (!d->holdOutput) S().Complete(op, 0, size);
            S().changed.notify_all();
            // A write reports ERROR_IO_PENDING even if it has completed already, so the client has
            // to take its result from GetOverlappedResult.
            if (written) *written = 0;
            return Failed(ERROR_IO_PENDING, FALSE);
        }
    }
    return P().WriteFile(h, buffer, size, written, ov);
}

BOOL WINAPI SimGetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait) {
    SIM_INJECT("GetOverlappedResult", FALSE);
    bool simulated;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        // Only looks the handle up. The lock must not be held over the wait below, because
        // completions need it.
        simulated = S().FindHandle(h) != nullptr;
    }
    if (!simulated) return P().GetOverlappedResult(h, ov, bytes, wait);
    if (!ov) return Failed(ERROR_INVALID_PARAMETER, FALSE);
    // At most two passes: check, wait once, check again. On a device that loses its completion
    // status the first pass finds the operation pending, the wait returns because the event was
    // set, and the second pass still finds it pending and gives ERROR_IO_INCOMPLETE.
    for (int pass = 0;; ++pass) {
        ULONG_PTR status;
        {
            std::lock_guard<std::mutex> guard(S().lock);
            status = ov->Internal;
            if (status != kStatusPending) {
                if (bytes) *bytes = static_cast<DWORD>(ov->InternalHigh);
                if (status == 0) return TRUE;
                return Failed(ErrorFromStatus(status), FALSE);
            }
        }
        // Like the system: one wait on the event, and an operation that is
        // still not done after it is reported as incomplete.
        if (!wait || pass > 0) return Failed(ERROR_IO_INCOMPLETE, FALSE);
        // Without an event in the OVERLAPPED the handle itself is waited on, which works because
        // its value is an event that Complete sets.
        if (P().WaitForSingleObject(ov->hEvent ? ov->hEvent : h, INFINITE) == WAIT_FAILED) return FALSE;
    }
}

BOOL WINAPI SimCancelIo(HANDLE h) {
    SIM_INJECT("CancelIo", FALSE);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (SimHandle* sh = S().FindHandle(h)) {
            // Succeeds even when this thread has nothing outstanding, unlike CancelIoEx.
            S().Cancel(sh, nullptr, true, ERROR_OPERATION_ABORTED);
            return TRUE;
        }
    }
    return P().CancelIo(h);
}

// Not a field of the platform table: clients get it from SimGetProcAddress. It cancels operations
// from any thread, one of them or, with a null ov, all on the handle, and answers ERROR_NOT_FOUND
// when nothing matched.
BOOL WINAPI SimCancelIoEx(HANDLE h, LPOVERLAPPED ov) {
    SIM_INJECT("CancelIoEx", FALSE);
    FARPROC real;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (SimHandle* sh = S().FindHandle(h)) {
            if (S().Cancel(sh, ov, false, ERROR_OPERATION_ABORTED) == 0) return Failed(ERROR_NOT_FOUND, FALSE);
            return TRUE;
        }
        // Copied under the lock and called after it is released.
        real = S().realCancelIoEx;
    }
    if (!real) return Failed(ERROR_INVALID_HANDLE, FALSE);
    typedef BOOL(WINAPI * CancelIoExFn)(HANDLE, LPOVERLAPPED);
    return reinterpret_cast<CancelIoExFn>(reinterpret_cast<void*>(real))(h, ov);
}

// Whether the process may write every byte of the range, as the I/O manager
// probes an output buffer before the request starts.
bool Writable(const void* start, DWORD size) {
    const DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const char* p = static_cast<const char*>(start);
    const char* end = p + size;
    // Goes from region to region, since one VirtualQuery describes a run of pages with equal
    // attributes. A buffer that starts in a writable region and reaches into a read-only one
    // passes the first step and fails at the second. An empty range passes.
    while (p < end) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(p, &info, sizeof(info)) != sizeof(info)) return false;
        // Guard pages are refused because the first touch of one raises an exception instead of
        // storing the byte.
        if (info.State != MEM_COMMIT || !(info.Protect & kWritable) || (info.Protect & PAGE_GUARD)) return false;
        p = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

BOOL WINAPI SimDeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                               LPDWORD returned, LPOVERLAPPED ov) {
    SIM_INJECT("DeviceIoControl", FALSE);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (SimHandle* sh = S().FindHandle(h)) {
            DeviceState* d = sh->device;
            if (code != IOCTL_HID_GET_FEATURE && code != IOCTL_HID_SET_FEATURE)
                return Failed(ERROR_INVALID_FUNCTION, FALSE);
            if (BusState::Gone(sh)) return Failed(ERROR_DEVICE_NOT_CONNECTED, FALSE);
            // Checked before anything is recorded or started, so a bad buffer gives ERROR_NOACCESS
            // and leaves the device and the OVERLAPPED as they were.
            if (out && outSize && !Writable(out, outSize)) return Failed(ERROR_NOACCESS, FALSE);
            if (code == IOCTL_HID_SET_FEATURE) {
                // The report comes in either buffer (the class driver reads
                // the input one; a direct-I/O output buffer works too).
                const unsigned char* report = static_cast<const unsigned char*>(in ? in : out);
                DWORD length = in ? inSize : outSize;
                if (!ov || !report || !length) return Failed(ERROR_INVALID_PARAMETER, FALSE);
                // Recorded before it is decided whether the request is held, as with writes: a
                // test can see a report that has not completed.
                d->featureSends.emplace_back(report, report + length);
                S().Begin(sh, ov);
                auto op = S().AddOp(OpKind::SetFeature, sh, ov, nullptr, length);
                S().changed.notify_all();
                if (d->holdOutput) return Failed(ERROR_IO_PENDING, FALSE);
                S().Complete(op, 0, length);
                if (returned) *returned = length;
                return TRUE;
            }
            if (!ov || !in || !inSize || !out) return Failed(ERROR_INVALID_PARAMETER, FALSE);
            unsigned char id = *static_cast<unsigned char*>(in);
            d->featureRequests.push_back(id);
            // Looked up before Begin, so a request that fails for want of a reply leaves the
            // OVERLAPPED untouched, though the id is already recorded.
            auto reply = d->featureReplies.find(id);
            if (reply == d->featureReplies.end()) return Failed(ERROR_GEN_FAILURE, FALSE);
            S().Begin(sh, ov);
            auto op = S().AddOp(OpKind::GetFeature, sh, ov, static_cast<unsigned char*>(out), outSize);
            // A copy of the reply as it is now: a later SetFeatureReply does not change what a
            // held request delivers.
            op->reply = reply->second;
            S().changed.notify_all();
            if (d->holdOutput) return Failed(ERROR_IO_PENDING, FALSE);
            DWORD n = static_cast<DWORD>(op->reply.size() < outSize ? op->reply.size() : outSize);
            if (n) memcpy(out, op->reply.data(), n);
            // The count is one less than what was copied: a 9-byte reply into a buffer of 9 fills
            // all of it and reports 8. CompleteHeldOutput uses the same rule for held requests.
            S().Complete(op, 0, n ? n - 1 : 0);
            if (returned) *returned = n ? n - 1 : 0;
            return TRUE;
        }
    }
    return P().DeviceIoControl(h, code, in, inSize, out, outSize, returned, ov);
}

// ---- the fake hid.dll ----

SimHandle* HidHandle(HANDLE h, DWORD* error) {
    // Called with the lock held, which SIM_HID_ENTRY has taken. A handle that is not the bus's is
    // refused and not passed on, since there is no real hid.dll behind these functions.
    SimHandle* sh = S().FindHandle(h);
    if (!sh) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (BusState::Gone(sh)) {
        *error = ERROR_DEVICE_NOT_CONNECTED;
        return nullptr;
    }
    return sh;
}

// The opening of most fake hid.dll functions. The order is fixed: the check and the injection each
// take the lock themselves, so the guard comes last. It is not wrapped in a block because the
// guard and handleError have to last for the rest of the function.
#define SIM_HID_ENTRY(name)           \
    S().CheckHidHeld();               \
    SIM_INJECT(name, BOOLEAN(FALSE)); \
    std::lock_guard<std::mutex> guard(S().lock); \
    DWORD handleError = 0;

BOOLEAN NTAPI SimHidD_GetAttributes(HANDLE h, PHIDD_ATTRIBUTES attributes) {
    SIM_HID_ENTRY("HidD_GetAttributes");
    SimHandle* sh = HidHandle(h, &handleError);
    if (!sh) return Failed(handleError, BOOLEAN(FALSE));
    if (!attributes) return Failed(ERROR_INVALID_PARAMETER, BOOLEAN(FALSE));
    if (!sh->device->config.attributesReadable) return Failed(ERROR_GEN_FAILURE, BOOLEAN(FALSE));
    attributes->Size = sizeof(HIDD_ATTRIBUTES);
    attributes->VendorID = sh->device->config.vendorId;
    attributes->ProductID = sh->device->config.productId;
    attributes->VersionNumber = sh->device->config.releaseNumber;
    return TRUE;
}

BOOLEAN CopyString(bool present, const std::wstring& text, PVOID buffer, ULONG bytes) {
    if (!present) return Failed(ERROR_INVALID_PARAMETER, BOOLEAN(FALSE));
    if (!buffer) return Failed(ERROR_INVALID_USER_BUFFER, BOOLEAN(FALSE));
    size_t room = bytes / sizeof(wchar_t);
    // With 8 bytes there is room for four characters, so "AB12" is copied without its terminator;
    // with 10 bytes the terminator fits. The call succeeds in both cases, so a client has to
    // terminate the buffer itself.
    size_t n = text.size() + 1 <= room ? text.size() + 1 : room;  // the NUL only when it fits
    memcpy(buffer, text.c_str(), n * sizeof(wchar_t));
    return TRUE;
}

BOOLEAN NTAPI SimHidD_GetSerialNumberString(HANDLE h, PVOID buffer, ULONG bytes) {
    SIM_HID_ENTRY("HidD_GetSerialNumberString");
    SimHandle* sh = HidHandle(h, &handleError);
    if (!sh) return Failed(handleError, BOOLEAN(FALSE));
    return CopyString(sh->device->hasSerial, sh->device->serial, buffer, bytes);
}

BOOLEAN NTAPI SimHidD_GetManufacturerString(HANDLE h, PVOID buffer, ULONG bytes) {
    SIM_HID_ENTRY("HidD_GetManufacturerString");
    SimHandle* sh = HidHandle(h, &handleError);
    if (!sh) return Failed(handleError, BOOLEAN(FALSE));
    return CopyString(sh->device->hasManufacturer, sh->device->manufacturer, buffer, bytes);
}

BOOLEAN NTAPI SimHidD_GetProductString(HANDLE h, PVOID buffer, ULONG bytes) {
    SIM_HID_ENTRY("HidD_GetProductString");
    SimHandle* sh = HidHandle(h, &handleError);
    if (!sh) return Failed(handleError, BOOLEAN(FALSE));
    return CopyString(sh->device->hasProduct, sh->device->product, buffer, bytes);
}

BOOLEAN NTAPI SimHidD_GetIndexedString(HANDLE h, ULONG index, PVOID buffer, ULONG bytes) {
    SIM_HID_ENTRY("HidD_GetIndexedString");
    SimHandle* sh = HidHandle(h, &handleError);
    if (!sh) return Failed(handleError, BOOLEAN(FALSE));
    auto it = sh->device->indexedStrings.find(static_cast<int>(index));
    bool present = it != sh->device->indexedStrings.end();
    return CopyString(present, present ? it->second : std::wstring(), buffer, bytes);
}

// Completes at once and takes no notice of holdOutput. The report goes into the same list as those
// sent through DeviceIoControl.
BOOLEAN NTAPI SimHidD_SetFeature(HANDLE h, PVOID buffer, ULONG bytes) {
    SIM_HID_ENTRY("HidD_SetFeature");
    SimHandle* sh = HidHandle(h, &handleError);
    if (!sh) return Failed(handleError, BOOLEAN(FALSE));
    if (!buffer || !bytes) return Failed(ERROR_INVALID_PARAMETER, BOOLEAN(FALSE));
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    sh->device->featureSends.emplace_back(p, p + bytes);
    S().changed.notify_all();
    return TRUE;
}

BOOLEAN NTAPI SimHidD_GetFeature(HANDLE h, PVOID buffer, ULONG bytes) {
    SIM_HID_ENTRY("HidD_GetFeature");
    SimHandle* sh = HidHandle(h, &handleError);
    if (!sh) return Failed(handleError, BOOLEAN(FALSE));
    if (!buffer || !bytes) return Failed(ERROR_INVALID_PARAMETER, BOOLEAN(FALSE));
    // The first byte of the buffer names the wanted report, and the reply then overwrites it from
    // the start. Bytes beyond the reply's length keep what the caller had there.
    unsigned char id = *static_cast<unsigned char*>(buffer);
    sh->device->featureRequests.push_back(id);
    auto reply = sh->device->featureReplies.find(id);
    if (reply == sh->device->featureReplies.end()) return Failed(ERROR_GEN_FAILURE, BOOLEAN(FALSE));
    size_t n = reply->second.size() < bytes ? reply->second.size() : bytes;
    memcpy(buffer, reply->second.data(), n);
    return TRUE;
}

BOOLEAN NTAPI SimHidD_GetPreparsedData(HANDLE h, PHIDP_PREPARSED_DATA* data) {
    SIM_HID_ENTRY("HidD_GetPreparsedData");
    SimHandle* sh = HidHandle(h, &handleError);
    if (!sh) return Failed(handleError, BOOLEAN(FALSE));
    if (!data) return Failed(ERROR_INVALID_PARAMETER, BOOLEAN(FALSE));
    const DeviceConfig& c = sh->device->config;
    if (!c.capsReadable) return Failed(ERROR_GEN_FAILURE, BOOLEAN(FALSE));
    // Value-initialized, so the capabilities not set below start out as zero.
    Preparsed* p = new Preparsed();
    p->caps.Usage = c.usage;
    p->caps.UsagePage = c.usagePage;
    p->caps.InputReportByteLength = c.inputReportLength;
    p->caps.OutputReportByteLength = c.outputReportLength;
    p->caps.FeatureReportByteLength = c.featureReportLength;
    FillUsageCaps(c.usages.get(), &p->caps);
    // Shares the description with the device's configuration, so it stays alive for as long as
    // either is in use.
    p->usages = c.usages;
    S().preparsed.insert(p);
    *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(p);
    return TRUE;
}

BOOLEAN NTAPI SimHidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) {
    S().CheckHidHeld();
    DWORD error = 0;
    bool fail = S().Injected("HidD_FreePreparsedData", &error, __builtin_return_address(0));
    std::lock_guard<std::mutex> guard(S().lock);
    Preparsed* p = reinterpret_cast<Preparsed*>(data);
    // The pointer is only compared, not followed, until it is known to be one of the bus's. A
    // second free of the same data lands here and counts as a bad release.
    if (!S().preparsed.erase(p)) {
        ++S().badReleases;
        return Failed(ERROR_INVALID_PARAMETER, BOOLEAN(FALSE));
    }
    // Freed even when the call was told to fail, so that an injected failure does not show up as a
    // leak.
    delete p;
    return fail ? Failed(error, BOOLEAN(FALSE)) : BOOLEAN(TRUE);
}

NTSTATUS NTAPI SimHidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) {
    S().CheckHidHeld();
    SIM_INJECT("HidP_GetCaps", NTSTATUS(HIDP_STATUS_INVALID_PREPARSED_DATA));
    std::lock_guard<std::mutex> guard(S().lock);
    Preparsed* p = reinterpret_cast<Preparsed*>(data);
    // Data that was already freed, or never came from the bus, is answered with a status instead
    // of being read.
    if (!caps || !S().preparsed.count(p)) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    *caps = p->caps;
    return HIDP_STATUS_SUCCESS;
}

BOOLEAN NTAPI SimHidD_SetNumInputBuffers(HANDLE h, ULONG n) {
    SIM_HID_ENTRY("HidD_SetNumInputBuffers");
    SimHandle* sh = HidHandle(h, &handleError);
    if (!sh) return Failed(handleError, BOOLEAN(FALSE));
    // Values from 2 to 512 are accepted; a refused one leaves the recorded number alone.
    if (n < 2 || n > 512) return Failed(ERROR_INVALID_PARAMETER, BOOLEAN(FALSE));
    sh->device->numInputBuffers = n;
    return TRUE;
}

struct HidExport {
    const char* name;
    FARPROC proc;
};

template <typename F>
FARPROC AsProc(F f) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f));
}

// The exports implemented here. SimGetProcAddress searches this table first and then asks
// HidPExport for the parser functions.
const HidExport* HidExports(size_t* count) {
    static const HidExport kExports[] = {
        {"HidD_GetAttributes", AsProc(SimHidD_GetAttributes)},
        {"HidD_GetSerialNumberString", AsProc(SimHidD_GetSerialNumberString)},
        {"HidD_GetManufacturerString", AsProc(SimHidD_GetManufacturerString)},
        {"HidD_GetProductString", AsProc(SimHidD_GetProductString)},
        {"HidD_SetFeature", AsProc(SimHidD_SetFeature)},
        {"HidD_GetFeature", AsProc(SimHidD_GetFeature)},
        {"HidD_GetIndexedString", AsProc(SimHidD_GetIndexedString)},
        {"HidD_GetPreparsedData", AsProc(SimHidD_GetPreparsedData)},
        {"HidD_FreePreparsedData", AsProc(SimHidD_FreePreparsedData)},
        {"HidP_GetCaps", AsProc(SimHidP_GetCaps)},
        {"HidD_SetNumInputBuffers", AsProc(SimHidD_SetNumInputBuffers)},
    };
    *count = sizeof(kExports) / sizeof(kExports[0]);
    return kExports;
}

}  // namespace

// The parser's side of the bus (sim_hidp.cpp).
bool PreparsedUsages(PHIDP_PREPARSED_DATA data, std::shared_ptr<const UsageDescription>* description) {
    // Returns false for data the bus does not hold and leaves the description alone. The shared
    // pointer handed out keeps the description valid after the lock is released, even if the data
    // is freed meanwhile.
    std::lock_guard<std::mutex> guard(S().lock);
    Preparsed* p = reinterpret_cast<Preparsed*>(data);
    if (!S().preparsed.count(p)) return false;
    *description = p->usages;
    return true;
}

// The injection step for functions kept in the parser's source file. The caller passes its own
// return address, because one taken here would point into the parser and not into the client. It
// takes the lock twice, so the caller must not hold it.
bool HidCallFails(const char* name, const void* site) {
    S().CheckHidHeld();
    DWORD error = 0;
    if (!S().Injected(name, &error, site)) return false;
    ::SetLastError(error);
    return true;
}

namespace {

// ---- run-time binding ----

// The file name of a path, and whether the path names the system directory
// (or nothing: a bare name).
const char* BaseName(const char* path, bool* inSystemDirectory) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/') base = p + 1;
    }
    *inSystemDirectory = true;
    if (base != path) {
        char system[MAX_PATH];
        UINT n = GetSystemDirectoryA(system, MAX_PATH);
        // The length leaves out the separator before the file name: "C:\Windows\System32\hid.dll"
        // gives "C:\Windows\System32", the form GetSystemDirectoryA returns.
        std::string directory(path, base - path - 1);
        *inSystemDirectory = n && n < MAX_PATH && EqualNoCase(directory.c_str(), system);
    }
    return base;
}

bool IsName(LPCSTR name, const char* dll, const char* stem) {
    return name && (EqualNoCase(name, dll) || EqualNoCase(name, stem));
}

const DWORD kSearchFlags = 0x1F00;  // LOAD_LIBRARY_SEARCH_*

// The fake modules by name ("hid.dll", or its full path in the system
// directory); null for any other library.
HMODULE FakeModuleFor(LPCSTR name, DWORD* error) {
    if (!name) return nullptr;
    bool inSystem = false;
    const char* base = BaseName(name, &inSystem);
    // A hid.dll in some other directory is not the fake one, so a load by that path goes to the
    // real loader.
    if (!inSystem) return nullptr;
    std::lock_guard<std::mutex> guard(S().lock);
    if (IsName(base, "hid.dll", "hid")) {
        if (!S().hidLoadable) {
            *error = ERROR_MOD_NOT_FOUND;
            return nullptr;
        }
        // Every successful load is a hold of its own that needs its own FreeLibrary, as with real
        // modules.
        ++S().hidHolds;
        ++S().hidLoads;
        ++S().libraries;
        return FakeHid();
    }
    if (IsName(base, "cfgmgr32.dll", "cfgmgr32")) {
        ++S().cfgHolds;
        ++S().libraries;
        return FakeCfg();
    }
    return nullptr;
}

bool IsFakeName(LPCSTR name) {
    bool inSystem = false;
    const char* base = name ? BaseName(name, &inSystem) : nullptr;
    return base && inSystem && (IsName(base, "hid.dll", "hid") || IsName(base, "cfgmgr32.dll", "cfgmgr32"));
}

HMODULE LoadLibraryCommon(LPCSTR name, HANDLE file, DWORD flags, bool extended) {
    {
        std::lock_guard<std::mutex> guard(S().lock);
        // Recorded before anything can refuse the load, so failed attempts appear in the list too.
        // Those stopped by an injected failure do not, since they never get this far.
        S().libraryLoads.push_back(LibraryLoad{name ? name : "", flags, extended});
        // A system without AddDllDirectory refuses the search flags.
        if ((flags & kSearchFlags) && S().hidden.count("AddDllDirectory"))
            return Failed(ERROR_INVALID_PARAMETER, HMODULE(nullptr));
    }
    // The name is tested apart from the load: when hid.dll is set to be unloadable, FakeModuleFor
    // gives null, and the call must fail there instead of going on to the real hid.dll.
    if (IsFakeName(name)) {
        DWORD error = 0;
        HMODULE fake = FakeModuleFor(name, &error);
        return fake ? fake : Failed(error, HMODULE(nullptr));
    }
    HMODULE m = extended ? P().LoadLibraryExA(name, file, flags) : P().LoadLibraryA(name);
    if (m) {
        std::lock_guard<std::mutex> guard(S().lock);
        ++S().libraries;
    }
    return m;
}

HMODULE WINAPI SimLoadLibraryA(LPCSTR name) {
    SIM_INJECT("LoadLibraryA", HMODULE(nullptr));
    return LoadLibraryCommon(name, nullptr, 0, false);
}

HMODULE WINAPI SimLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
    SIM_INJECT("LoadLibraryExA", HMODULE(nullptr));
    return LoadLibraryCommon(name, file, flags, true);
}

UINT WINAPI SimGetSystemDirectoryA(LPSTR buffer, UINT size) {
    SIM_INJECT("GetSystemDirectoryA", UINT(0));
    return P().GetSystemDirectoryA(buffer, size);
}

// ---- the fake cfgmgr32.dll: device-interface notifications ----

DWORD WINAPI SimCM_Register_Notification(qm::hid::CmNotifyFilter* filter, void* context,
                                         qm::hid::CmNotifyCallback callback, qm::hid::CmNotification* out) {
    DWORD unused = 0;
    // This API returns its error as the result, so the injected code is dropped and a fixed
    // failure value is returned.
    if (S().Injected("CM_Register_Notification", &unused, __builtin_return_address(0))) return qm::hid::kCmFailure;
    if (!filter || !callback || !out || filter->cbSize != sizeof(qm::hid::CmNotifyFilter))
        return 0x1F;  // CR_INVALID_DATA
    std::lock_guard<std::mutex> guard(S().lock);
    if (!S().notifications) return qm::hid::kCmFailure;
    DeviceState* target = nullptr;
    if (filter->FilterType == qm::hid::kCmFilterHandle) {
        SimHandle* h = S().FindHandle(filter->u.hTarget);
        if (!h) return 0x1F;
        // The registration follows the device and not the handle: it goes on hearing the device's
        // events after that handle is closed, until it is unregistered.
        target = h->device;
    } else if (filter->FilterType != qm::hid::kCmFilterInterface) {
        return 0x1F;
    }
    std::shared_ptr<NotifyRegistration> r = std::make_shared<NotifyRegistration>();
    r->target = target;
    r->window = false;
    r->hwnd = nullptr;
    r->callback = callback;
    r->context = context;
    // The list and any delivery under way share ownership; the handle given to the client is just
    // the object's address.
    S().registrations.push_back(r);
    *out = reinterpret_cast<qm::hid::CmNotification>(r.get());
    return qm::hid::kCmSuccess;
}

// Lock held. The registration a handle stands for, or the end.
std::list<std::shared_ptr<NotifyRegistration>>::iterator FindRegistration(void* handle, bool window) {
    auto& list = S().registrations;
    for (auto it = list.begin(); it != list.end(); ++it) {
        // The handle is compared by address and not followed, so one that was already released is
        // simply not found.
        if (it->get() == handle && (*it)->window == window) return it;
    }
    return list.end();
}

// Like the system's, it waits for the callbacks under way to return.
DWORD WINAPI SimCM_Unregister_Notification(qm::hid::CmNotification handle) {
    DWORD error = 0;
    bool fail = S().Injected("CM_Unregister_Notification", &error, __builtin_return_address(0));
    std::unique_lock<std::mutex> guard(S().lock);
    auto it = FindRegistration(handle, false);
    if (it == S().registrations.end()) {
        ++S().badReleases;
        return 0x1F;
    }
    std::shared_ptr<NotifyRegistration> r = *it;
    r->removed = true;
    // The wait gives up the lock, so deliveries can finish. A callback that unregistered its own
    // registration would wait for itself and never return, which is why clients must unregister
    // from elsewhere.
    S().changed.wait(guard, [&] { return r->inFlight == 0; });
    // Searched for again because the list may have changed while the wait had the lock released.
    S().registrations.erase(FindRegistration(handle, false));
    return fail ? qm::hid::kCmFailure : qm::hid::kCmSuccess;
}

// ---- user32: windows and device notifications ----
// The window functions run for real (counted, failable); the notification
// registration is the bus's.

template <typename Fn>
Fn Real(const char* name) {
    // The lock covers the lookup alone and is free again when the returned function is called.
    // That matters because a real window function can run the client's window procedure, which
    // calls back into the bus.
    std::lock_guard<std::mutex> guard(S().lock);
    auto it = S().realFunctions.find(name);
    return it == S().realFunctions.end() ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void*>(it->second));
}

ATOM WINAPI SimRegisterClassExW(const WNDCLASSEXW* c) {
    SIM_INJECT("RegisterClassExW", ATOM(0));
    return Real<ATOM(WINAPI*)(const WNDCLASSEXW*)>("RegisterClassExW")(c);
}

BOOL WINAPI SimUnregisterClassW(LPCWSTR name, HINSTANCE instance) {
    SIM_INJECT("UnregisterClassW", FALSE);
    return Real<BOOL(WINAPI*)(LPCWSTR, HINSTANCE)>("UnregisterClassW")(name, instance);
}

HWND WINAPI SimCreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int w,
                               int h, HWND parent, HMENU menu, HINSTANCE instance, LPVOID parameter) {
    SIM_INJECT("CreateWindowExW", HWND(nullptr));
    typedef HWND(WINAPI * Fn)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
    return Real<Fn>("CreateWindowExW")(exStyle, className, title, style, x, y, w, h, parent, menu, instance,
                                       parameter);
}

// Destroys even when made to fail, so a sweep's leak check holds.
BOOL WINAPI SimDestroyWindow(HWND window) {
    DWORD error = 0;
    bool fail = S().Injected("DestroyWindow", &error, __builtin_return_address(0));
    BOOL result = Real<BOOL(WINAPI*)(HWND)>("DestroyWindow")(window);
    return fail ? Failed(error, FALSE) : result;
}

LRESULT WINAPI SimDefWindowProcW(HWND window, UINT message, WPARAM w, LPARAM l) {
    DWORD unused;
    S().Injected("DefWindowProcW", &unused, __builtin_return_address(0));
    return Real<LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM)>("DefWindowProcW")(window, message, w, l);
}

BOOL WINAPI SimGetMessageW(LPMSG message, HWND window, UINT first, UINT last) {
    // GetMessageW reports an error as -1; zero would mean WM_QUIT.
    SIM_INJECT("GetMessageW", BOOL(-1));
    return Real<BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT)>("GetMessageW")(message, window, first, last);
}

LRESULT WINAPI SimDispatchMessageW(const MSG* message) {
    DWORD unused;
    S().Injected("DispatchMessageW", &unused, __builtin_return_address(0));
    return Real<LRESULT(WINAPI*)(const MSG*)>("DispatchMessageW")(message);
}

BOOL WINAPI SimPostMessageW(HWND window, UINT message, WPARAM w, LPARAM l) {
    SIM_INJECT("PostMessageW", FALSE);
    return Real<BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM)>("PostMessageW")(window, message, w, l);
}

HDEVNOTIFY WINAPI SimRegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
    SIM_INJECT("RegisterDeviceNotificationW", HDEVNOTIFY(nullptr));
    const DEV_BROADCAST_HDR* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
    if (!header || (flags & 0x3) != DEVICE_NOTIFY_WINDOW_HANDLE || !IsWindow(static_cast<HWND>(recipient)))
        return Failed(ERROR_INVALID_PARAMETER, HDEVNOTIFY(nullptr));
    DeviceState* target = nullptr;
    // Not locked yet: the filter is checked first, and both branches below lock before they go on,
    // so the rest of the function runs under the lock.
    std::unique_lock<std::mutex> guard(S().lock, std::defer_lock);
    if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
        guard.lock();
        SimHandle* h = S().FindHandle(static_cast<const DEV_BROADCAST_HANDLE*>(filter)->dbch_handle);
        if (!h) return Failed(ERROR_INVALID_HANDLE, HDEVNOTIFY(nullptr));
        target = h->device;
    } else {
        if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
            return Failed(ERROR_INVALID_DATA, HDEVNOTIFY(nullptr));
        const DEV_BROADCAST_DEVICEINTERFACE_W* d = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
        // An interface registration has to name the HID class or ask for all classes, since HID
        // arrivals and removals are what Notify broadcasts.
        if (!(flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) && !IsEqualGUID(d->dbcc_classguid, kHidInterfaceClass))
            return Failed(ERROR_INVALID_DATA, HDEVNOTIFY(nullptr));
        guard.lock();
    }
    if (!S().notifications) return Failed(ERROR_CALL_NOT_IMPLEMENTED, HDEVNOTIFY(nullptr));
    std::shared_ptr<NotifyRegistration> r = std::make_shared<NotifyRegistration>();
    r->target = target;
    r->window = true;
    r->hwnd = static_cast<HWND>(recipient);
    r->callback = nullptr;
    r->context = nullptr;
    S().registrations.push_back(r);
    return reinterpret_cast<HDEVNOTIFY>(r.get());
}

// Releases even when made to fail. Does not wait for a message being sent:
// the window's own thread is the one that unregisters.
BOOL WINAPI SimUnregisterDeviceNotification(HDEVNOTIFY handle) {
    DWORD error = 0;
    bool fail = S().Injected("UnregisterDeviceNotification", &error, __builtin_return_address(0));
    std::lock_guard<std::mutex> guard(S().lock);
    auto it = FindRegistration(handle, true);
    if (it == S().registrations.end()) {
        ++S().badReleases;
        return Failed(ERROR_INVALID_HANDLE, FALSE);
    }
    (*it)->removed = true;
    // A delivery that has already picked the registration up holds its own share, so the object
    // stays valid until that delivery is done.
    S().registrations.erase(it);
    return fail ? Failed(error, FALSE) : TRUE;
}

// ---- suspend/resume notifications (user32's and powrprof's) ----

void* RegisterPower(HANDLE recipient, DWORD flags) {
    // Laid out like DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS: callback first, then context. With the
    // callback flag the recipient argument is a pointer to this and not a window or service
    // handle.
    struct Subscribe {
        ULONG(CALLBACK* callback)(PVOID, ULONG, PVOID);
        PVOID context;
    };
    const Subscribe* subscribe = static_cast<const Subscribe*>(recipient);
    // Registrations for windows or services are refused; each caller turns the null into the error
    // its own API uses.
    if (flags != 2 /* DEVICE_NOTIFY_CALLBACK */ || !subscribe || !subscribe->callback) return nullptr;
    std::shared_ptr<PowerRegistration> r = std::make_shared<PowerRegistration>();
    r->callback = subscribe->callback;
    r->context = subscribe->context;
    std::lock_guard<std::mutex> guard(S().lock);
    S().powerRegistrations.push_back(r);
    return r.get();
}

// Waits for a callback under way, as the system's does.
bool UnregisterPower(void* handle) {
    std::unique_lock<std::mutex> guard(S().lock);
    for (auto it = S().powerRegistrations.begin(); it != S().powerRegistrations.end(); ++it) {
        if (it->get() != handle) continue;
        std::shared_ptr<PowerRegistration> r = *it;
        // Removed before the wait so that no new broadcast picks it up, while the local share
        // keeps it alive for the callback under way. A power callback that unregistered itself
        // would wait here forever.
        S().powerRegistrations.erase(it);
        S().changed.wait(guard, [&] { return r->inFlight == 0; });
        return true;
    }
    ++S().badReleases;
    return false;
}

void* WINAPI SimRegisterSuspendResumeNotification(HANDLE recipient, DWORD flags) {
    SIM_INJECT("RegisterSuspendResumeNotification", static_cast<void*>(nullptr));
    void* r = RegisterPower(recipient, flags);
    return r ? r : Failed(ERROR_INVALID_PARAMETER, static_cast<void*>(nullptr));
}

BOOL WINAPI SimUnregisterSuspendResumeNotification(void* handle) {
    DWORD error = 0;
    bool fail = S().Injected("UnregisterSuspendResumeNotification", &error, __builtin_return_address(0));
    if (!UnregisterPower(handle)) return Failed(ERROR_INVALID_HANDLE, FALSE);
    return fail ? Failed(error, FALSE) : TRUE;
}

DWORD WINAPI SimPowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient, void** handle) {
    DWORD error = 0;
    // The powrprof functions return the error code itself, so the injected one is passed back
    // directly and the last error is not set.
    if (S().Injected("PowerRegisterSuspendResumeNotification", &error, __builtin_return_address(0))) return error;
    if (!handle) return ERROR_INVALID_PARAMETER;
    *handle = RegisterPower(recipient, flags);
    return *handle ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD WINAPI SimPowerUnregisterSuspendResumeNotification(void* handle) {
    DWORD error = 0;
    bool fail = S().Injected("PowerUnregisterSuspendResumeNotification", &error, __builtin_return_address(0));
    if (!UnregisterPower(handle)) return ERROR_INVALID_HANDLE;
    return fail ? error : ERROR_SUCCESS;
}

// Each registration hears each type, in order, on a thread that is not the
// caller's (the system's own), with the bus's lock free.
void BroadcastPower(std::initializer_list<ULONG> types) {
    std::vector<ULONG> list(types);
    std::thread system([list] {
        for (ULONG type : list) {
            // Gathered anew for each type, so a registration removed between two events does not
            // hear the second one.
            std::vector<std::shared_ptr<PowerRegistration>> now;
            {
                std::lock_guard<std::mutex> guard(S().lock);
                for (auto& r : S().powerRegistrations) {
                    // Raised under the lock together with taking the share, so UnregisterPower
                    // either finds the registration in use and waits, or has removed it before
                    // this loop could see it.
                    ++r->inFlight;
                    now.push_back(r);
                }
            }
            for (auto& r : now) {
                r->callback(r->context, type, nullptr);
                std::lock_guard<std::mutex> guard(S().lock);
                --r->inFlight;
                S().changed.notify_all();
            }
        }
    });
    // Makes Suspend and Resume return only after every callback has run.
    system.join();
}

// The order has to match the power array in SimGetProcAddress, which pairs names and functions by
// index.
const char* const kPowerNames[] = {"RegisterSuspendResumeNotification", "UnregisterSuspendResumeNotification",
                                   "PowerRegisterSuspendResumeNotification",
                                   "PowerUnregisterSuspendResumeNotification"};

struct NamedProc {
    const char* name;
    FARPROC proc;
};

template <typename F>
FARPROC AsProcedure(F f) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f));
}

// Functions that are handed out wrapped when looked up by name. A window function needs its real
// counterpart stored in realFunctions first, which SimGetProcAddress does as it hands the wrapper
// out.
const NamedProc kUser32[] = {
    {"RegisterClassExW", AsProcedure(SimRegisterClassExW)},
    {"UnregisterClassW", AsProcedure(SimUnregisterClassW)},
    {"CreateWindowExW", AsProcedure(SimCreateWindowExW)},
    {"DestroyWindow", AsProcedure(SimDestroyWindow)},
    {"DefWindowProcW", AsProcedure(SimDefWindowProcW)},
    {"GetMessageW", AsProcedure(SimGetMessageW)},
    {"DispatchMessageW", AsProcedure(SimDispatchMessageW)},
    {"PostMessageW", AsProcedure(SimPostMessageW)},
    {"RegisterDeviceNotificationW", AsProcedure(SimRegisterDeviceNotificationW)},
    {"UnregisterDeviceNotification", AsProcedure(SimUnregisterDeviceNotification)},
};

const NamedProc kCfgmgr32[] = {
    {"CM_Register_Notification", AsProcedure(SimCM_Register_Notification)},
    {"CM_Unregister_Notification", AsProcedure(SimCM_Unregister_Notification)},
};

FARPROC WINAPI SimGetProcAddress(HMODULE module, LPCSTR name) {
    SIM_INJECT("GetProcAddress", FARPROC(nullptr));
    // GetProcAddress takes an ordinal in place of a name when the value fits in 16 bits. Such a
    // value is no string and must not reach strcmp or the set lookups.
    bool byName = reinterpret_cast<ULONG_PTR>(name) > 0xFFFF;
    if (module == FakeHid()) {
        std::lock_guard<std::mutex> guard(S().lock);
        // Looking up a name in the module after its last FreeLibrary counts as a use after unload
        // too.
        if (S().hidHolds == 0) ++S().callsAfterUnload;
        if (!byName || S().hidden.count(name)) return Failed(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
        size_t count;
        const HidExport* exports = HidExports(&count);
        for (size_t i = 0; i < count; ++i) {
            if (strcmp(exports[i].name, name) == 0) return exports[i].proc;
        }
        if (FARPROC parser = HidPExport(name)) return parser;
        return Failed(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
    }
    if (module == FakeCfg()) {
        std::lock_guard<std::mutex> guard(S().lock);
        // Without notifications the lookup itself fails, as on a system whose cfgmgr32.dll lacks
        // these exports, so the client can fall back to window messages.
        if (!byName || S().hidden.count(name) || !S().notifications)
            return Failed(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
        for (const NamedProc& p : kCfgmgr32) {
            if (strcmp(p.name, name) == 0) return p.proc;
        }
        return Failed(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
    }
    if (byName && strcmp(name, "CancelIoEx") == 0) {
        {
            std::lock_guard<std::mutex> guard(S().lock);
            if (S().hidden.count(name)) return Failed(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
        }
        // Resolved for real as well, since handles that are not simulated still need it. If the
        // system has no such export, the client is told so.
        FARPROC real = P().GetProcAddress(module, name);
        if (!real) return nullptr;
        std::lock_guard<std::mutex> guard(S().lock);
        S().realCancelIoEx = real;
        return AsProc(SimCancelIoEx);
    }
    if (byName) {
        // These are simulated entirely and need no real function behind them, so they are offered
        // from whichever module is asked.
        const FARPROC power[] = {AsProc(SimRegisterSuspendResumeNotification),
                                 AsProc(SimUnregisterSuspendResumeNotification),
                                 AsProc(SimPowerRegisterSuspendResumeNotification),
                                 AsProc(SimPowerUnregisterSuspendResumeNotification)};
        for (size_t i = 0; i < 4; ++i) {
            if (strcmp(name, kPowerNames[i]) != 0) continue;
            std::lock_guard<std::mutex> guard(S().lock);
            if (S().hidden.count(name)) return Failed(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
            return power[i];
        }
    }
    // Only its absence is simulated; when it is not hidden, the real function is returned at the
    // end.
    if (byName && strcmp(name, "AddDllDirectory") == 0) {
        std::lock_guard<std::mutex> guard(S().lock);
        if (S().hidden.count(name)) return Failed(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
    }
    if (byName) {
        for (const NamedProc& p : kUser32) {
            if (strcmp(p.name, name) != 0) continue;
            {
                std::lock_guard<std::mutex> guard(S().lock);
                if (S().hidden.count(name)) return Failed(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
            }
            FARPROC real = P().GetProcAddress(module, name);
            if (!real) return nullptr;
            std::lock_guard<std::mutex> guard(S().lock);
            // Stored before the wrapper is returned: Real would give the wrapper a null pointer to
            // call otherwise.
            S().realFunctions[name] = real;
            return p.proc;
        }
    }
    return P().GetProcAddress(module, name);
}

BOOL WINAPI SimFreeLibrary(HMODULE module) {
    DWORD error = 0;
    bool fail = S().Injected("FreeLibrary", &error, __builtin_return_address(0));
    BOOL result = TRUE;
    if (module == FakeHid() || module == FakeCfg()) {
        std::lock_guard<std::mutex> guard(S().lock);
        int& holds = module == FakeHid() ? S().hidHolds : S().cfgHolds;
        // A free without a matching load fails and counts as a bad release, and the counts stay at
        // zero or above.
        if (holds > 0) {
            --holds;
            --S().libraries;
        } else {
            ++S().badReleases;
            result = Failed(ERROR_INVALID_HANDLE, FALSE);
        }
    } else {
        // The load count goes down only if the real call succeeded. The module is freed even when
        // the call is told to fail.
        result = P().FreeLibrary(module);
        if (result) {
            std::lock_guard<std::mutex> guard(S().lock);
            --S().libraries;
        }
    }
    return fail ? Failed(error, FALSE) : result;
}

HMODULE WINAPI SimGetModuleHandleW(LPCWSTR name) {
    SIM_INJECT("GetModuleHandleW", HMODULE(nullptr));
    return P().GetModuleHandleW(name);
}

// A hold taken this way is a load: FreeLibrary or FreeLibraryAndExitThread
// gives it back.
BOOL WINAPI SimGetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
    SIM_INJECT("GetModuleHandleExW", FALSE);
    BOOL result = P().GetModuleHandleExW(flags, name, module);
    if (result && !(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        std::lock_guard<std::mutex> guard(S().lock);
        ++S().libraries;
    }
    return result;
}

void WINAPI SimFreeLibraryAndExitThread(HMODULE module, DWORD exitCode);

// ---- message texts ----

DWORD WINAPI SimFormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPWSTR buffer, DWORD size,
                               va_list* args) {
    SIM_INJECT("FormatMessageW", DWORD(0));
    DWORD n = P().FormatMessageW(flags, source, id, language, buffer, size, args);
    if (n && (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) && buffer) {
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a
        // pointer, which the system sets to the memory it allocated.
        void* text = *reinterpret_cast<void**>(buffer);
        std::lock_guard<std::mutex> guard(S().lock);
        S().localTexts.insert(text);
        // The heap can hand a freed address out again. Without this, the later and proper free of
        // the new text would be taken for a double free.
        S().freedLocal.erase(text);
    }
    return n;
}

HLOCAL WINAPI SimLocalFree(HLOCAL memory) {
    DWORD error = 0;
    bool fail = S().Injected("LocalFree", &error, __builtin_return_address(0));
    if (memory) {
        std::lock_guard<std::mutex> guard(S().lock);
        if (S().freedLocal.count(memory)) {
            // Freed before and not handed out again: a double free, not passed on.
            ++S().badReleases;
            return Failed(ERROR_INVALID_HANDLE, memory);
        }
        // Only message texts are followed from allocation to free; other memory just goes through
        // to the real call.
        if (S().localTexts.erase(memory)) S().freedLocal.insert(memory);
    }
    HLOCAL result = P().LocalFree(memory);
    // LocalFree signals failure by returning the handle it was given. The memory has been freed
    // all the same.
    return fail ? Failed(error, memory) : result;
}

// ---- SetupAPI ----

InfoSet* FindSet(HDEVINFO set) {
    auto it = S().infoSets.find(set);
    return it == S().infoSets.end() ? nullptr : it->second.get();
}

HDEVINFO WINAPI SimSetupDiGetClassDevsA(const GUID* guid, PCSTR enumerator, HWND window, DWORD flags) {
    SIM_INJECT("SetupDiGetClassDevsA", INVALID_HANDLE_VALUE);
    // Only a request for the HID interface class is simulated; other classes are listed from the
    // real system.
    if (guid && IsEqualGUID(*guid, kHidInterfaceClass) && (flags & DIGCF_DEVICEINTERFACE)) {
        std::lock_guard<std::mutex> guard(S().lock);
        std::unique_ptr<InfoSet> set(new InfoSet);
        for (auto& d : S().deviceStates) {
            // Without DIGCF_PRESENT unplugged devices are listed too, as the system keeps them
            // known.
            if (d->present || !(flags & DIGCF_PRESENT)) set->devices.push_back(d.get());
        }
        // The set's address serves as the handle and is unique while the set lives. Later calls
        // find out by it whether the set is the bus's.
        HDEVINFO h = reinterpret_cast<HDEVINFO>(set.get());
        S().infoSets[h] = std::move(set);
        return h;
    }
    return P().SetupDiGetClassDevsA(guid, enumerator, window, flags);
}

BOOL WINAPI SimSetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA element, const GUID* guid, DWORD index,
                                           PSP_DEVICE_INTERFACE_DATA data) {
    SIM_INJECT("SetupDiEnumDeviceInterfaces", FALSE);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (InfoSet* set = FindSet(h)) {
            if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !guid)
                return Failed(ERROR_INVALID_USER_BUFFER, FALSE);
            if (!IsEqualGUID(*guid, kHidInterfaceClass)) return Failed(ERROR_NO_MORE_ITEMS, FALSE);
            DWORD position = index;
            if (element) {
                // Only the element's own interface.
                if (index != 0 || element->Reserved == 0 || element->Reserved > set->devices.size())
                    return Failed(ERROR_NO_MORE_ITEMS, FALSE);
                position = static_cast<DWORD>(element->Reserved - 1);
            }
            if (position >= set->devices.size()) return Failed(ERROR_NO_MORE_ITEMS, FALSE);
            data->InterfaceClassGuid = kHidInterfaceClass;
            data->Flags = SPINT_ACTIVE;
            // Position plus one: index 2 gives 3, and the detail call subtracts one to reach the
            // same device. A zeroed structure therefore names no device.
            data->Reserved = position + 1;
            return TRUE;
        }
    }
    return P().SetupDiEnumDeviceInterfaces(h, element, guid, index, data);
}

BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailA(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                                PDWORD required, PSP_DEVINFO_DATA element) {
    SIM_INJECT("SetupDiGetDeviceInterfaceDetailA", FALSE);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (InfoSet* set = FindSet(h)) {
            if (!data || data->Reserved == 0 || data->Reserved > set->devices.size())
                return Failed(ERROR_INVALID_PARAMETER, FALSE);
            size_t position = data->Reserved - 1;
            const std::string& path = set->devices[position]->config.path;
            // The fixed part, the path and its terminator: with DevicePath at offset 4, a path of
            // 90 characters needs 95 bytes.
            DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
            if (required) *required = need;
            // Supports the usual two calls: the first passes no buffer and size zero and gets the
            // needed size with ERROR_INSUFFICIENT_BUFFER. A size without a buffer is a caller's
            // error.
            if (!detail) return Failed(size ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER, FALSE);
            if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
                return Failed(ERROR_INVALID_USER_BUFFER, FALSE);
            if (size < need) return Failed(ERROR_INSUFFICIENT_BUFFER, FALSE);
            memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
            if (element) {
                if (element->cbSize != sizeof(SP_DEVINFO_DATA)) return Failed(ERROR_INVALID_USER_BUFFER, FALSE);
                element->ClassGuid = kHidDeviceClass;
                element->DevInst = static_cast<DWORD>(position + 1);
                // The same position plus one as in the interface data, so the registry and
                // property queries find this device by the element.
                element->Reserved = position + 1;
            }
            return TRUE;
        }
    }
    return P().SetupDiGetDeviceInterfaceDetailA(h, data, detail, size, required, element);
}

BOOL WINAPI SimSetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA element) {
    SIM_INJECT("SetupDiEnumDeviceInfo", FALSE);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (InfoSet* set = FindSet(h)) {
            if (!element || element->cbSize != sizeof(SP_DEVINFO_DATA)) return Failed(ERROR_INVALID_USER_BUFFER, FALSE);
            if (index >= set->devices.size()) return Failed(ERROR_NO_MORE_ITEMS, FALSE);
            element->ClassGuid = kHidDeviceClass;
            element->DevInst = index + 1;
            // Each device has exactly one interface, so this index and that of the interface
            // enumeration mean the same device.
            element->Reserved = index + 1;
            return TRUE;
        }
    }
    return P().SetupDiEnumDeviceInfo(h, index, element);
}

BOOL WINAPI SimSetupDiGetDeviceRegistryPropertyA(HDEVINFO h, PSP_DEVINFO_DATA element, DWORD property,
                                                 PDWORD type, PBYTE buffer, DWORD size, PDWORD required) {
    SIM_INJECT("SetupDiGetDeviceRegistryPropertyA", FALSE);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (InfoSet* set = FindSet(h)) {
            if (!element || element->Reserved == 0 || element->Reserved > set->devices.size())
                return Failed(ERROR_INVALID_PARAMETER, FALSE);
            const DeviceState* d = set->devices[element->Reserved - 1];
            // Stays null for a property the device was not given and for every property other than
            // class and driver; both cases answer ERROR_INVALID_DATA.
            const char* text = nullptr;
            if (property == SPDRP_CLASS && d->config.className) text = d->className.c_str();
            if (property == SPDRP_DRIVER && d->config.driver) text = d->driver.c_str();
            if (!text) return Failed(ERROR_INVALID_DATA, FALSE);
            // Includes the terminator, so "HIDClass" needs 9 bytes. The needed size and the type
            // are reported even if the buffer is too small.
            DWORD need = static_cast<DWORD>(strlen(text) + 1);
            if (required) *required = need;
            if (type) *type = REG_SZ;
            if (!buffer || size < need) return Failed(ERROR_INSUFFICIENT_BUFFER, FALSE);
            memcpy(buffer, text, need);
            return TRUE;
        }
    }
    return P().SetupDiGetDeviceRegistryPropertyA(h, element, property, type, buffer, size, required);
}

BOOL WINAPI SimSetupDiGetDevicePropertyW(HDEVINFO h, PSP_DEVINFO_DATA element, const DEVPROPKEY* key,
                                         DEVPROPTYPE* type, PBYTE buffer, DWORD size, PDWORD required, DWORD flags) {
    SIM_INJECT("SetupDiGetDevicePropertyW", FALSE);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (InfoSet* set = FindSet(h)) {
            if (!element || element->Reserved == 0 || element->Reserved > set->devices.size() || !key || !type)
                return Failed(ERROR_INVALID_PARAMETER, FALSE);
            if (flags) return Failed(ERROR_INVALID_FLAGS, FALSE);
            // The container id property, the one property answered here; another key gives
            // ERROR_NOT_FOUND.
            static const DEVPROPKEY kContainer = {
                {0x8C7ED206, 0x3F8A, 0x4827, {0xB3, 0xAB, 0xAE, 0x9E, 0x1F, 0xAE, 0xFC, 0x6C}}, 2};
            const DeviceState* d = set->devices[element->Reserved - 1];
            if (!IsEqualGUID(key->fmtid, kContainer.fmtid) || key->pid != kContainer.pid || !d->hasContainer)
                return Failed(ERROR_NOT_FOUND, FALSE);
            *type = 0x0000000D;  // DEVPROP_TYPE_GUID
            if (required) *required = sizeof(GUID);
            if (!buffer || size < sizeof(GUID)) return Failed(ERROR_INSUFFICIENT_BUFFER, FALSE);
            memcpy(buffer, &d->container, sizeof(GUID));
            return TRUE;
        }
    }
    return P().SetupDiGetDevicePropertyW(h, element, key, type, buffer, size, required, flags);
}

BOOL WINAPI SimSetupDiDestroyDeviceInfoList(HDEVINFO h) {
    DWORD error = 0;
    bool fail = S().Injected("SetupDiDestroyDeviceInfoList", &error, __builtin_return_address(0));
    BOOL result;
    std::unique_lock<std::mutex> guard(S().lock);
    auto it = S().infoSets.find(h);
    if (it != S().infoSets.end()) {
        S().infoSets.erase(it);
        result = TRUE;
    } else {
        // The real call runs without the lock. A set of the bus's is released above even if the
        // call is told to fail.
        guard.unlock();
        result = P().SetupDiDestroyDeviceInfoList(h);
    }
    return fail ? Failed(error, FALSE) : result;
}

// ---- threads ----

// The live count of the bus that started this thread, dropped as the thread
// ends: by returning, or by FreeLibraryAndExitThread. A plain pointer: with
// a thread_local that has a destructor (which the runtime runs down at each
// thread's exit), the 64-bit build crashed under many short-lived threads.
thread_local std::atomic<int>* t_live = nullptr;
// The thread's share of the count, given back as it ends either way (no
// frame of it unwinds when it ends by FreeLibraryAndExitThread).
thread_local std::shared_ptr<std::atomic<int>>* t_liveShare = nullptr;

// First routine of every thread the bus starts. It takes over the ThreadStart, keeps a share of
// the live count for the thread, runs the client's routine and gives the share back. A thread that
// ends through FreeLibraryAndExitThread does not come back here, so that function repeats the
// ending steps.
unsigned __stdcall ThreadTrampoline(void* argument) {
    ThreadStart* start = static_cast<ThreadStart*>(argument);
    qm::ThreadProc proc = start->proc;
    void* procArgument = start->argument;
    t_liveShare = new std::shared_ptr<std::atomic<int>>(std::move(start->live));
    delete start;
    t_live = t_liveShare->get();
    unsigned result = proc(procArgument);
    // Lowered just before the thread really ends, so a count of zero means the client's code has
    // finished, not that the thread handles are signalled yet.
    if (t_live) --*t_live;
    t_live = nullptr;
    delete t_liveShare;
    t_liveShare = nullptr;
    return result;
}

// Counted, failable only as a release (it still releases and ends the
// thread); the thread's end is counted before the real call ends it.
void WINAPI SimFreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
    DWORD error = 0;
    S().Injected("FreeLibraryAndExitThread", &error, __builtin_return_address(0));
    {
        std::lock_guard<std::mutex> guard(S().lock);
        --S().libraries;
    }
    // Null on a thread the bus did not start, which was never counted.
    if (t_live) {
        --*t_live;
        t_live = nullptr;
    }
    delete t_liveShare;
    t_liveShare = nullptr;
    P().FreeLibraryAndExitThread(module, exitCode);
}

uintptr_t __cdecl SimBeginThreadEx(void* security, unsigned stackSize, qm::ThreadProc proc, void* argument,
                                   unsigned flags, unsigned* threadId) {
    SIM_INJECT("BeginThreadEx", uintptr_t(0));
    std::shared_ptr<std::atomic<int>> live;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        live = S().liveThreads;
    }
    ThreadStart* start = new ThreadStart{proc, argument, live};
    // Raised before the thread exists. Raised afterwards, a quick thread could lower the count
    // first, and a test would briefly see a number below the truth.
    ++*live;
    uintptr_t h = P().BeginThreadEx(security, stackSize, ThreadTrampoline, start, flags, threadId);
    if (!h) {
        // No thread came, so nobody else will lower the count or free the start record.
        --*live;
        delete start;
        return 0;
    }
    std::lock_guard<std::mutex> guard(S().lock);
    S().threadHandles.insert(reinterpret_cast<HANDLE>(h));
    return h;
}

// ---- COM, version, temporary directory: counted, passed through ----

HRESULT WINAPI SimCoInitializeEx(LPVOID reserved, DWORD flags) {
    SIM_INJECT("CoInitializeEx", HRESULT(E_FAIL));
    return P().CoInitializeEx(reserved, flags);
}

void WINAPI SimCoUninitialize() {
    DWORD unused;
    S().Injected("CoUninitialize", &unused, __builtin_return_address(0));
    P().CoUninitialize();
}

HRESULT WINAPI SimCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
    DWORD error = 0;
    if (S().Injected("CoCreateInstance", &error, __builtin_return_address(0))) {
        // COM clears the out-pointer when creation fails, and clients may rely on it being null.
        if (object) *object = nullptr;
        return Failed(error, HRESULT(E_FAIL));
    }
    return P().CoCreateInstance(clsid, outer, context, iid, object);
}

HRESULT WINAPI SimPropVariantClear(PROPVARIANT* value) {
    DWORD error = 0;
    bool fail = S().Injected("PropVariantClear", &error, __builtin_return_address(0));
    // Cleared before the injected failure is reported, so the failure leaves no string behind.
    HRESULT result = P().PropVariantClear(value);
    return fail ? Failed(error, HRESULT(E_FAIL)) : result;
}

// Counted; always frees.
void WINAPI SimCoTaskMemFree(LPVOID memory) {
    DWORD error = 0;
    S().Injected("CoTaskMemFree", &error, __builtin_return_address(0));
    P().CoTaskMemFree(memory);
}

BOOL WINAPI SimGetVersionExW(LPOSVERSIONINFOW info) {
    SIM_INJECT("GetVersionExW", FALSE);
    return P().GetVersionExW(info);
}

DWORD WINAPI SimGetTempPathA(DWORD size, LPSTR buffer) {
    SIM_INJECT("GetTempPathA", DWORD(0));
    return P().GetTempPathA(size, buffer);
}

// Filled by position, so the order has to be that of the fields in qm::Platform. Two fields with
// the same signature, SetEvent and ResetEvent for example, could be swapped without the compiler
// noticing.
const qm::Platform kSimTable = {
    SimCreateEventW, SimSetEvent, SimResetEvent, SimWaitForSingleObject, SimWaitForMultipleObjects, SimSleep,
    SimGetTickCount, SimCloseHandle,
    SimCreateFileA, SimReadFile, SimWriteFile, SimGetOverlappedResult, SimCancelIo, SimDeviceIoControl,
    SimLoadLibraryA, SimLoadLibraryExA, SimGetProcAddress, SimFreeLibrary, SimGetModuleHandleW,
    SimGetModuleHandleExW, SimFreeLibraryAndExitThread, SimGetSystemDirectoryA,
    SimFormatMessageW, SimLocalFree,
    SimSetupDiGetClassDevsA, SimSetupDiEnumDeviceInterfaces, SimSetupDiGetDeviceInterfaceDetailA,
    SimSetupDiEnumDeviceInfo, SimSetupDiGetDeviceRegistryPropertyA, SimSetupDiDestroyDeviceInfoList,
    SimSetupDiGetDevicePropertyW,
    SimBeginThreadEx,
    SimCoInitializeEx, SimCoUninitialize, SimCoCreateInstance, SimPropVariantClear, SimCoTaskMemFree, SimGetVersionExW,
    SimGetTempPathA,
    {},  // the diagnostic trace's: those of the table in force (Bus::Bus)
};
// A new field in qm::Platform must get its simulated counterpart here.
static_assert(sizeof(qm::Platform) == 39 * sizeof(void*) + sizeof(qm::Platform::Trace),
              "every platform field goes through the bus");

}  // namespace

// Taken before a bus's lock, by a thread's end and a bus's destruction.
std::mutex& WatchLock() {
    static std::mutex lock;
    return lock;
}

static void WINAPI ThreadEnds(void* value) {
    ThreadWatch* watch = static_cast<ThreadWatch*>(value);
    // Serves both as the callback at a thread's end and as the one FlsFree makes for each
    // remaining watch. In the second case the owner is null already, and the watch is just
    // deleted.
    if (!watch) return;
    std::lock_guard<std::mutex> guard(WatchLock());
    if (BusState* bus = watch->owner) {
        std::lock_guard<std::mutex> busGuard(bus->lock);
        bus->ThreadEnded(watch);
    }
    delete watch;
}

// The bus's own slot, freed with it: the bus may live in a DLL that is
// unloaded while threads of its process run on.
static DWORD g_watchSlot = FLS_OUT_OF_INDEXES;

ThreadWatch* BusState::CurrentThreadWatch() {
    DWORD slot = g_watchSlot;
    // Without a slot there is no watch, and operations are not cancelled when their thread ends.
    if (slot == FLS_OUT_OF_INDEXES) return nullptr;
    ThreadWatch* watch = static_cast<ThreadWatch*>(FlsGetValue(slot));
    // The usual path after a thread's first operation on this bus.
    if (watch && watch->owner == this) return watch;
    // Left by a bus that is gone (one bus at a time): this thread's own.
    delete watch;
    watch = new ThreadWatch{GetCurrentThreadId(), this};
    FlsSetValue(slot, watch);
    threadWatches.insert(watch);
    return watch;
}

void BusState::Notify(bool arrival, const std::string& path) {
    std::vector<std::shared_ptr<NotifyRegistration>> targets;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!notifications) return;
        for (auto& r : registrations) {
            // Registrations on a device handle are left to NotifyHandles; those with no target
            // want arrivals and removals of the whole class.
            if (r->removed || r->target) continue;
            // Counted under the same lock in which removed was checked, so an unregistration that
            // comes later has to wait for this delivery.
            ++r->inFlight;
            targets.push_back(r);
        }
    }
    if (targets.empty()) return;
    // The system names the interface in its own letter case.
    std::wstring link;
    // Plain ASCII conversion: "hid#vid_12ab" becomes "HID#VID_12AB". FindByPath ignores case, so
    // the result still opens the device.
    for (char c : path) link += static_cast<wchar_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    for (auto& r : targets) {
        if (r->window) {
            // The structure already contains one character of the name, which is the room for the
            // terminator; the link's own characters are added to that.
            std::vector<unsigned char> storage(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + link.size() * sizeof(wchar_t));
            DEV_BROADCAST_DEVICEINTERFACE_W* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
            b->dbcc_size = static_cast<DWORD>(storage.size());
            b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            b->dbcc_classguid = kHidInterfaceClass;
            memcpy(b->dbcc_name, link.c_str(), (link.size() + 1) * sizeof(wchar_t));
            DWORD_PTR result = 0;
            // Sent, as the system sends it: the broadcast lives only for the call.
            SendMessageTimeoutW(r->hwnd, WM_DEVICECHANGE, arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                                reinterpret_cast<LPARAM>(b), SMTO_NORMAL, 5000, &result);
        } else {
            std::vector<unsigned char> storage(sizeof(qm::hid::CmNotifyEventData) + link.size() * sizeof(wchar_t));
            qm::hid::CmNotifyEventData* e = reinterpret_cast<qm::hid::CmNotifyEventData*>(storage.data());
            e->FilterType = qm::hid::kCmFilterInterface;
            e->ClassGuid = kHidInterfaceClass;
            memcpy(e->SymbolicLink, link.c_str(), (link.size() + 1) * sizeof(wchar_t));
            r->callback(reinterpret_cast<qm::hid::CmNotification>(r.get()), r->context,
                        arrival ? qm::hid::kCmInterfaceArrival : qm::hid::kCmInterfaceRemoval, e,
                        static_cast<DWORD>(storage.size()));
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    // The counts go down together after the last delivery, so an unregistration may wait for other
    // registrations' callbacks as well as for its own.
    for (auto& r : targets) --r->inFlight;
    changed.notify_all();
}

void BusState::NotifyHandles(DeviceState* device, DWORD action) {
    std::vector<std::shared_ptr<NotifyRegistration>> targets;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!notifications) return;
        for (auto& r : registrations) {
            if (r->removed || r->target != device) continue;
            ++r->inFlight;
            targets.push_back(r);
        }
    }
    // Indexed by the configuration manager's action. The first two entries have no window event
    // for a handle, so the action passed in has to be from 2 to 5.
    static const WPARAM kWindowEvents[] = {0, 0, DBT_DEVICEQUERYREMOVE, DBT_DEVICEQUERYREMOVEFAILED,
                                           DBT_DEVICEREMOVEPENDING, DBT_DEVICEREMOVECOMPLETE};
    for (auto& r : targets) {
        if (r->window) {
            DEV_BROADCAST_HANDLE b = {};
            b.dbch_size = sizeof(b);
            b.dbch_devicetype = DBT_DEVTYP_HANDLE;
            // Lets a window that holds several registrations tell which one the event is for.
            b.dbch_hdevnotify = reinterpret_cast<HDEVNOTIFY>(r.get());
            DWORD_PTR result = 0;
            SendMessageTimeoutW(r->hwnd, WM_DEVICECHANGE, kWindowEvents[action], reinterpret_cast<LPARAM>(&b),
                                SMTO_NORMAL, 10000, &result);
        } else {
            qm::hid::CmNotifyEventData e = {};
            e.FilterType = qm::hid::kCmFilterHandle;
            // The callback's result is not used: whether a removal is vetoed is judged by
            // QueryRemove from the handles still open.
            r->callback(reinterpret_cast<qm::hid::CmNotification>(r.get()), r->context, action, &e, sizeof(e));
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    for (auto& r : targets) --r->inFlight;
    changed.notify_all();
}

// Builds a device path in the system's style. Vendor 0x1234, product 0xabcd, interface 3 and
// instance 7 give "\\?\hid#vid_1234&pid_abcd&mi_03#7&2a3b4c5d&0&0007#" followed by the interface
// class. A negative interface number leaves the "&mi_" part out, as for a device with a single
// interface.
std::string HidPath(unsigned short vendorId, unsigned short productId, int interfaceNumber, int instance) {
    char text[160];
    char mi[16] = "";
    if (interfaceNumber >= 0) snprintf(mi, sizeof(mi), "&mi_%02x", interfaceNumber & 0xFF);
    snprintf(text, sizeof(text), "\\\\?\\hid#vid_%04x&pid_%04x%s#7&2a3b4c5d&0&%04d#{4d1e55b2-f16f-11cf-88cb-001111000030}",
             vendorId, productId, mi, instance);
    return text;
}

// ---- Device ----

const DeviceConfig& Device::Config() const { return m_state->config; }

void Device::PushInput(const Report& report) {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    m_bus->PushInputLocked(m_state, report);
}

void BusState::PushInputLocked(DeviceState* device, const Report& report) {
    BusState* const m_bus = this;
    DeviceState* const m_state = device;
    // A report from an unplugged device vanishes without an error.
    if (!m_state->present) return;
    Report padded = m_bus->Padded(m_state, report);
    // Each open handle gets its own copy, as the class driver gives each
    // file object its own ring buffer; with no handle open the report is lost.
    for (auto& entry : m_bus->handles) {
        SimHandle* h = entry.second.get();
        if (h->device != m_state || h->dead) continue;
        bool delivered = false;
        for (auto it = m_bus->ops.begin(); it != m_bus->ops.end(); ++it) {
            if (it->kind == OpKind::Read && it->handle == h) {
                // Completing the read erases the entry the iterator stands on, so the loop has to
                // be left right after.
                m_bus->DeliverRead(it, padded);
                delivered = true;
                break;
            }
        }
        if (delivered) continue;
        // Reached only without a pending read. A handle therefore has either queued reports or a
        // waiting read, and not both, and reports are read in the order they came.
        h->input.push_back(padded);
        if (h->input.size() > kInputQueueLength) h->input.pop_front();
    }
    m_bus->changed.notify_all();
}

// Gives the longest queue of any live handle and not the sum: handles with 3 and 5 waiting reports
// give 5.
size_t Device::QueuedInput() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    size_t most = 0;
    for (auto& entry : m_bus->handles) {
        const SimHandle* h = entry.second.get();
        if (h->device == m_state && !h->dead && h->input.size() > most) most = h->input.size();
    }
    return most;
}

bool Device::ReadPending() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    for (const PendingOp& op : m_bus->ops) {
        if (op.kind == OpKind::Read && op.handle->device == m_state) return true;
    }
    return false;
}

bool Device::WaitForReadPending(DWORD timeoutMs) const {
    std::unique_lock<std::mutex> guard(m_bus->lock);
    // Runs under the lock each time the condition is notified, so a read that was already pending
    // before the call is seen at once. The result is false if the time runs out.
    return m_bus->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] {
            for (const PendingOp& op : m_bus->ops) {
            if (op.kind == OpKind::Read && op.handle->device == m_state) return true;
        }
        return false;
    });
}

void Device::Unplug() { UnplugDevice(*m_bus, m_state); }

void Device::UnplugAfterNextOpen() {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    m_state->unplugAfterOpen = true;
}

bool Device::QueryRemove() {
    // Returns after all registrations have been told, which gives the client its chance to close
    // its handles before they are counted.
    m_bus->NotifyHandles(m_state, qm::hid::kCmQueryRemove);
    bool vetoed;
    {
        std::lock_guard<std::mutex> guard(m_bus->lock);
        vetoed = m_state->openHandles > 0;
    }
    // Handles still open veto the removal, and the registrations hear that it was called off. If
    // it is not vetoed, the device stays present until the test calls CompleteRemoval.
    if (vetoed) m_bus->NotifyHandles(m_state, qm::hid::kCmQueryRemoveFailed);
    return !vetoed;
}

void Device::FailRemoval() { m_bus->NotifyHandles(m_state, qm::hid::kCmQueryRemoveFailed); }

void Device::CompleteRemoval() {
    // The order is fixed: handles die and the interface removal goes out first, and then the
    // registrations on the device's handles hear that the removal is complete.
    Unplug();
    m_bus->NotifyHandles(m_state, qm::hid::kCmRemoveComplete);
}

std::vector<unsigned long> Device::Opens() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    return m_state->opens;
}

int Device::ReadWriteOpens() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    int n = 0;
    // Counts attempts, including refused ones, since Opens records an open before the access
    // check.
    for (unsigned long access : m_state->opens) n += (access & (GENERIC_READ | GENERIC_WRITE)) != 0;
    return n;
}

void Device::Replug() {
    {
        std::lock_guard<std::mutex> guard(m_bus->lock);
        // A device that is already present is not announced again. After a replug, handles from
        // before stay dead and the path is the same as before.
        if (m_state->present) return;
        m_state->present = true;
    }
    m_bus->Notify(true, m_state->config.path);
}

bool Device::Present() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    return m_state->present;
}

std::vector<Report> Device::Writes() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    return m_state->writes;
}

bool Device::WaitForWrites(size_t n, DWORD timeoutMs) const {
    std::unique_lock<std::mutex> guard(m_bus->lock);
    // Counts the writes recorded since the last ClearWrites, including those that are held.
    return m_bus->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                   [this, n] { return m_state->writes.size() >= n; });
}

void Device::SetFirmware(const Firmware& firmware) {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    // Takes effect with the next write. Delayed answers already on their way are still delivered.
    m_state->firmware = firmware;
}

void Device::SetWriteHook(WriteHook hook, void* context) {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    m_state->writeHook = hook;
    m_state->writeHookContext = context;
}

void Device::ClearWrites() {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    m_state->writes.clear();
}

void Device::HoldOutput(bool hold) {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    m_state->holdOutput = hold;
    // Releasing completes everything held, successfully and in starting order, on the test's own
    // thread, even operations whose cancellation had been ignored.
    if (!hold) m_bus->CompleteHeldOutput(m_state, 0);
}

void Device::IgnoreCancellations(bool ignore) {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    m_state->ignoreCancel = ignore;
}

size_t Device::StuckOperations() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    size_t n = 0;
    for (const PendingOp& op : m_bus->ops) {
        if (op.cancelIgnored && op.handle->device == m_state) ++n;
    }
    return n;
}

bool Device::OperationsIntact() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    for (const PendingOp& op : m_bus->ops) {
        if (op.handle->device != m_state) continue;
        // Both change if the client reuses or clears an OVERLAPPED that the system still owns.
        // With nothing outstanding the result is true.
        if (op.overlapped->Internal != kStatusPending || op.overlapped->hEvent != op.event) return false;
        if (op.event && m_bus->events.count(op.event) == 0) return false;
    }
    return true;
}

void Device::LoseCompletionStatus(bool lose) {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    m_state->loseStatus = lose;
}

size_t Device::HeldOutput() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    size_t n = 0;
    for (const PendingOp& op : m_bus->ops) {
        if (op.kind != OpKind::Read && op.handle->device == m_state) ++n;
    }
    return n;
}

std::vector<Report> Device::FeatureSends() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    return m_state->featureSends;
}

void Device::SetFeatureReply(unsigned char reportId, const Report& reply) {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    m_state->featureReplies[reportId] = reply;
}

std::vector<unsigned char> Device::FeatureRequests() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    return m_state->featureRequests;
}

void Device::SetIndexedString(int index, const wchar_t* text) {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    if (text) {
        // A null text takes the string away, so the index fails afterwards; an empty text would be
        // a string that exists.
        m_state->indexedStrings[index] = text;
    } else {
        m_state->indexedStrings.erase(index);
    }
}

int Device::OpenHandles() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    return m_state->openHandles;
}

unsigned long Device::NumInputBuffers() const {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    return m_state->numInputBuffers;
}

// ---- Bus ----

Bus::Bus() : m_state(new BusState) {
    if (g_bus) {
        // A second bus would pass through to the first and call itself.
        fprintf(stderr, "sim::Bus: a bus is installed already\n");
        abort();
    }
    // Saved before the table is replaced: everything the bus passes on goes through this copy. The
    // global pointer also has to be set before the installation, as the new functions follow it
    // from their first call.
    m_state->previous = qm::Api();
    g_watchSlot = FlsAlloc(ThreadEnds);
    g_state = m_state.get();
    g_bus = this;
    qm::Api() = kSimTable;
    qm::Api().trace = m_state->previous.trace;  // the diagnostic trace's calls pass through
}

Bus::~Bus() {
    // The firmware's answers still on their way: nothing else may end them.
    std::vector<std::thread> firmware;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // Moved out under the lock and joined without it, since each of these threads needs the
        // lock to deliver its answers.
        firmware.swap(m_state->firmwareThreads);
    }
    for (std::thread& t : firmware) t.join();
    // Put back while the state still exists, so calls made from here on go past the bus.
    qm::Api() = m_state->previous;
    {
        // Threads still running keep their watches until the slot goes.
        std::lock_guard<std::mutex> guard(WatchLock());
        // Their threads may end at any moment. With the owner cleared under WatchLock, ThreadEnds
        // deletes the watch and does not touch the bus.
        for (ThreadWatch* w : m_state->threadWatches) w->owner = nullptr;
    }
    // Runs ThreadEnds for every thread that has a watch: nothing is left
    // to call into this module after it.
    if (g_watchSlot != FLS_OUT_OF_INDEXES) FlsFree(g_watchSlot);
    g_watchSlot = FLS_OUT_OF_INDEXES;
    // Device handles the client never closed. Only the events behind them remain to be closed,
    // through the saved table.
    for (auto& h : m_state->handles) m_state->previous.CloseHandle(h.first);
    for (auto& h : m_state->closedWithOps) m_state->previous.CloseHandle(h->value);
    for (Preparsed* p : m_state->preparsed) delete p;
    g_bus = nullptr;
    g_state = nullptr;
}

Bus* Bus::Current() { return g_bus; }

// Reads a GUID with or without braces and leaves the result untouched unless the whole text is
// valid.
bool ParseGuid(const char* text, GUID* guid) {
    if (!text || !guid) return false;
    unsigned long d1;
    unsigned d2, d3, b[8];
    int used = 0;
    const char* at = *text == '{' ? text + 1 : text;
    // Eleven matches alone would also accept shortened groups such as "1-2-3-...". The 36
    // characters, 32 digits and 4 hyphens, show that every group had its full width.
    if (sscanf(at, "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
               &b[5], &b[6], &b[7], &used) != 11 || used != 36)
        return false;
    at += used;
    // An opening brace needs its closing one, and nothing may follow either form.
    if (*text == '{' ? strcmp(at, "}") != 0 : *at != 0) return false;
    guid->Data1 = d1;
    guid->Data2 = static_cast<unsigned short>(d2);
    guid->Data3 = static_cast<unsigned short>(d3);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<unsigned char>(b[i]);
    return true;
}

Device& Bus::AddDevice(const DeviceConfig& config) {
    std::unique_ptr<DeviceState> d(new DeviceState);
    d->config = config;
    d->hasManufacturer = config.manufacturer != nullptr;
    d->hasProduct = config.product != nullptr;
    d->hasSerial = config.serial != nullptr;
    if (config.manufacturer) d->manufacturer = config.manufacturer;
    if (config.product) d->product = config.product;
    if (config.serial) d->serial = config.serial;
    if (config.className) d->className = config.className;
    if (config.driver) d->driver = config.driver;
    // Null and unreadable texts both leave the device without a container.
    d->hasContainer = config.containerId && ParseGuid(config.containerId, &d->container);
    d->config.containerId = nullptr;  // the text is the caller's
    // The config keeps pointing at the bus's own copies.
    d->config.manufacturer = d->hasManufacturer ? d->manufacturer.c_str() : nullptr;
    d->config.product = d->hasProduct ? d->product.c_str() : nullptr;
    d->config.serial = d->hasSerial ? d->serial.c_str() : nullptr;
    d->config.className = config.className ? d->className.c_str() : nullptr;
    d->config.driver = config.driver ? d->driver.c_str() : nullptr;
    // Copied because the state is moved into the vector before the arrival is announced.
    std::string path = d->config.path;
    Device* device;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->devices.emplace_back(new Device(m_state.get(), d.get()));
        // Only the owning pointer moves. The state stays where it is on the heap, so the
        // configuration's pointers into its strings and the Device's pointer to it remain valid.
        m_state->deviceStates.push_back(std::move(d));
        device = m_state->devices.back().get();
    }
    // Outside the lock, since the callbacks may open the new device straight away.
    m_state->Notify(true, path);
    return *device;
}

void Bus::SetNotifications(bool available) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->notifications = available;
}

void Bus::Suspend() { BroadcastPower({PBT_APMSUSPEND}); }

void Bus::Resume() {
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        for (auto& d : m_state->deviceStates) {
            // The device stays present throughout: its old handles die and their operations fail,
            // but a new open succeeds, as after a device lost its state in sleep. The flag is
            // cleared, so this happens at one resume.
            if (!d->failIoAtResume) continue;
            d->failIoAtResume = false;
            for (auto& entry : m_state->handles) {
                SimHandle* h = entry.second.get();
                if (h->device != d.get()) continue;
                h->dead = true;
                h->input.clear();
            }
            for (auto it = m_state->ops.begin(); it != m_state->ops.end();) {
                auto next = std::next(it);
                if (it->handle->device == d.get()) m_state->Complete(it, ERROR_DEVICE_NOT_CONNECTED, 0);
                it = next;
            }
        }
    }
    // Sent after the handles have died, so a client that reacts to the resume already finds its
    // I/O failing. Every registration hears both events, the automatic one first.
    BroadcastPower({PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND});
}

int Bus::PowerRegistrations() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return static_cast<int>(m_state->powerRegistrations.size());
}

void Device::FailIoAtResume() {
    std::lock_guard<std::mutex> guard(m_bus->lock);
    m_state->failIoAtResume = true;
}

int Bus::NotificationRegistrations() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return static_cast<int>(m_state->registrations.size());
}

std::vector<LibraryLoad> Bus::LibraryLoads() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->libraryLoads;
}

void Bus::SetHidLoadable(bool loadable) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->hidLoadable = loadable;
}

void Bus::HideExport(const char* name) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->hidden.insert(name);
}

void Bus::FailCall(const char* name, int nth, DWORD error) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    // An nth of 1 means the next call of that name; indexing the map creates a zero count for a
    // name not called yet.
    m_state->rules.push_back(FailRule{name, m_state->callsByName[name] + nth, false, error});
}

void Bus::FailAlways(const char* name, DWORD error) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->rules.push_back(FailRule{name, 0, true, error});
}

void Bus::FailNthCall(long k, DWORD error) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->globalRules.push_back(GlobalRule{m_state->calls + k, error, nullptr});
}

void Bus::FailAtSite(const void* site, long k, DWORD error) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->globalRules.push_back(GlobalRule{m_state->calls + k, error, site});
}

void Bus::RecordCalls(bool on) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->recording = on;
    // Switching recording on starts a fresh list; switching it off keeps the list for
    // RecordedCalls.
    if (on) m_state->record.clear();
}

std::vector<Bus::CallRecord> Bus::RecordedCalls() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->record;
}

void Bus::ClearFailures() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Drops rules that have not struck yet. The call counts and the number of injected failures
    // carry on.
    m_state->rules.clear();
    m_state->globalRules.clear();
}

long Bus::FailuresInjected() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->injected;
}

long Bus::CallCount() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->calls;
}

long Bus::CallCount(const char* name) const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    auto it = m_state->callsByName.find(name);
    return it == m_state->callsByName.end() ? 0 : it->second;
}

// Each part takes the lock by itself, so with threads running the sum need not match any one
// moment.
int Bus::OpenHandles() const { return OpenDeviceHandles() + OpenEvents() + OpenThreadHandles(); }

int Bus::OpenDeviceHandles() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return static_cast<int>(m_state->handles.size());
}

int Bus::OpenEvents() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    // A kept event stays in the set of open events too, so it is subtracted: five open events with
    // two kept for stuck operations count as three.
    return static_cast<int>(m_state->events.size() - m_state->keptEvents.size());
}

int Bus::KeptEvents() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return static_cast<int>(m_state->keptEvents.size());
}

long Bus::EventMisuses() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->eventMisuses;
}

int Bus::OpenThreadHandles() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return static_cast<int>(m_state->threadHandles.size());
}

int Bus::LoadedLibraries() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->libraries;
}

int Bus::LoadedHid() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->hidHolds;
}

long Bus::HidLoads() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->hidLoads;
}

int Bus::LiveThreads() const { return m_state->liveThreads->load(); }

int Bus::OpenDeviceInfoSets() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return static_cast<int>(m_state->infoSets.size());
}

int Bus::OpenPreparsedData() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return static_cast<int>(m_state->preparsed.size());
}

int Bus::OpenMessageTexts() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return static_cast<int>(m_state->localTexts.size());
}

long Bus::BadReleases() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->badReleases;
}

long Bus::CallsAfterUnload() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->callsAfterUnload;
}

bool Bus::WaitForLiveThreads(int n, DWORD timeoutMs) const {
    DWORD start = GetTickCount();
    while (LiveThreads() > n) {
        // The unsigned difference stays right when the tick count wraps. The real tick count and
        // the saved Sleep are used, so that polling neither adds to the call counts nor uses up a
        // failure rule.
        if (GetTickCount() - start >= timeoutMs) return false;
        m_state->previous.Sleep(1);
    }
    return true;
}

std::string Bus::Leaks() const {
    std::string text;
    // Adds a part only for a number that is not zero, with a comma before all but the first: "1
    // device handle(s) open, 2 event(s) open". An empty text therefore means that nothing was left
    // over, which is what ExpectClean tests.
    auto add = [&text](long n, const char* what) {
        if (!n) return;
        char item[96];
        snprintf(item, sizeof(item), "%s%ld %s", text.empty() ? "" : ", ", n, what);
        text += item;
    };
    add(OpenDeviceHandles(), "device handle(s) open");
    add(OpenEvents(), "event(s) open");
    add(OpenThreadHandles(), "thread handle(s) open");
    add(LoadedLibraries(), "library load(s) not freed");
    // Threads lower this count only as they end, so a test should call WaitForLiveThreads before
    // it asks for leaks.
    add(LiveThreads(), "thread(s) still running");
    add(OpenDeviceInfoSets(), "device information set(s) not destroyed");
    add(OpenPreparsedData(), "preparsed data not freed");
    add(OpenMessageTexts(), "message text(s) not freed");
    add(NotificationRegistrations(), "device notification registration(s) open");
    add(PowerRegistrations(), "suspend/resume registration(s) open");
    add(CallsAfterUnload(), "hid.dll use(s) after unload");
    add(BadReleases(), "release(s) of something not held (double free)");
    add(EventMisuses(), "event(s) closed under an outstanding operation");
    return text;
}

bool Bus::ExpectClean() const { return Leaks().empty(); }

}  // namespace sim
