// The simulated bus itself: what the other tests rely on it for.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hid_fixture.h"
#include "support/platform.h"

namespace {

using hidtest::Telephony;

// Pins down how the simulated bus behaves, so that tests built on it can rely on it. Constructing
// a bus wraps the platform table in force, and destroying it puts that table back; in between,
// calls through qm::Api() are counted, can be made to fail, and reach either the simulation or the
// function installed earlier. The device tests open a simulated device, start overlapped
// operations on it, then push reports, hold output or unplug it and look at the outcome through
// the handle. Their teardown closes the handle and event and expects nothing left open.
int g_fakeCreations = 0;

// Returns a code other than the E_FAIL that the bus injects, so the result alone tells which of
// the two answered.
HRESULT WINAPI FakeCoCreateInstance(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* object) {
    ++g_fakeCreations;
    *object = nullptr;
    return REGDB_E_CLASSNOTREG;
}

TEST(SimBus, WrapsTheTableInForceAndRestoresIt) {
    // A copy of the whole table, because the bus will restore only what it found, and that
    // includes the fake installed next.
    qm::Platform saved = qm::Api();
    qm::Api().CoCreateInstance = FakeCoCreateInstance;  // another fake, installed first
    g_fakeCreations = 0;
    {
        sim::Bus bus;
        EXPECT_EQ(sim::Bus::Current(), &bus);
        void* object = nullptr;
        EXPECT_EQ(qm::Api().CoCreateInstance(CLSID_NULL, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
                  REGDB_E_CLASSNOTREG);
        EXPECT_EQ(g_fakeCreations, 1) << "passed through to the earlier fake";
        EXPECT_EQ(bus.CallCount("CoCreateInstance"), 1);
        // Fails the next call. The bus answers it without passing it on, which is why the fake's
        // count stays at 1 below.
        bus.FailCall("CoCreateInstance");
        EXPECT_EQ(qm::Api().CoCreateInstance(CLSID_NULL, nullptr, CLSCTX_ALL, IID_IUnknown, &object), E_FAIL);
        EXPECT_EQ(g_fakeCreations, 1);
    }
    EXPECT_EQ(sim::Bus::Current(), nullptr);
    // The bus puts back the fake it found; the original function returns only with the saved copy.
    EXPECT_EQ(qm::Api().CoCreateInstance, FakeCoCreateInstance);
    qm::Api() = saved;
}

// The name goes to FailCall, so it must be the one the bus knows the function by. It also becomes
// the test's name, where googletest accepts only letters, digits and underscores.
struct FailureValue {
    const char* name;
    std::function<bool()> callFails;  // makes the call, true when it returned the failure value
};

void PrintTo(const FailureValue& c, std::ostream* os) { *os << c.name; }

class FailureValues : public ::testing::TestWithParam<FailureValue> {};

TEST_P(FailureValues, AFailingCallReturnsItsFailureValueAndSetsTheError) {
    sim::Bus bus;
    // Fails the first call from now and leaves ERROR_CRC as the last error. Clearing the error
    // next means that ERROR_CRC can only come from the injected failure. That goes for
    // CoInitializeEx too, although it reports through an HRESULT.
    bus.FailCall(GetParam().name, 1, ERROR_CRC);
    SetLastError(0);
    EXPECT_TRUE(GetParam().callFails());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CRC));
    EXPECT_EQ(bus.FailuresInjected(), 1);
    // A call made to fail has opened nothing, so nothing may be counted as left open.
    EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
}

