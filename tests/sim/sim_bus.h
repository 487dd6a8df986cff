// The simulated device bus: a stand-in for the Windows HID stack under the
// platform seam, for the tests and for qmhostctl's simulation mode (never the
// shipped DLL).
//
//   sim::Bus bus;                                  // installs itself over qm::Api()
//   sim::Device& d = bus.AddDevice({.path = sim::HidPath(0x0B0E, 0x0412, 3),
//                                   .vendorId = 0x0B0E, .productId = 0x0412,
//                                   .usagePage = 0x000B, .usage = 0x0005,
//                                   .inputReportLength = 3, .outputReportLength = 3,
//                                   .product = L"Speak 510"});
//   ... run library code ...
//   d.PushInput({0x02, 0x01, 0x00});               // the device sends a report
//   ASSERT_TRUE(d.WaitForWrites(2, 2000));         // the library wrote twice
//   EXPECT_EQ(d.Writes()[0], (sim::Report{0x02, 0x00, 0x00}));
//   EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks(); // nothing left open
//
// What the bus covers:
// - Every field of qm::Platform goes through the bus: simulated where it
//   concerns simulated things (device paths, device handles, the HID device
//   information set, "hid.dll"), else passed through to the table that was in
//   force when the bus was made (the real one, or another fake installed
//   before it, e.g. a fake Core Audio on the COM fields). Every call is
//   counted and can be made to fail.
// - "hid.dll": LoadLibraryA("hid.dll"), and LoadLibraryExA of "hid.dll" or of
//   its full path in the system directory, return a fake module (loaded-count
//   tracked; a path in another folder passes through and fails as it would);
//   every load is recorded with its flags (LibraryLoads()). GetProcAddress on
//   it returns simulated HidD_/HidP_ functions
//   that work on simulated handles. Calls of these functions are counted and
//   can be failed by name too ("HidD_GetAttributes", "HidP_GetCaps", ...),
//   and a call made while no hold on the fake module is left is counted as a
//   use after unload (reported by Leaks()).
// - GetModuleHandleExW passes through; a hold it takes (without
//   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) counts as a loaded library
//   until FreeLibrary or FreeLibraryAndExitThread gives it back. The latter
//   also counts the thread as ended (LiveThreads) before it ends it.
// - kernel32's CancelIoEx: GetProcAddress(any module, "CancelIoEx") passes
//   through, and when the previous table finds it, returns the bus's own
//   CancelIoEx, which works on simulated handles and hands real ones to the
//   real function. Counted and failable as "CancelIoEx"; HideExport hides it.
// - kernel32's AddDllDirectory passes through; HideExport("AddDllDirectory")
//   makes an older system: GetProcAddress fails and LoadLibraryExA refuses the
//   LOAD_LIBRARY_SEARCH_* flags with ERROR_INVALID_PARAMETER.
// - Device-interface notifications. "cfgmgr32.dll" loads as a fake module
//   whose CM_Register_Notification/CM_Unregister_Notification the bus serves
//   (the callback runs on the plugging thread; unregistering waits for
//   callbacks under way, as the system's does). user32's window functions
//   (RegisterClassExW, UnregisterClassW, CreateWindowExW, DestroyWindow,
//   DefWindowProcW, GetMessageW, DispatchMessageW, PostMessageW) run for real
//   behind counted, failable wrappers; RegisterDeviceNotificationW and
//   UnregisterDeviceNotification are the bus's: a registered window is sent
//   WM_DEVICECHANGE (DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE with a
//   DEV_BROADCAST_DEVICEINTERFACE_W naming the path) with SendMessageTimeoutW.
//   Unplug(), Replug() and AddDevice() notify every registration after the
//   change (the link in upper case, as the system gives it). A handle's
//   registration (CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE, or DBT_DEVTYP_HANDLE
//   for a window) hears that handle's device's query-remove, its failure and
//   remove-complete (QueryRemove, FailRemoval, CompleteRemoval); SetNotifications(false) makes a platform without them
//   (CM_Register_Notification not exported, RegisterDeviceNotificationW
//   failing with ERROR_CALL_NOT_IMPLEMENTED, nothing delivered). Open
//   registrations count as leaks.
// - Sleep and resume. GetProcAddress of user32's
//   RegisterSuspendResumeNotification / UnregisterSuspendResumeNotification
//   or powrprof's PowerRegisterSuspendResumeNotification /
//   PowerUnregisterSuspendResumeNotification (any module) gives the bus's:
//   DEVICE_NOTIFY_CALLBACK only; unregistering waits for a callback under
//   way. Suspend() and Resume() call every registration's callback
//   (PBT_APMSUSPEND; PBT_APMRESUMEAUTOMATIC then PBT_APMRESUMESUSPEND) on a
//   thread of the bus's, and return once they have. HideExport of the names
//   makes a system without them. Open registrations count as leaks.
// - SetupAPI: SetupDiGetClassDevsA for the HID interface class returns a
//   simulated set: a snapshot of the present devices, in the order they were
//   added, with one device element and one interface per device. Other class
//   GUIDs and real sets pass through. SetupDiGetDevicePropertyW answers
//   DEVPKEY_Device_ContainerId
//   (a DEVPROP_TYPE_GUID) from the config, ERROR_NOT_FOUND without one or
//   for any other key.
// - Handles: events are real events (made by the previous table) so real
//   waits work; they, thread handles from BeginThreadEx and simulated device
//   handles are all counted. A simulated device handle is backed by a real
//   placeholder handle of the bus, so it never equals a real handle; any
//   handle the bus did not make passes through.
//
// Device I/O semantics (as Windows' HID class driver behaves):
// - Each open handle has its own input queue of 64 reports (the class
//   driver's ring buffer per file object); beyond that the oldest is dropped.
//   PushInput gives every open handle of the device its own copy: it
//   completes the handle's outstanding read or joins its queue. With no
//   handle open the report is lost. Reports are padded with zeros (or cut) to
//   inputReportLength when that is not 0.
// - ReadFile with a queued report completes at once (TRUE, event set);
//   otherwise it returns FALSE with ERROR_IO_PENDING and the OVERLAPPED's
//   Internal field is STATUS_PENDING until completion. A buffer shorter than
//   inputReportLength fails with ERROR_INVALID_USER_BUFFER. One read at a
//   time per handle.
// - Completion writes the caller's buffer, the OVERLAPPED's Internal and
//   InternalHigh, then sets its hEvent (and the handle's own signal, which a
//   null hEvent waits on, as with a real file handle).
// - GetOverlappedResult(wait = TRUE) blocks on the event; with wait = FALSE
//   an unfinished operation fails with ERROR_IO_INCOMPLETE.
// - CancelIo cancels the reads that the calling thread started on the handle
//   (as Windows does); CancelIoEx(handle, overlapped) cancels that operation
//   whoever started it (null: all on the handle), ERROR_NOT_FOUND when there
//   is none. Closing a handle cancels what is outstanding on it. A thread's
//   exit cancels every operation it started, as the thread ends (before its
//   handle is signalled). Cancelled operations complete with
//   ERROR_OPERATION_ABORTED. IgnoreCancellations makes a driver that never
//   completes them.
// - WriteFile records the bytes (Writes()) and, unless HoldOutput(true),
//   completes at once but reports ERROR_IO_PENDING like an asynchronous
//   driver; a device that takes no reports is one whose output is held.
//   SetFirmware gives the device a pace of its own: input reports it sends
//   in answer to what is written, at once (before the write completes) or a
//   set time after. A write shorter than outputReportLength fails with
//   ERROR_INVALID_USER_BUFFER.
// - DeviceIoControl: an output buffer that the process may not write fails
//   with ERROR_NOACCESS before the request starts, as the I/O manager's
//   probe does. IOCTL_HID_GET_FEATURE: the reply scripted for the
//   report id in byte 0 of the input buffer, copied whole (cut to the output
//   size), with a byte count that leaves out the report-number byte, as the
//   class driver reports it; no scripted reply fails with ERROR_GEN_FAILURE.
//   Pending like writes. DeviceIoControl(IOCTL_HID_SET_FEATURE) records the
//   report (the input buffer, else the output buffer) in FeatureSends() and
//   completes with its length, pending like writes (held by HoldOutput);
//   HidD_SetFeature records the bytes too.
// - HidD_Get*String copy the string and its NUL when it fits; a string that
//   does not fit is cut without a NUL, as the driver does. A missing string
//   fails with ERROR_INVALID_PARAMETER.
// - After Unplug(): reads and writes fail with ERROR_DEVICE_NOT_CONNECTED
//   (an outstanding read completes with it), CreateFileA fails with
//   ERROR_FILE_NOT_FOUND and the device is not enumerated. A handle opened
//   before the unplug stays dead after Replug(), as after a real removal.
//
// Failure injection: a failing call returns its function's failure value
// (FALSE, NULL, INVALID_HANDLE_VALUE, E_FAIL, 0, WAIT_FAILED, ...) and sets
// the last error. Release calls (CloseHandle, FreeLibrary, LocalFree,
// SetupDiDestroyDeviceInfoList, HidD_FreePreparsedData) still release when
// made to fail, so a fault sweep's leak check stays meaningful. Calls without
// a result (Sleep, CoUninitialize) are counted and always run.
//
// Thread-safe throughout. One bus at a time; destroy it only after every
// library thread has ended.
#ifndef QMHOST_TESTS_SIM_SIM_BUS_H
#define QMHOST_TESTS_SIM_SIM_BUS_H

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

typedef std::vector<unsigned char> Report;

// One LoadLibraryA (extended false) or LoadLibraryExA call.
struct LibraryLoad {
    std::string name;
    unsigned long flags;
    bool extended;
};

// A HID interface path as Windows forms it, e.g.
// "\\?\hid#vid_0b0e&pid_0412&mi_03#7&2a3b4c5d&0&0000#{4d1e55b2-...}".
// interfaceNumber < 0 leaves "&mi_" out; instance tells apart two
// collections of one interface.
std::string HidPath(unsigned short vendorId, unsigned short productId, int interfaceNumber = -1,
                    int instance = 0);

struct UsageDescription;  // sim_hidp.h

// One HID interface (one top-level collection), as the system sees it.
// Field order matters for designated initialisers.
struct DeviceConfig {
    std::string path;
    unsigned short vendorId = 0;
    unsigned short productId = 0;
    unsigned short releaseNumber = 0x0100;
    unsigned short usagePage = 0;
    unsigned short usage = 0;
    unsigned short inputReportLength = 0;    // report-number byte included
    unsigned short outputReportLength = 0;
    unsigned short featureReportLength = 0;
    const wchar_t* manufacturer = nullptr;   // null: the device has no such string
    const wchar_t* product = nullptr;
    const wchar_t* serial = nullptr;
    bool capsReadable = true;                // HidD_GetPreparsedData succeeds
    bool attributesReadable = true;          // HidD_GetAttributes succeeds
    bool openable = true;                    // CreateFileA succeeds (else ERROR_ACCESS_DENIED)
    bool exclusive = false;                  // held by the system (keyboard, mouse): only access 0 opens
    const char* className = "HIDClass";      // SPDRP_CLASS; null: unreadable
    const char* driver = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0000";  // SPDRP_DRIVER; null: unreadable
    std::shared_ptr<const UsageDescription> usages = nullptr;  // parsed reports (sim_hidp.h); null: none
    // DEVPKEY_Device_ContainerId of the interface's device node,
    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"; null: none (ERROR_NOT_FOUND).
    const char* containerId = nullptr;
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional); false for
// anything else.
bool ParseGuid(const char* text, GUID* guid);