const GUID kHid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Each entry compares with the failure value of its own function: null, INVALID_HANDLE_VALUE,
// WAIT_FAILED, 0 or E_FAIL. One common value would not do, since CreateFileA, for example, does
// not report failure with null.
INSTANTIATE_TEST_SUITE_P(
    Functions, FailureValues,
    ::testing::Values(
        FailureValue{"CreateEventW", [] { return qm::Api().CreateEventW(nullptr, TRUE, FALSE, nullptr) == nullptr; }},
        FailureValue{"CreateFileA",
                     [] {
                         return qm::Api().CreateFileA("nul", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                                INVALID_HANDLE_VALUE;
                     }},
        FailureValue{"WaitForSingleObject",
                     [] { return qm::Api().WaitForSingleObject(GetCurrentProcess(), 0) == WAIT_FAILED; }},
        FailureValue{"WaitForMultipleObjects",
                     [] {
                         HANDLE process = GetCurrentProcess();
                         return qm::Api().WaitForMultipleObjects(1, &process, FALSE, 0) == WAIT_FAILED;
                     }},
        FailureValue{"LoadLibraryA", [] { return qm::Api().LoadLibraryA("kernel32.dll") == nullptr; }},
        FailureValue{"GetModuleHandleW", [] { return qm::Api().GetModuleHandleW(L"kernel32.dll") == nullptr; }},
        FailureValue{"SetupDiGetClassDevsA",
                     [] {
                         return qm::Api().SetupDiGetClassDevsA(&kHid, nullptr, nullptr,
                                                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) ==
                                INVALID_HANDLE_VALUE;
                     }},
        FailureValue{"BeginThreadEx",
                     [] { return qm::Api().BeginThreadEx(nullptr, 0, nullptr, nullptr, 0, nullptr) == 0; }},
        FailureValue{"GetTempPathA",
                     [] {
                         char path[MAX_PATH];
                         return qm::Api().GetTempPathA(MAX_PATH, path) == 0;
                     }},
        FailureValue{"CoInitializeEx", [] { return qm::Api().CoInitializeEx(nullptr, COINIT_MULTITHREADED) == E_FAIL; }}),
    [](const ::testing::TestParamInfo<FailureValue>& info) { return std::string(info.param.name); });

TEST(SimBus, NthAlwaysAndGlobalFailuresCountFromNow) {
    sim::Bus bus;
    // A running process is not signalled, so a wait of 0 ms that is let through returns
    // WAIT_TIMEOUT at once, which cannot be mistaken for WAIT_FAILED.
    HANDLE process = GetCurrentProcess();
    // Made before the failure is set up, so it must not count: the 2 below means the second wait
    // after FailCall, which is the third in all.
    qm::Api().WaitForSingleObject(process, 0);
    bus.FailCall("WaitForSingleObject", 2);
    EXPECT_NE(qm::Api().WaitForSingleObject(process, 0), WAIT_FAILED);
    EXPECT_EQ(qm::Api().WaitForSingleObject(process, 0), WAIT_FAILED);
    EXPECT_NE(qm::Api().WaitForSingleObject(process, 0), WAIT_FAILED) << "once only";

    bus.FailAlways("WaitForSingleObject");
    EXPECT_EQ(qm::Api().WaitForSingleObject(process, 0), WAIT_FAILED);
    EXPECT_EQ(qm::Api().WaitForSingleObject(process, 0), WAIT_FAILED);
    bus.ClearFailures();
    EXPECT_NE(qm::Api().WaitForSingleObject(process, 0), WAIT_FAILED);

    long before = bus.CallCount();
    // Counts calls of all functions together: GetModuleHandleW is the first, the wait after it is
    // the second and fails, and the third goes through. The failed call counts as well, so the
    // total grows by 3.
    bus.FailNthCall(2);
    EXPECT_NE(qm::Api().GetModuleHandleW(L"kernel32.dll"), nullptr);
    EXPECT_EQ(qm::Api().WaitForSingleObject(process, 0), WAIT_FAILED);
    EXPECT_NE(qm::Api().WaitForSingleObject(process, 0), WAIT_FAILED);
    EXPECT_EQ(bus.CallCount() - before, 3);
}

// Waits through the system's function and not the table, so the bus neither counts this wait nor
// can make it fail. The thread lives until the event is set.
unsigned __stdcall WaitOnEvent(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

TEST(SimBus, CountsWhatIsOpenAndNamesItInLeaks) {
    sim::Bus bus;
    HANDLE event = qm::Api().CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HANDLE thread = reinterpret_cast<HANDLE>(qm::Api().BeginThreadEx(nullptr, 0, WaitOnEvent, event, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    HMODULE module = qm::Api().LoadLibraryA("kernel32.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(bus.OpenEvents(), 1);
    EXPECT_EQ(bus.OpenThreadHandles(), 1);
    // The event and the thread handle make 2; the loaded module is counted apart.
    EXPECT_EQ(bus.OpenHandles(), 2);
    EXPECT_EQ(bus.LiveThreads(), 1);
    EXPECT_EQ(bus.LoadedLibraries(), 1);
    std::string leaks = bus.Leaks();
    EXPECT_NE(leaks.find("1 event"), std::string::npos) << leaks;
    EXPECT_NE(leaks.find("1 thread(s) still running"), std::string::npos) << leaks;
    EXPECT_FALSE(bus.ExpectClean());

    // The event has to outlive the wait on it, so the thread is let go and seen to end before
    // anything is closed.
    qm::Api().SetEvent(event);
    EXPECT_TRUE(bus.WaitForLiveThreads(0, 10000));
    // The thread has ended, but its handle is still open: live threads and thread handles are
    // counted separately.
    EXPECT_EQ(qm::Api().WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    // A release made to fail still releases, so a fault sweep's counts hold.
    bus.FailCall("CloseHandle");
    EXPECT_FALSE(qm::Api().CloseHandle(thread));
    EXPECT_TRUE(qm::Api().CloseHandle(event));
    EXPECT_TRUE(qm::Api().FreeLibrary(module));
    EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
}

TEST(SimBus, RealHandlesPassThroughUncounted) {
    sim::Bus bus;
    // Created by the system directly, so the bus does not know this handle. It has to hand the
    // calls on and keep the close out of its own balance.
    HANDLE outside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(outside, nullptr);
    EXPECT_TRUE(qm::Api().SetEvent(outside));
    EXPECT_EQ(qm::Api().WaitForSingleObject(outside, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(qm::Api().CloseHandle(outside));
    EXPECT_FALSE(CloseHandle(outside)) << "the close reached the system";
    EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
}

// Declared ahead because the fixture's Open calls it before its definition.
HANDLE SimDeviceOpen(const sim::Device& d);

// The bus is a member, so it is in force before SetUp runs and the calls there already reach the
// simulation.
class SimDevice : public ::testing::Test {
protected:
    void SetUp() override {
        device = &bus.AddDevice(Telephony());
        handle = qm::Api().CreateFileA(device->Config().path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        event = qm::Api().CreateEventW(nullptr, TRUE, FALSE, nullptr);
        overlapped.hEvent = event;
    }
    void TearDown() override {
        // Closes whatever handle holds at the end, so a test that replaces it must close the old
        // one itself. The handle goes before the event, because closing an event under an
        // outstanding operation counts as a misuse.
        qm::Api().CloseHandle(handle);
        qm::Api().CloseHandle(event);
        EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
    }

    HANDLE Open() const { return SimDeviceOpen(*device); }

    // Starts a read; true when it is outstanding.
    bool StartRead() {
        // False means that the read either completed at once from the queue or failed; a caller
        // that needs to know which looks at GetLastError. The count pointer is null because a
        // pending read's count comes from GetOverlappedResult.
        return !qm::Api().ReadFile(handle, buffer, sizeof(buffer), nullptr, &overlapped) &&
               GetLastError() == ERROR_IO_PENDING;
    }

    sim::Bus bus;
    sim::Device* device = nullptr;
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    // Shared by the operations a test starts on handle, so one has to finish before the next
    // begins.
    OVERLAPPED overlapped = {};
    unsigned char buffer[64] = {};
};

TEST_F(SimDevice, KeepsTheNewestSixtyFourReports) {
    // Reports 0 to 69 arrive with no read outstanding. The queue holds 64, so 70 - 64 = 6 are
    // dropped, numbers 0 to 5, and the first read gets number 6.
    for (int i = 0; i < 70; ++i) device->PushInput({0x02, static_cast<unsigned char>(i), 0x00});
    EXPECT_EQ(device->QueuedInput(), 64u);
    DWORD n = 0;
    ASSERT_TRUE(qm::Api().ReadFile(handle, buffer, sizeof(buffer), &n, &overlapped)) << "completes at once";
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(buffer[1], 6) << "the six oldest were dropped";
    // A read that completes at once signals its event too, so code that waits on the event works
    // either way.
    EXPECT_EQ(qm::Api().WaitForSingleObject(event, 0), WAIT_OBJECT_0);
}

TEST_F(SimDevice, APushCompletesTheOutstandingRead) {
    ASSERT_TRUE(StartRead());
    EXPECT_TRUE(device->ReadPending());
    DWORD n = 0;
    // With FALSE the call only asks and does not wait; an unfinished read answers
    // ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(qm::Api().GetOverlappedResult(handle, &overlapped, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    device->PushInput({0x02, 0x07});
    ASSERT_TRUE(qm::Api().GetOverlappedResult(handle, &overlapped, &n, TRUE));
    EXPECT_EQ(n, 3u) << "padded to the input report length";
    EXPECT_EQ(buffer[1], 0x07);
    // The report went straight to the waiting read, leaving nothing for a later one.
    EXPECT_EQ(device->QueuedInput(), 0u);
}

// CancelIo acts on the I/O of the thread that calls it, so the test needs a second thread to show
// that a foreign call has no effect.
DWORD WINAPI CancelIoOnThisThread(void* h) { return qm::Api().CancelIo(static_cast<HANDLE>(h)); }

TEST_F(SimDevice, CancelIoReachesOnlyTheCallingThreadsReadsAndCancelIoExAny) {
    ASSERT_TRUE(StartRead());
    HANDLE other = CreateThread(nullptr, 0, CancelIoOnThisThread, handle, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(other, 10000), WAIT_OBJECT_0);
    CloseHandle(other);
    EXPECT_TRUE(device->ReadPending()) << "another thread's CancelIo does not reach it";

    typedef BOOL(WINAPI * CancelIoExFn)(HANDLE, LPOVERLAPPED);
    // Looked up through the table, so that the bus can supply a function that knows its simulated
    // handles.
    CancelIoExFn cancelIoEx = reinterpret_cast<CancelIoExFn>(reinterpret_cast<void*>(
        qm::Api().GetProcAddress(qm::Api().GetModuleHandleW(L"kernel32.dll"), "CancelIoEx")));
    ASSERT_NE(cancelIoEx, nullptr);
    EXPECT_TRUE(cancelIoEx(handle, &overlapped));
    DWORD n = 0;
    // The cancelled read still completes, with ERROR_OPERATION_ABORTED. Cancelling once more then
    // finds nothing outstanding and fails with ERROR_NOT_FOUND.
    EXPECT_FALSE(qm::Api().GetOverlappedResult(handle, &overlapped, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(cancelIoEx(handle, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    ASSERT_TRUE(StartRead());
    EXPECT_TRUE(qm::Api().CancelIo(handle));
    EXPECT_FALSE(device->ReadPending()) << "this thread's own read";
}

TEST_F(SimDevice, UnplugFailsTheReadAndEverythingAfter) {
    ASSERT_TRUE(StartRead());
    device->Unplug();
    DWORD n = 0;
    EXPECT_FALSE(qm::Api().GetOverlappedResult(handle, &overlapped, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_FALSE(qm::Api().WriteFile(handle, buffer, 3, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(qm::Api().CreateFileA(device->Config().path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    device->Replug();
    // Pushed while the only open handle is a dead one, so nobody receives it.
    device->PushInput({0x02, 0x01, 0x00});
    EXPECT_FALSE(StartRead()) << "a handle from before the removal stays dead";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    HANDLE fresh = Open();
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    device->PushInput({0x02, 0x01, 0x00});
    // 1 and not 2: the report pushed before this handle was opened is not kept for it.
    EXPECT_EQ(device->QueuedInput(), 1u);
    qm::Api().CloseHandle(fresh);
}

// Asks for the same access and sharing as SetUp. Windows refuses a second open unless both share
// what the other uses, and without the overlapped flag a read could not be left pending.
HANDLE SimDeviceOpen(const sim::Device& d) {
    return qm::Api().CreateFileA(d.Config().path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                 nullptr);
}

// Windows gives each open handle its own copy of every report: two host
// objects on one device both see each press.
TEST_F(SimDevice, EveryHandleGetsItsOwnCopyAndItsOwnSixtyFour) {
    HANDLE second = Open();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(StartRead());
    // Report 0 completes the outstanding read, so the first handle queues 1 to 69 and drops five.
    // The second handle queues all 70 and drops six. Both queues then hold 6 to 69.
    for (int i = 0; i < 70; ++i) device->PushInput({0x02, static_cast<unsigned char>(i), 0x00});
    DWORD n = 0;
    ASSERT_TRUE(qm::Api().GetOverlappedResult(handle, &overlapped, &n, TRUE));
    EXPECT_EQ(buffer[1], 0) << "the outstanding read took the first";
    EXPECT_EQ(device->QueuedInput(), 64u) << "the second handle's queue";
    unsigned char other[64] = {};
    OVERLAPPED otherOverlapped = {};
    otherOverlapped.hEvent = qm::Api().CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(qm::Api().ReadFile(second, other, sizeof(other), &n, &otherOverlapped));
    EXPECT_EQ(other[1], 6) << "its six oldest were dropped";
    ASSERT_TRUE(qm::Api().ReadFile(handle, buffer, sizeof(buffer), &n, &overlapped));
    EXPECT_EQ(buffer[1], 6) << "the first handle keeps its own newest 64 besides the one its read took";
    qm::Api().CloseHandle(otherOverlapped.hEvent);
    qm::Api().CloseHandle(second);
    device->PushInput({0x02, 0x01, 0x00});
    // What was still queued goes with the closed handle and is not passed on to the one opened
    // next, which TearDown closes.
    qm::Api().CloseHandle(handle);
    handle = Open();
    EXPECT_EQ(device->QueuedInput(), 0u) << "a new handle starts empty";
}

DWORD WINAPI StartReadAndEnd(void* fixture);

// Windows cancels the I/O a thread started when it exits.
TEST_F(SimDevice, AThreadsExitCancelsTheReadItStarted) {
    HANDLE thread = CreateThread(nullptr, 0, StartReadAndEnd, this, 0, nullptr);
    // The cancellation comes with the thread's end, so the checks below have to wait for it.
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD started = 0;
    GetExitCodeThread(thread, &started);
    CloseHandle(thread);
    // Without this check a read that never started would also leave ReadPending false, and the
    // test would prove nothing.
    ASSERT_EQ(started, 1u);
    EXPECT_FALSE(device->ReadPending());
    DWORD n = 0;
    EXPECT_FALSE(qm::Api().GetOverlappedResult(handle, &overlapped, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    device->PushInput({0x02, 0x01, 0x00});
    EXPECT_EQ(device->QueuedInput(), 1u) << "queued for the handle, not lost to the cancelled read";
}

DWORD WINAPI StartReadAndEnd(void* fixture) {
    // The fixture's protected member through a pointer to it: the fixture is
    // no Access, so no cast to one.
    struct Access : SimDevice {
        // Naming StartRead through Access satisfies the rule for protected members, yet the
        // pointer's type is still that of a SimDevice member, so it can be applied to the fixture
        // itself.
        static bool Start(SimDevice* f) { return (f->*&Access::StartRead)(); }
    };
    return Access::Start(static_cast<SimDevice*>(fixture)) ? 1 : 0;
}

TEST_F(SimDevice, SetFeatureRequestRecordsTheReportAndIsHeldLikeAWrite) {
    const DWORD kSetFeature = 0xB0191;
    unsigned char report[] = {0x05, 0x01, 0x02};
    DWORD n = 0;
    EXPECT_TRUE(qm::Api().DeviceIoControl(handle, kSetFeature, report, 3, nullptr, 0, &n, &overlapped));
    EXPECT_EQ(n, 3u);
    device->HoldOutput(true);
    // The same request with the report in the output buffer and no input: the length is then the 2
    // given for that buffer, and the report is recorded although its completion is held.
    EXPECT_FALSE(qm::Api().DeviceIoControl(handle, kSetFeature, nullptr, 0, report, 2, &n, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(device->HeldOutput(), 1u);
    // Ending the hold completes the held request; until then the waiting call below would not
    // return.
    device->HoldOutput(false);
    EXPECT_TRUE(qm::Api().GetOverlappedResult(handle, &overlapped, &n, TRUE));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(device->FeatureSends(), (std::vector<sim::Report>{{0x05, 0x01, 0x02}, {0x05, 0x01}}));
}

// As the I/O manager probes a request's output buffer before it starts.
TEST_F(SimDevice, AnOutputBufferMustBeWritable) {
    const DWORD kSetFeature = 0xB0191;
    const DWORD kGetFeature = 0xB0192;
    // Gives the get request an answer to return, so that its refusal below can only be due to the
    // buffer.
    device->SetFeatureReply(0x05, {0x05, 0x01});
    static const unsigned char kReadOnly[] = {0x05, 0x01, 0x02};
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    ASSERT_NE(page, nullptr);
    for (DWORD code : {kSetFeature, kGetFeature}) {
        // Two kinds of read-only memory, a constant of the program and a page allocated read-only,
        // are tried with both requests. The input is valid in all four cases, so only the output
        // buffer can be at fault.
        for (void* out : {static_cast<void*>(const_cast<unsigned char*>(kReadOnly)), page}) {
            DWORD n = 0;
            EXPECT_FALSE(qm::Api().DeviceIoControl(handle, code, const_cast<unsigned char*>(kReadOnly), 3, out, 3, &n,
                                                   &overlapped));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
        }
    }
    // The refusal comes before the report is taken, so no trace of the set requests remains.
    EXPECT_TRUE(device->FeatureSends().empty());
    DWORD n = 0;
    EXPECT_TRUE(qm::Api().DeviceIoControl(handle, kSetFeature, const_cast<unsigned char*>(kReadOnly), 3, nullptr, 0,
                                          &n, &overlapped))
        << "a read-only input buffer is only read";
    VirtualFree(page, 0, MEM_RELEASE);
}

// A driver that never completes a cancelled request: every way of cancelling
// succeeds and leaves the operation outstanding until it completes by itself.
TEST_F(SimDevice, IgnoredCancellationsLeaveTheOperationOutstanding) {
    device->IgnoreCancellations(true);
    ASSERT_TRUE(StartRead());
    EXPECT_TRUE(qm::Api().CancelIo(handle));
    typedef BOOL(WINAPI * CancelIoExFn)(HANDLE, LPOVERLAPPED);
    CancelIoExFn cancelIoEx = reinterpret_cast<CancelIoExFn>(reinterpret_cast<void*>(
        qm::Api().GetProcAddress(qm::Api().GetModuleHandleW(L"kernel32.dll"), "CancelIoEx")));
    ASSERT_NE(cancelIoEx, nullptr);
    EXPECT_TRUE(cancelIoEx(handle, &overlapped));
    EXPECT_TRUE(device->ReadPending());
    EXPECT_EQ(device->StuckOperations(), 1u);
    EXPECT_TRUE(device->OperationsIntact());
    // Internal carries the operation's status. While it is STATUS_PENDING the structure, its event
    // and the read buffer have to stay alive.
    EXPECT_EQ(overlapped.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
    EXPECT_EQ(bus.KeptEvents(), 1) << "the system's while the operation is outstanding";
    // Closing the handle leaves it outstanding too; a report completes it.
    HANDLE second = Open();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    qm::Api().CloseHandle(handle);
    // TearDown closes this handle in place of the one just closed.
    handle = second;
    EXPECT_EQ(device->StuckOperations(), 1u);
    // Only the second handle counts as open, although the operation started on the first is still
    // outstanding.
    EXPECT_EQ(device->OpenHandles(), 1);
    // Removal completes even an operation that ignores cancellation, so TearDown can close the
    // event without a misuse.
    device->Unplug();
    EXPECT_EQ(device->StuckOperations(), 0u);
    EXPECT_NE(overlapped.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
    EXPECT_EQ(bus.EventMisuses(), 0);
}

// Closing an event under its outstanding operation is the fault a kept
// operation exists to avoid: the bus names it.
TEST(SimBus, AnEventClosedUnderItsOperationIsAMisuse) {
    // Uses a bus of its own and not the fixture, whose TearDown expects a clean bus, while this
    // test leaves a misuse behind on purpose.
    sim::Bus bus;
    sim::Device& device = bus.AddDevice(Telephony());
    HANDLE handle = SimDeviceOpen(device);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    HANDLE own = qm::Api().CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED read = {};
    read.hEvent = own;
    unsigned char buffer[64];
    // With nothing queued the read stays outstanding, which is what makes the close below a
    // misuse.
    ASSERT_FALSE(qm::Api().ReadFile(handle, buffer, sizeof(buffer), nullptr, &read));
    qm::Api().CloseHandle(own);
    EXPECT_EQ(bus.EventMisuses(), 1);
    // The completion has to signal the event, which is gone by now, so the same mistake is counted
    // a second time.
    device.PushInput({0x02, 0x01});
    EXPECT_EQ(bus.EventMisuses(), 2) << "the completion found its event closed";
    EXPECT_NE(bus.Leaks().find("closed under an outstanding operation"), std::string::npos);
    qm::Api().CloseHandle(handle);
}

TEST_F(SimDevice, RecordsWritesAndHoldsThemOnRequest) {
    // Nothing has been written yet, so the wait runs out its 10 ms and returns false.
    EXPECT_FALSE(device->WaitForWrites(1, 10));
    const unsigned char report[] = {0x02, 0x04, 0x00};
    EXPECT_FALSE(qm::Api().WriteFile(handle, report, 2, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER)) << "shorter than the output report";
    device->HoldOutput(true);
    EXPECT_FALSE(qm::Api().WriteFile(handle, report, 3, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // A held write is recorded when it is issued and not when it completes, so a test can wait for
    // it here and choose the moment of completion itself.
    EXPECT_TRUE(device->WaitForWrites(1, 1000));
    EXPECT_EQ(device->HeldOutput(), 1u);
    device->HoldOutput(false);
    DWORD n = 0;
    EXPECT_TRUE(qm::Api().GetOverlappedResult(handle, &overlapped, &n, TRUE));
    EXPECT_EQ(n, 3u);
    // One entry only: the refused write of 2 bytes was not recorded.
    EXPECT_EQ(device->Writes(), std::vector<sim::Report>{sim::Report(report, report + 3)});
    device->ClearWrites();
    EXPECT_TRUE(device->Writes().empty());
}

}  // namespace