class Bus;
struct BusState;
struct DeviceState;

// A simulated interface on the bus. Owned by the bus; references stay valid
// for the bus's life.
class Device {
public:
    const DeviceConfig& Config() const;

    // Driver side: the device sends an input report.
    void PushInput(const Report& report);
    // Reports waiting in an input queue: the longest of the open handles'.
    size_t QueuedInput() const;
    // True while a read is outstanding on some handle of the device.
    bool ReadPending() const;
    // Waits until a read is outstanding; false on time-out.
    bool WaitForReadPending(DWORD timeoutMs) const;

    // Removal and return of the device.
    void Unplug();
    // The device goes right after its next open for reading or writing
    // succeeds (the opener holds a handle of a device that has gone).
    void UnplugAfterNextOpen();
    // At the next Bus::Resume the device's open handles die (its reads and
    // writes fail with ERROR_DEVICE_NOT_CONNECTED), as when it lost power
    // during the sleep; it stays present and opens again.
    void FailIoAtResume();
    void Replug();
    bool Present() const;
    // The system's removal of a device that is present ("Safely remove",
    // disabling it): the query-remove goes to the registrations of the
    // device's handles (each answered before the next); true when no handle
    // of the device is open then. Else the removal is vetoed, and the
    // registrations hear that it failed, as from the system.
    bool QueryRemove();
    // Another party vetoed it after all: the query-remove failed.
    void FailRemoval();
    // The removal goes on: Unplug, then remove-complete to the handles'
    // registrations.
    void CompleteRemoval();

    // Output reports written with WriteFile, in order.
    std::vector<Report> Writes() const;
    // Blocks until at least n writes were recorded; false on time-out.
    bool WaitForWrites(size_t n, DWORD timeoutMs) const;
    // Called on the writing thread as each write is recorded, with the bus's
    // lock held (so it must not call the bus): lets a benchmark time stamp a
    // write where it happens. Null removes it.
    typedef void (*WriteHook)(void* context, const Report& report);
    void SetWriteHook(WriteHook hook, void* context);
    void ClearWrites();
    // Firmware with a pace of its own: for each report written, the input
    // reports the device sends in answer (none: an empty list), delayMs after
    // the write was made; 0 sends them at once, while the write is still
    // under way. Called with the bus's lock held: it must not call the bus.
    struct Firmware {
        std::function<std::vector<Report>(const Report& written)> answer;
        DWORD delayMs = 0;
    };
    void SetFirmware(const Firmware& firmware);
    // While held, writes and feature reads stay outstanding (recorded at the
    // start); releasing completes them in order.
    void HoldOutput(bool hold);
    // Operations waiting because of HoldOutput.
    size_t HeldOutput() const;
    // While set, the device's driver never completes a cancelled request:
    // CancelIoEx and CancelIo succeed, and closing the handle or the end of
    // the starting thread cancel too, but every operation (read, write,
    // feature call) stays outstanding until it completes by itself (a
    // report, HoldOutput(false), Unplug). Writes and feature calls stay
    // outstanding only while HoldOutput holds them.
    void IgnoreCancellations(bool ignore);
    // Operations outstanding whose cancellation was ignored.
    size_t StuckOperations() const;
    // False when an outstanding operation's memory looks reused: its
    // OVERLAPPED no longer pending, another event in it, or its event closed.
    bool OperationsIntact() const;
    // While set, completions set the events but leave the OVERLAPPED's
    // status at STATUS_PENDING: Wine does so for an operation whose starting
    // thread has ended.
    void LoseCompletionStatus(bool lose);

    // Feature reports: HidD_SetFeature sends in order; replies for
    // IOCTL_HID_GET_FEATURE by report id (byte 0 of reply is the id);
    // the report ids asked for, in order.
    std::vector<Report> FeatureSends() const;
    void SetFeatureReply(unsigned char reportId, const Report& reply);
    std::vector<unsigned char> FeatureRequests() const;

    // HidD_GetIndexedString's strings; null removes one.
    void SetIndexedString(int index, const wchar_t* text);

    // Handles now open on this device.
    int OpenHandles() const;
    // The access rights of every CreateFileA of this device so far (those
    // that failed too), in order; how many asked to read or write.
    std::vector<unsigned long> Opens() const;
    int ReadWriteOpens() const;
    // The last HidD_SetNumInputBuffers value; 0 when never set.
    unsigned long NumInputBuffers() const;

private:
    friend class Bus;
    friend struct BusState;
    Device(BusState* bus, DeviceState* state) : m_bus(bus), m_state(state) {}
    BusState* m_bus;
    DeviceState* m_state;
};

class Bus {
public:
    // Installs the bus over qm::Api(), wrapping the table in force now.
    Bus();
    // Restores the previous table.
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // The bus installed now, or null.
    static Bus* Current();

    // Adds a present interface; it is enumerated after those added before.
    // Registrations for device notifications hear of its arrival.
    Device& AddDevice(const DeviceConfig& config);

    // Whether the platform offers device-interface notifications (default
    // true), and the registrations open now.
    void SetNotifications(bool available);
    int NotificationRegistrations() const;

    // The system goes to sleep (resumes): see "Sleep and resume" above.
    void Suspend();
    void Resume();
    int PowerRegistrations() const;

    // Every LoadLibraryA/LoadLibraryExA call so far, in order.
    std::vector<LibraryLoad> LibraryLoads() const;

    // "hid.dll": whether LoadLibraryA finds it (else ERROR_MOD_NOT_FOUND).
    void SetHidLoadable(bool loadable);
    // GetProcAddress of that name fails with ERROR_PROC_NOT_FOUND (a hid.dll
    // entry point, or "CancelIoEx").
    void HideExport(const char* name);

    // Failure injection. FailCall: the nth call of that name from now fails,
    // once. FailAlways: every call of that name fails until cleared.
    // FailNthCall: the k-th platform call of any name from now fails, once.
    void FailCall(const char* name, int nth = 1, DWORD error = ERROR_GEN_FAILURE);
    void FailAlways(const char* name, DWORD error = ERROR_GEN_FAILURE);
    void FailNthCall(long k, DWORD error = ERROR_GEN_FAILURE);
    // The first call made from that site (a return address into the
    // library's code, as RecordedCalls gives it) at or after the k-th call
    // from now fails, once.
    void FailAtSite(const void* site, long k, DWORD error = ERROR_GEN_FAILURE);
    void ClearFailures();

    // Each call from now on, numbered as CallCount counts: its name and the
    // library's code that made it. Turning it on starts a new record.
    struct CallRecord {
        long call;
        const char* name;
        const void* site;
    };
    void RecordCalls(bool on);
    std::vector<CallRecord> RecordedCalls() const;
    // Injected failures that took effect so far.
    long FailuresInjected() const;

    // Calls made through the bus so far, all or of one name.
    long CallCount() const;
    long CallCount(const char* name) const;

    // Accounting: what is open now.
    int OpenHandles() const;         // device handles + events + thread handles
    int OpenDeviceHandles() const;
    int OpenEvents() const;          // not counting KeptEvents
    // Open events of operations whose cancellation was ignored, which the
    // caller keeps for the system (no leak).
    int KeptEvents() const;
    // Events closed while an operation that started with them was still
    // outstanding, and completions that found their event closed.
    long EventMisuses() const;
    int OpenThreadHandles() const;
    int LoadedLibraries() const;     // LoadLibraryA minus FreeLibrary, any module
    int LoadedHid() const;           // holds on the fake hid.dll
    long HidLoads() const;           // LoadLibraryA("hid.dll") successes so far
    int LiveThreads() const;         // started through BeginThreadEx, not yet ended
    int OpenDeviceInfoSets() const;
    int OpenPreparsedData() const;
    int OpenMessageTexts() const;    // FormatMessageW-allocated texts not yet LocalFree'd
    long CallsAfterUnload() const;   // hid.dll functions called with no hold left
    // Releases of something not held: FreeLibrary of hid.dll with no hold,
    // HidD_FreePreparsedData of unknown data, LocalFree of a message text
    // already freed (not passed on to the system).
    long BadReleases() const;
    // Waits until LiveThreads() is at most n; false on time-out.
    bool WaitForLiveThreads(int n, DWORD timeoutMs) const;

    // "" when nothing is left open and nothing was misused, else a readable
    // list ("2 events, 1 library, ...") for test messages.
    std::string Leaks() const;
    // Leaks().empty(): EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
    bool ExpectClean() const;

private:
    std::unique_ptr<BusState> m_state;
};

}  // namespace sim

#endif  // QMHOST_TESTS_SIM_SIM_BUS_H
