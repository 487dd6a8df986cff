// Opened devices on the simulated bus: open, write, read, feature reports,
// strings, error texts and close.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "hid/device_internal.h"
#include "hid_fixture.h"
#include "support/platform.h"

namespace {

using hidtest::DeviceCloser;
using hidtest::HidBusTest;
using hidtest::SystemText;
using hidtest::Telephony;

// A test thread running one call; joined by the test.
class Call {
public:
    // The body, m_result and m_thread are initialized before the constructor's own code runs, so
    // the new thread finds them ready even when it starts at once. Run never reads m_thread, which
    // may still be unassigned at that moment.
    explicit Call(std::function<int()> body) : m_body(std::move(body)) {
        m_thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    // Waits without limit, so the thread can't outlive what its body captured by reference, even
    // when an ASSERT leaves the test early. Captured variables must therefore be declared before
    // the Call, and the body must be able to end on its own.
    ~Call() {
        if (m_thread) {
            WaitForSingleObject(m_thread, INFINITE);
            CloseHandle(m_thread);
        }
    }
    // The running thread holds this object's address, so a copy or a move would leave it writing
    // into the wrong one.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // When the thread could not be created the handle is null. Join then returns false, since a
    // wait on a null handle fails, and Result stays at -2.
    bool Started() const { return m_thread != nullptr; }
    // True when the call returned within the time (a hang guard, or a check
    // that it is still blocked).
    bool Join(DWORD ms) { return WaitForSingleObject(m_thread, ms) == WAIT_OBJECT_0; }
    // Read without a lock: it is meaningful only after Join returned true, because the end of the
    // thread is what makes its write visible here.
    int Result() const { return m_result; }

private:
    // CreateThread takes a plain function with one pointer, so the object comes in as that
    // pointer. The body's value goes out through m_result; the thread's exit code is a constant 0.
    static DWORD WINAPI Run(void* self) {
        Call* call = static_cast<Call*>(self);
        call->m_result = call->m_body();
        return 0;
    }

    std::function<int()> m_body;
    // A value the tests never expect from a body: the calls under test give -1 for failure and 0
    // or more otherwise, so a body that never finished can't pass for either.
    int m_result = -2;
    HANDLE m_thread = nullptr;
};

// A test thread that runs its body and then stays alive until released, so
// the I/O it started is not cancelled by its exit.
class Parked {
public:
    // Both events are manual-reset and start unset. A set event therefore satisfies any number of
    // waits, which lets BodyDone and Release be called more than once.
    explicit Parked(std::function<int()> body)
        : m_release(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_call([this, body] {
              int result = body();
              // Stored before m_done is set, so whoever saw BodyDone return true reads the
              // finished value from BodyResult.
              m_result = result;
              SetEvent(m_done);
              WaitForSingleObject(m_release, INFINITE);
              return result;
          }) {}
    // The thread waits on m_release, so it must be released and joined before the events are
    // closed. The destructor of m_call runs after this and finds the thread already ended.
    ~Parked() {
        Release();
        m_call.Join(INFINITE);
        CloseHandle(m_release);
        CloseHandle(m_done);
    }
    // True when the body returned within the time.
    bool BodyDone(DWORD ms) { return WaitForSingleObject(m_done, ms) == WAIT_OBJECT_0; }
    // Once BodyDone: what it returned.
    int BodyResult() const { return m_result; }
    // Lets the thread end; its outstanding I/O is cancelled as it does.
    int Release() {
        // Harmless to repeat: a test may call Release for the result and the destructor calls it
        // again, with the event already set and the thread already ended.
        SetEvent(m_release);
        m_call.Join(INFINITE);
        return m_call.Result();
    }

private:
    HANDLE m_release;
    HANDLE m_done;
    int m_result = -2;
    // Must stay the last member. Its thread starts during construction and uses the events and
    // m_result, which are initialized in declaration order and so have to come first.
    Call m_call;
};

// Polls about once a millisecond, and checks the condition before looking at the time, so a
// condition that already holds succeeds even with ms of 0.
bool WaitUntil(const std::function<bool()>& condition, DWORD ms) {
    DWORD start = GetTickCount();
    while (!condition()) {
        // The unsigned difference survives the tick counter's wrap: from 0xFFFFFFF0 to 0x00000010
        // it gives 32 ms.
        if (GetTickCount() - start > ms) return false;
        Sleep(1);
    }
    return true;
}

// Copies the text, so that a later failure replacing it doesn't change what the test compares. A
// null becomes a visible marker, because building a std::wstring from null is undefined.
std::wstring ErrorText(hid_device* device) {
    const wchar_t* text = hid_error(device);
    return text ? text : L"<null>";
}

class Device : public HidBusTest {};

// ---- open ----

// The events: the read's, and one that writes and feature reports share.
TEST_F(Device, OpenAsksForSixtyFourInputBuffersAndHoldsOneHandleAndTwoEvents) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(d.NumInputBuffers(), 64u);
    EXPECT_EQ(d.OpenHandles(), 1);
    EXPECT_EQ(bus.OpenEvents(), 2);
    // The preparsed data is needed only during the open, to learn the report lengths, and must be
    // released by the time it returns.
    EXPECT_EQ(bus.OpenPreparsedData(), 0);
    EXPECT_EQ(hid_error(device), nullptr);
    hid_close(device);
}

// One way to make an open fail. The arrange function runs before the device is added to the bus,
// so it can change the configuration or make a platform call fail, but has no device to act on
// yet.
struct OpenFailure {
    const char* name;
    std::function<void(sim::Bus&, sim::DeviceConfig&)> arrange;
};
// GoogleTest finds this by name and argument type, and prints the case's name in a failure message
// instead of the raw bytes of the struct.
void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

class OpenFails : public HidBusTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFails, ReturnsNullAndLeavesNothing) {
    sim::DeviceConfig c = Telephony();
    GetParam().arrange(bus, c);
    sim::Device& d = bus.AddDevice(c);
    // Unplugging needs the device itself, which exists only after AddDevice. That is why this case
    // arranges nothing and is picked out here by name.
    if (std::string(GetParam().name) == "Unplugged") d.Unplug();
    EXPECT_EQ(Open(d), nullptr);
    EXPECT_EQ(bus.LoadedHid(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFails,
    ::testing::Values(
        OpenFailure{"NotOpenable", [](sim::Bus&, sim::DeviceConfig& c) { c.openable = false; }},
        OpenFailure{"Unplugged", [](sim::Bus&, sim::DeviceConfig&) {}},
        OpenFailure{"InputBuffersRefused", [](sim::Bus& b, sim::DeviceConfig&) { b.FailCall("HidD_SetNumInputBuffers"); }},
        OpenFailure{"NoPreparsedData", [](sim::Bus&, sim::DeviceConfig& c) { c.capsReadable = false; }},
        OpenFailure{"CapsFail", [](sim::Bus& b, sim::DeviceConfig&) { b.FailCall("HidP_GetCaps"); }},
        OpenFailure{"NoEvent", [](sim::Bus& b, sim::DeviceConfig&) { b.FailCall("CreateEventW"); }}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

TEST_F(Device, OpenOfAPathNoInterfaceHasFails) {
    // A well-formed interface path, but the test has added no device, so the failure comes from
    // the path being unknown and not from its form.
    EXPECT_EQ(hid_open_path("\\\\?\\hid#vid_ffff&pid_ffff#0&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"), nullptr);
}

// ---- hid_open ----

struct OpenRule {
    const char* name;
    unsigned short vendorId, productId;
    const wchar_t* serial;
    // Indexes the configs array built in the test below, so the order of that array is part of
    // each rule.
    int opened;  // index of the device that must be opened, -1 for none
};
void PrintTo(const OpenRule& c, std::ostream* os) { *os << c.name; }

class HidOpen : public HidBusTest, public ::testing::WithParamInterface<OpenRule> {};

// A hid_device doesn't tell which device it belongs to. The test finds out by writing one report
// and looking for the one simulated device that received it.
TEST_P(HidOpen, TakesTheFirstExactMatch) {
    const OpenRule& rule = GetParam();
    // Devices 0 to 2 share the ids that Telephony gives and differ by serial: A1, none, C3. Device
    // 3 gets another vendor and product and has no serial, which makes it the target for the
    // empty-serial rule.
    sim::DeviceConfig configs[4] = {Telephony(0), Telephony(1), Telephony(2), Telephony(3)};
    configs[0].serial = L"A1";
    configs[1].serial = nullptr;
    configs[2].serial = L"C3";
    configs[3].vendorId = 0x046D;
    configs[3].productId = 0x0867;
    // The path carries the ids as well, so it is rebuilt from the new ones to keep the path and
    // the attributes in agreement.
    configs[3].path = sim::HidPath(0x046D, 0x0867, 3);
    configs[3].serial = nullptr;
    std::vector<sim::Device*> devices;
    for (const sim::DeviceConfig& c : configs) devices.push_back(&bus.AddDevice(c));

    hid_device* device = hid_open(rule.vendorId, rule.productId, rule.serial);
    if (rule.opened < 0) {
        EXPECT_EQ(device, nullptr);
        return;
    }
    ASSERT_NE(device, nullptr);
    const unsigned char report[] = {0x02, 0x04, 0x00};
    EXPECT_EQ(hid_write(device, report, sizeof(report)), 3);
    // Checks every device and not only the expected one, so a report that reached a second device
    // also fails the test.
    for (size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(devices[i]->Writes().size(), static_cast<int>(i) == rule.opened ? 1u : 0u) << "device " << i;
    hid_close(device);
}

// Traced for L"C3": device 0 has A1, device 1 has no serial, device 2 matches. L"c3" differs in
// case and matches none. An empty serial does not match device 3, because a missing serial is not
// an empty one. Zero ids are compared literally, and no device here has them.
INSTANTIATE_TEST_SUITE_P(
    Rules, HidOpen,
    ::testing::Values(OpenRule{"FirstInOrder", 0x0B0E, 0x0412, nullptr, 0},
                      OpenRule{"BySerial", 0x0B0E, 0x0412, L"C3", 2},
                      OpenRule{"SerialIsExact", 0x0B0E, 0x0412, L"c3", -1},
                      OpenRule{"SerialSkipsDevicesWithoutOne", 0x046D, 0x0867, L"", -1},
                      OpenRule{"ZeroIsNoWildcard", 0, 0, nullptr, -1},
                      OpenRule{"ZeroProductIsNoWildcard", 0x0B0E, 0, nullptr, -1},
                      OpenRule{"OtherVendor", 0x046D, 0x0867, nullptr, 3}),
    [](const ::testing::TestParamInfo<OpenRule>& info) { return std::string(info.param.name); });

// The rules above show that 0, 0 finds nothing among devices with other ids. So a non-null result
// here can only be the second device, although the other one comes first on the bus.
TEST_F(Device, HidOpenWithZeroIdsFindsADeviceThatReportsZero) {
    sim::DeviceConfig c = Telephony();
    c.vendorId = 0;
    c.productId = 0;
    bus.AddDevice(Telephony(1));
    bus.AddDevice(c);
    hid_device* device = hid_open(0, 0, nullptr);
    EXPECT_NE(device, nullptr);
    hid_close(device);
}

TEST_F(Device, HidOpenTriesOnlyTheFirstMatchEvenWhenItsOpenFails) {
    bus.AddDevice(Telephony(0));
    bus.AddDevice(Telephony(1));
    bus.FailCall("HidD_SetNumInputBuffers");  // enumeration never calls it: the first open fails
    EXPECT_EQ(hid_open(0x0B0E, 0x0412, nullptr), nullptr);
    // A retry on the second matching device would show as a fourth CreateFileA call.
    EXPECT_EQ(bus.CallCount("CreateFileA"), 2 + 1) << "two by the enumeration, one open";
}

// ---- write ----

struct WriteCase {
    // The same bytes are written to a device whose output reports are outputLength bytes long. The
    // result counts what was sent, including the fill, and not what the caller passed.
    const char* name;
    unsigned short outputLength;
    sim::Report data;
    sim::Report sent;
    int result;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class Write : public HidBusTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Write, FillsShortReportsAndSendsLongOnesWhole) {
    const WriteCase& p = GetParam();
    // Telephony's second argument is the length of input reports and its third the length of
    // output reports.
    sim::Device& d = bus.AddDevice(Telephony(3, 3, p.outputLength));
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    // Closes the device on each way out of the test, including an ASSERT that returns early.
    DeviceCloser closer(device);
    // Counted after the open, whose own two events must not be included. The write is then done
    // twice, so that neither the first nor a repeated one may create another.
    long events = bus.CallCount("CreateEventW");
    EXPECT_EQ(hid_write(device, p.data.data(), p.data.size()), p.result);
    EXPECT_EQ(hid_write(device, p.data.data(), p.data.size()), p.result);
    ASSERT_EQ(d.Writes().size(), 2u);
    EXPECT_EQ(d.Writes()[0], p.sent);
    EXPECT_EQ(bus.CallCount("CreateEventW"), events) << "no event made for a write";
}

// With a length of 9, the 3 bytes 02 04 00 go out as 9 bytes and the call returns 9, while 12
// bytes go out as 12 and return 12. A leading zero is sent along with the rest, unlike in a read,
// where it is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Write,
    ::testing::Values(WriteCase{"ShortIsFilledWithZeros", 9, {0x02, 0x04, 0x00}, {2, 4, 0, 0, 0, 0, 0, 0, 0}, 9},
                      WriteCase{"LongIsNotCut", 9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12},
                      WriteCase{"ExactLength", 3, {0x02, 0x01, 0x00}, {0x02, 0x01, 0x00}, 3},
                      WriteCase{"UnnumberedReport", 4, {0x00, 0x09}, {0x00, 0x09, 0x00, 0x00}, 4}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// One way to make an operation fail on a device that is already open, and the system error the
// device must then report. The write tests and the read tests share this type.
struct FailureCase {
    const char* name;
    std::function<void(sim::Bus&, sim::Device&)> arrange;
    DWORD error;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WriteFails : public HidBusTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFails, ReturnsMinusOneAndRecordsTheSystemText) {
    sim::Device& d = bus.AddDevice(Telephony(3, 3, 9));
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    // Arranged only after the open succeeded, so that the failure meets the write and not a call
    // made by the open.
    GetParam().arrange(bus, d);
    const unsigned char report[] = {0x02, 0x04, 0x00};
    EXPECT_EQ(hid_write(device, report, sizeof(report)), -1);
    EXPECT_EQ(ErrorText(device), SystemText(GetParam().error));
    // System message texts usually end in a line break, which the recorded text must not carry.
    EXPECT_EQ(ErrorText(device).find_first_of(L"\r\n"), std::wstring::npos);
    EXPECT_EQ(d.HeldOutput(), 0u) << "a failed write is over when the call returns";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFails,
    ::testing::Values(
        FailureCase{"StartFails", [](sim::Bus& b, sim::Device&) { b.FailCall("WriteFile", 1, ERROR_GEN_FAILURE); },
                    ERROR_GEN_FAILURE},
        FailureCase{"CompletionFails",
                    [](sim::Bus& b, sim::Device&) { b.FailCall("GetOverlappedResult", 1, ERROR_SEM_TIMEOUT); },
                    ERROR_SEM_TIMEOUT},
        FailureCase{"Unplugged", [](sim::Bus&, sim::Device& d) { d.Unplug(); }, ERROR_DEVICE_NOT_CONNECTED},
        FailureCase{"WaitFails",
                    [](sim::Bus& b, sim::Device& d) {
                        // The held output keeps the write pending, so that the call really gets to
                        // the wait that is made to fail.
                        d.HoldOutput(true);
                        b.FailCall("WaitForSingleObject", 1, ERROR_INVALID_HANDLE);
                    },
                    ERROR_INVALID_HANDLE},
        FailureCase{"NeverAccepted", [](sim::Bus&, sim::Device& d) { d.HoldOutput(true); }, ERROR_TIMEOUT}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Device, AFailingCompletionOfAWriteStillInFlightIsEndedBeforeItsRecordGoes) {
    sim::Device& d = bus.AddDevice(Telephony(3, 3, 3));
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    // Keeps the write in flight, so the failed completion does not mean that the device is done
    // with it. Cancelling is then the only way to end it before its OVERLAPPED goes out of use.
    d.HoldOutput(true);
    bus.FailCall("GetOverlappedResult", 1, ERROR_GEN_FAILURE);
    const unsigned char report[] = {0x02, 0x04, 0x00};
    EXPECT_EQ(hid_write(device, report, sizeof(report)), -1);
    EXPECT_EQ(d.HeldOutput(), 0u) << "the write must be cancelled, not left writing into a dead OVERLAPPED";
    d.HoldOutput(false);
}

// ---- the operations' own events ----

struct OwnWaitCase {
    // One operation that waits for the device to take or answer something, with the result it
    // gives once that happens.
    const char* name;
    std::function<int(hid_device*)> run;
    int result;
};
void PrintTo(const OwnWaitCase& c, std::ostream* os) { *os << c.name; }

// The bool: a reader thread waits in hid_read_timeout, or the read was left
// outstanding by a timed-out call (as between a stack reader's passes).
class OwnWait : public HidBusTest, public ::testing::WithParamInterface<std::tuple<OwnWaitCase, bool>> {};

// The read's completion must not end another operation's wait.
TEST_P(OwnWait, EndsOnlyWithItsOwnOperation) {
    const OwnWaitCase& op = std::get<0>(GetParam());
    bool readerWaits = std::get<1>(GetParam());
    sim::Device& d = bus.AddDevice(Telephony(3, 3, 9));
    d.SetFeatureReply(0x05, {0x05, 0x11, 0x22});
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    // Declared before the two threads, so it is destroyed after them: both are joined before the
    // device is closed under them.
    DeviceCloser closer(device);
    // Set before the operation starts, so that it is still waiting when the input report arrives
    // further down.
    d.HoldOutput(true);

    // The outstanding read delivers here, so the buffer is declared before the reader thread that
    // uses it and outlives that thread.
    unsigned char buffer[64];
    // The thread that left its read outstanding stays alive: its end would
    // cancel the read.
    Parked reader([&] { return hid_read_timeout(device, buffer, sizeof(buffer), readerWaits ? 10000 : 0); });
    // Both variants have a read at the device from here on. With a time limit of 0 the call has
    // returned 0 and left the read behind; with 10000 its thread is still waiting on the read.
    ASSERT_TRUE(d.WaitForReadPending(5000));
    if (!readerWaits) {
        ASSERT_TRUE(reader.BodyDone(5000));
        ASSERT_EQ(reader.BodyResult(), 0);
    }
    Call other([&] { return op.run(device); });
    ASSERT_TRUE(other.Started());
    // The input may only come once the operation has reached the device. Pushed earlier, it could
    // complete the read before the other wait began, and the test would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return d.HeldOutput() == 1; }, 5000));

    // Completes the outstanding read and sets its event, while the other operation is still held
    // at the device.
    d.PushInput({0x02, 0x01, 0x00});
    if (readerWaits) {
        ASSERT_TRUE(reader.BodyDone(5000));
        EXPECT_EQ(reader.BodyResult(), 3);
    }
    EXPECT_FALSE(other.Join(100)) << "returned on the read's completion";
    if (!readerWaits) {
        // The report was not lost to the other operation: the read that was left behind delivers
        // its 3 bytes to the next call, on this thread.
        EXPECT_EQ(hid_read_timeout(device, buffer, sizeof(buffer), 1000), 3);
    }

    // Only now does the device take the operation, which must end the wait with the full result.
    d.HoldOutput(false);
    ASSERT_TRUE(other.Join(5000));
    EXPECT_EQ(other.Result(), op.result);
}

// Two operations, each with both states of the read, make four tests. The suffix keeps their names
// apart, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Operations, OwnWait,
    ::testing::Combine(::testing::Values(OwnWaitCase{"Write",
                                  [](hid_device* device) {
                                      const unsigned char report[] = {0x02, 0x04, 0x00};
                                      return hid_write(device, report, sizeof(report));
                                  },
                                  9},
                      OwnWaitCase{"GetFeature",
                                  [](hid_device* device) {
                                      unsigned char report[8] = {0x05};
                                      return hid_get_feature_report(device, report, sizeof(report));
                                  },
                                  3}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<OwnWaitCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_ReaderWaiting" : "_ReadLeftOutstanding");
    });

// ---- feature reports ----

TEST_F(Device, GetFeatureReturnsOneMoreThanTheSystemsCount) {
    sim::Device& d = bus.AddDevice(Telephony());
    d.SetFeatureReply(0x05, {0x05, 0x11, 0x22, 0x33});
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    // The first byte selects the report to fetch and the rest is room for the answer. The result
    // of 4 counts the report number as well: 0x05 and three bytes of data.
    unsigned char report[8] = {0x05};
    EXPECT_EQ(hid_get_feature_report(device, report, sizeof(report)), 4);
    EXPECT_EQ(sim::Report(report, report + 4), (sim::Report{0x05, 0x11, 0x22, 0x33}));
    EXPECT_EQ(d.FeatureRequests(), std::vector<unsigned char>{0x05});
    // Still the two events from the open: a feature request borrows the shared one and leaves no
    // event of its own.
    EXPECT_EQ(bus.OpenEvents(), 2);
}

TEST_F(Device, FeatureFailuresReturnMinusOneWithTheirText) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    unsigned char report[8] = {0x07};  // no reply scripted: the device stalls
    EXPECT_EQ(hid_get_feature_report(device, report, sizeof(report)), -1);
    EXPECT_EQ(ErrorText(device), SystemText(ERROR_GEN_FAILURE));

    // Shows that the send goes through DeviceIoControl, and that the new failure's text takes the
    // place of the one left by the request above.
    bus.FailCall("DeviceIoControl", 1, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(hid_send_feature_report(device, report, 2), -1);
    EXPECT_EQ(ErrorText(device), SystemText(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(bus.OpenEvents(), 2);
}

// A report from a constant table lives in a read-only section; the system
// may write a request's output buffer, so the report must go as input only.
const unsigned char kConstantReport[] = {0x05, 0x01, 0x02};

// A place in read-only memory from which a report is sent. The function returns null when it could
// not get the memory.
struct ReadOnlyReport {
    const char* name;
    const unsigned char* (*place)(void** page);  // the report in read-only memory; *page to free, or null
};

const ReadOnlyReport kReadOnlyReports[] = {
    {"ConstTable",
     [](void** page) -> const unsigned char* {
         *page = nullptr;
         return kConstantReport;
     }},
    {"ProtectedPage",
     [](void** page) -> const unsigned char* {
         unsigned char* bytes =
             static_cast<unsigned char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
         if (!bytes) return nullptr;
         // The bytes have to be copied while the page is still writable. With a 3-byte report they
         // land at offsets 4093 to 4095, the last ones of the page.
         memcpy(bytes + 4096 - sizeof(kConstantReport), kConstantReport, sizeof(kConstantReport));
         DWORD old = 0;
         VirtualProtect(bytes, 4096, PAGE_READONLY, &old);
         *page = bytes;
         return bytes + 4096 - sizeof(kConstantReport);  // at the page's end: no byte past it is touched
     }},
};

class SendFeatureFromReadOnly : public HidBusTest, public ::testing::WithParamInterface<ReadOnlyReport> {};

TEST_P(SendFeatureFromReadOnly, GoesAsTheRequestsInputOnly) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    void* page = nullptr;
    const unsigned char* report = GetParam().place(&page);
    ASSERT_NE(report, nullptr);
    // Verifies the premise of the test: had the linker or the allocation put the report in
    // writable memory, the send would succeed without showing anything.
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(report, &info, sizeof(info)), sizeof(info));
    ASSERT_EQ(info.Protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY), 0u)
        << "the report is not in read-only memory";
    EXPECT_EQ(hid_send_feature_report(device, report, sizeof(kConstantReport)), 3) << ErrorText(device);
    EXPECT_EQ(d.FeatureSends(), (std::vector<sim::Report>{sim::Report{0x05, 0x01, 0x02}}));
    // MEM_RELEASE demands a size of 0 and the address that VirtualAlloc returned. That is why the
    // page is kept apart from the report's address, which lies near its end.
    if (page) VirtualFree(page, 0, MEM_RELEASE);
}

INSTANTIATE_TEST_SUITE_P(Memory, SendFeatureFromReadOnly, ::testing::ValuesIn(kReadOnlyReports),
                         [](const ::testing::TestParamInfo<ReadOnlyReport>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Device, SendFeatureHandsTheBytesOnAndReturnsTheLength) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    // The leading zero counts as a byte of the report: all 5 bytes reach the device and 5 is
    // returned.
    const unsigned char report[] = {0x00, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(hid_send_feature_report(device, report, sizeof(report)), 5);
    EXPECT_EQ(d.FeatureSends(), std::vector<sim::Report>{sim::Report(report, report + 5)});
    EXPECT_EQ(hid_error(device), nullptr);
    // HidD_SetFeature returns only when the device has answered, so the send must go through a
    // request whose wait can be given a limit.
    EXPECT_EQ(bus.CallCount("HidD_SetFeature"), 0) << "it cannot be bounded";
}

// ---- output that the device does not take ----

struct OutputOp {
    // An operation that depends on the device taking output, runnable on any open device by the
    // stuck-device tests and the concurrency test.
    const char* name;
    std::function<int(hid_device*)> run;
    int result;  // once the device takes it
};
void PrintTo(const OutputOp& c, std::ostream* os) { *os << c.name; }

// The first entry must stay the plain write, since some tests use kOutputOps[0] as one. The
// results hold for a device with 9-byte output reports, which fills the 3 bytes written up to 9,
// and with a 3-byte reply set for feature report 0x05.
const OutputOp kOutputOps[] = {
    {"Write",
     [](hid_device* device) {
         const unsigned char report[] = {0x02, 0x04, 0x00};
         return hid_write(device, report, sizeof(report));
     },
     9},
    {"SendFeature",
     [](hid_device* device) {
         const unsigned char report[] = {0x05, 0x01};
         return hid_send_feature_report(device, report, sizeof(report));
     },
     2},
    {"GetFeature",
     [](hid_device* device) {
         unsigned char report[8] = {0x05};
         return hid_get_feature_report(device, report, sizeof(report));
     },
     3},
};

// Gives each test an open device that suits the results in kOutputOps. A test that closes the
// device itself sets the pointer to null, which tells TearDown that it is done.
class StuckOutput : public HidBusTest, public ::testing::WithParamInterface<OutputOp> {
protected:
    void SetUp() override {
        d = &bus.AddDevice(Telephony(3, 3, 9));
        d->SetFeatureReply(0x05, {0x05, 0x11, 0x22});
        device = Open(*d);
        ASSERT_NE(device, nullptr);
    }
    // Closes the device before the base class tears down, so the handle and events are no longer
    // open by then. A null pointer is fine, as closing null does nothing.
    void TearDown() override {
        hid_close(device);
        HidBusTest::TearDown();
    }
    sim::Device* d = nullptr;
    hid_device* device = nullptr;
};

// Firmware that refuses its endpoint until it is unplugged: the call gives
// up after its bound, with the operation cancelled and over, and the device
// is usable again once it takes reports.
TEST_P(StuckOutput, GivesUpCancelledAndOverThenWorksAgain) {
    // The hold starts after the open has finished, so only the operation under test meets it.
    d->HoldOutput(true);
    Call call([&] { return GetParam().run(device); });
    ASSERT_TRUE(call.Join(10000)) << "the call waits without end";
    EXPECT_EQ(call.Result(), -1);
    EXPECT_EQ(ErrorText(device), SystemText(ERROR_TIMEOUT));
    EXPECT_EQ(d->HeldOutput(), 0u) << "left outstanding on a record that is gone";
    d->HoldOutput(false);
    // The same handle is used again without a new open: a cancellation that ended leaves the
    // device fully usable.
    EXPECT_EQ(GetParam().run(device), GetParam().result);
}

// The command thread and a client thread write at once: each waits its turn
// on the device's one event and neither takes the other's completion.
TEST_P(StuckOutput, ConcurrentCallersEachGiveUpOnTheirOwn) {
    d->HoldOutput(true);
    // With two callers at once it would be tempting to give each an event. The count, taken after
    // the open, shows that they share the existing one.
    long events = bus.CallCount("CreateEventW");
    Call first([&] { return GetParam().run(device); });
    Call second([&] { return kOutputOps[0].run(device); });
    // Twice the limit of the single call above, because the second caller may first have to wait
    // while the one ahead of it uses up its own bound.
    ASSERT_TRUE(first.Join(20000));
    ASSERT_TRUE(second.Join(20000));
    EXPECT_EQ(first.Result(), -1);
    EXPECT_EQ(second.Result(), -1);
    EXPECT_EQ(d->HeldOutput(), 0u);
    EXPECT_EQ(bus.CallCount("CreateEventW"), events);
}

INSTANTIATE_TEST_SUITE_P(Operations, StuckOutput, ::testing::ValuesIn(kOutputOps),
                         [](const ::testing::TestParamInfo<OutputOp>& info) { return std::string(info.param.name); });

// ---- cancellations that never complete ----

// Every call on a dead device, each to fail at once without reaching the
// system's I/O.
int EveryCallFails(hid_device* device) {
    // Runs the three output operations, two reads and a string request, and returns how many of
    // them gave -1. On a dead device that has to be all six.
    unsigned char data[64] = {0x05};
    wchar_t text[32];
    int failed = 0;
    for (const OutputOp& op : kOutputOps) failed += op.run(device) == -1;
    failed += hid_read_timeout(device, data, sizeof(data), 0) == -1;
    // On a live device without input this call would block forever. It returns only because a dead
    // device is refused before any waiting.
    failed += hid_read_timeout(device, data, sizeof(data), -1) == -1;
    failed += hid_get_product_string(device, text, 32) == -1;
    return failed;
}
// Must match the number of calls EveryCallFails makes: three from kOutputOps, two reads and one
// string. An entry added to kOutputOps changes it.
const int kEveryCall = 6;

// The platform calls through which the operations in EveryCallFails would reach the device.
// DeviceIoControl stands for both kinds of feature report.
const char* const kDeviceIo[] = {"WriteFile", "ReadFile", "DeviceIoControl", "HidD_GetProductString"};

// Adds up the calls so far. Tests compare the sum before and after a step: no change means that
// none of these calls was made in between.
long DeviceIoCalls(const sim::Bus& bus) {
    long n = 0;
    for (const char* name : kDeviceIo) n += bus.CallCount(name);
    return n;
}

// A driver that never completes a cancelled request: the call gives up
// within its bounds, the operation stays outstanding in memory that is kept
// (the bus still sees it intact), the reader's event wakes, every later call
// fails at once, and the close does not wait again.
TEST_P(StuckOutput, WhoseCancellationNeverEndsKeepsItsMemoryAndTheDeviceIsDead) {
    // Both settings are needed: the held output makes the operation run into its bound, and the
    // ignored cancellation then keeps it from ending.
    d->IgnoreCancellations(true);
    d->HoldOutput(true);
    unsigned char data[64];
    ASSERT_EQ(hid_read_timeout(device, data, sizeof(data), 0), 0);  // a read outstanding, as a stack's reader keeps
    // The count takes no device and covers the whole process, and other tests keep operations too,
    // so only the difference from this point can be checked.
    const long kept = qm::hid::KeptOperations();
    Call call([&] { return GetParam().run(device); });
    ASSERT_TRUE(call.Join(30000)) << "the call waits on a cancellation that never ends";
    EXPECT_EQ(call.Result(), -1);
    EXPECT_EQ(ErrorText(device), SystemText(ERROR_TIMEOUT));
    EXPECT_EQ(d->HeldOutput(), 1u) << "the operation is the system's still";
    EXPECT_EQ(d->StuckOperations(), 1u);
    EXPECT_TRUE(d->OperationsIntact()) << "the operation's memory was freed";
    // Only the output operation has been given up so far. The read is still outstanding in the
    // open device and joins the count at the close.
    EXPECT_EQ(qm::hid::KeptOperations(), kept + 1);
    // No report has come, so a set event can only be the wake-up for the reader, whose next call
    // then learns that the device is dead.
    EXPECT_EQ(WaitForSingleObject(qm::hid::ReadEvent(device), 0), WAIT_OBJECT_0) << "the reader is not woken";

    const long io = DeviceIoCalls(bus);
    EXPECT_EQ(EveryCallFails(device), kEveryCall);
    EXPECT_EQ(DeviceIoCalls(bus), io) << "a call on the dead device reached it";
    // The text has changed from the time-out to a device error: the first tells why the operation
    // ended, the second why later calls are refused.
    EXPECT_EQ(ErrorText(device), SystemText(ERROR_IO_DEVICE));

    const long waits = bus.CallCount("WaitForSingleObject");
    // Cleared before the close, so that TearDown doesn't close the same device again if an ASSERT
    // below ends the test.
    hid_device* closing = device;
    device = nullptr;
    Call closer([&] {
        hid_close(closing);
        return 0;
    });
    ASSERT_TRUE(closer.Join(30000)) << "hid_close hangs";
    // The device is known not to end cancellations, so waiting for the read to end would only cost
    // time. The close keeps its memory at once.
    EXPECT_EQ(bus.CallCount("WaitForSingleObject"), waits) << "the close waited again";
    EXPECT_EQ(d->OpenHandles(), 0);
    EXPECT_EQ(d->StuckOperations(), 2u) << "the read is the system's too";
    EXPECT_TRUE(d->OperationsIntact());
    EXPECT_EQ(qm::hid::KeptOperations(), kept + 2);
    // The system finishes at last, into the memory that was kept for it
    // (and into events still open: the fixture's check sees any misuse).
    d->HoldOutput(false);
    d->Unplug();
    EXPECT_EQ(d->StuckOperations(), 0u);
}

// A thread's stop (AbandonOutputOn) ends the operation the device holds
// without its bound: after a short grace it is cancelled and over where the
// driver ends cancellations (nothing kept), kept for the system where it
// never does (the device dead: later calls reach no device); the thread's
// later calls are abandoned the same way.
TEST_P(StuckOutput, AStopAbandonsTheOperationInFlight) {
    // The same steps under both kinds of driver. The first pass uses the device from SetUp and
    // closes it, and the second opens it anew.
    for (bool ignores : {false, true}) {
        SCOPED_TRACE(ignores ? "cancellation never ends" : "cancellation ends");
        if (!device) device = Open(*d);
        ASSERT_NE(device, nullptr);
        d->IgnoreCancellations(ignores);
        d->HoldOutput(true);
        // Manual-reset, so it stays set after the first operation saw it and also stops the later
        // call on the same thread.
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const long kept = qm::hid::KeptOperations();
        // These three are written by the call's thread and read here only after it has been
        // joined.
        int later = -2;
        long ioBeforeLater = 0;
        std::wstring error;
        Call call([&] {
            // Called inside the body because the stop belongs to the thread that sets it, not to
            // the device.
            qm::hid::AbandonOutputOn(stop);
            const int result = GetParam().run(device);
            error = ErrorText(device);
            // Taken between the two calls, so the check below covers just the later one.
            ioBeforeLater = DeviceIoCalls(bus);
            later = GetParam().run(device);
            // Takes the event off the thread again before the test closes its handle.
            qm::hid::AbandonOutputOn(nullptr);
            return result;
        });
        // Waits until the operation is at the device. A stop set earlier would test a call that
        // begins already stopped.
        ASSERT_TRUE(WaitUntil([&] { return d->HeldOutput() == 1; }, 5000));
        SetEvent(stop);
        ASSERT_TRUE(call.Join(30000));
        EXPECT_EQ(call.Result(), -1);
        EXPECT_EQ(later, -1);
        // Checked only for the dead device. Where the cancellation ended, the device is alive and
        // the later call may still reach it before it is abandoned.
        if (ignores) EXPECT_EQ(DeviceIoCalls(bus), ioBeforeLater) << "a call on the dead device reached it";
        // The text tells the two ends apart: a stop gives an aborted operation, while the call's
        // own bound would have given a time-out.
        EXPECT_EQ(error, SystemText(ERROR_OPERATION_ABORTED)) << "not the stop's end";
        EXPECT_EQ(qm::hid::KeptOperations(), kept + (ignores ? 1 : 0));
        EXPECT_EQ(qm::hid::IsDead(device), ignores);
        EXPECT_EQ(d->HeldOutput(), ignores ? 1u : 0u);
        EXPECT_TRUE(d->OperationsIntact());
        CloseHandle(stop);
        hid_close(device);
        device = nullptr;
        d->HoldOutput(false);
    }
    d->Unplug();
    d->Replug();
}

// A device that finishes the write soon after the stop came has it taken.
TEST_P(StuckOutput, AWriteFinishedSoonAfterTheStopIsTaken) {
    d->HoldOutput(true);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Call call([&] {
        qm::hid::AbandonOutputOn(stop);
        const int result = GetParam().run(device);
        qm::hid::AbandonOutputOn(nullptr);
        return result;
    });
    ASSERT_TRUE(WaitUntil([&] { return d->HeldOutput() == 1; }, 5000));
    // The stop comes first and the device takes the report right after it, within the grace that a
    // stopped operation still has. The result is then the ordinary one and not -1, so output that
    // was delivered is not reported as failed.
    SetEvent(stop);
    d->HoldOutput(false);
    ASSERT_TRUE(call.Join(30000));
    EXPECT_EQ(call.Result(), GetParam().result);
    CloseHandle(stop);
}

// A read whose result cannot be taken is cancelled; when that does not end
// it, the call still returns and the read's memory is kept.
TEST_F(Device, AReadWhoseCancellationNeverEndsReturnsAndIsKept) {
    sim::Device& d = bus.AddDevice(Telephony());
    d.IgnoreCancellations(true);
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    unsigned char data[64];
    ASSERT_EQ(hid_read_timeout(device, data, sizeof(data), 0), 0);
    const long kept = qm::hid::KeptOperations();
    // Makes taking the read's result fail. The cancellation that follows is ignored by the driver,
    // so the read stays with the system.
    bus.FailCall("GetOverlappedResult", 1, ERROR_GEN_FAILURE);
    Call reader([&] { return hid_read_timeout(device, data, sizeof(data), -1); });
    ASSERT_TRUE(reader.Join(30000)) << "the read waits on a cancellation that never ends";
    EXPECT_EQ(reader.Result(), -1);
    EXPECT_TRUE(d.ReadPending());
    EXPECT_EQ(d.StuckOperations(), 1u);
    EXPECT_TRUE(d.OperationsIntact());
    EXPECT_EQ(qm::hid::KeptOperations(), kept + 1);
    // One operation that can't be ended makes the whole device dead, for writes as well as reads.
    // The empty list of writes shows that the refused one never arrived.
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 0), -1);
    EXPECT_EQ(kOutputOps[0].run(device), -1);
    EXPECT_EQ(d.Writes().size(), 0u);
    Call closer([&] {
        hid_close(device);
        return 0;
    });
    ASSERT_TRUE(closer.Join(30000)) << "hid_close hangs";
    // The read's memory was already set aside when the call gave up, so the close must find
    // nothing more to keep.
    EXPECT_EQ(qm::hid::KeptOperations(), kept + 1) << "kept twice";
    d.PushInput({0x02, 0x01, 0x00});  // goes nowhere: no handle is open
    d.Unplug();
    EXPECT_EQ(d.StuckOperations(), 0u);
}

TEST_F(Device, ConcurrentWritersAndFeatureCallsAllComplete) {
    sim::Device& d = bus.AddDevice(Telephony(3, 3, 9));
    d.SetFeatureReply(0x05, {0x05, 0x11, 0x22});
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    // Each operation runs on a thread of its own, 300 times, on one device. A call that took
    // another's completion would return the wrong count: 9, 2 and 3 are the expected ones.
    const int kRounds = 300;
    // Held by pointer, since a Call can be neither copied nor moved. Declared after the closer, so
    // the threads are joined before the device is closed.
    std::vector<std::unique_ptr<Call>> calls;
    for (const OutputOp& op : kOutputOps) {
        calls.emplace_back(new Call([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (op.run(device) != op.result) return 1;
            }
            return 0;
        }));
    }
    for (auto& c : calls) {
        ASSERT_TRUE(c->Join(60000));
        EXPECT_EQ(c->Result(), 0);
    }
    EXPECT_EQ(d.Writes().size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(d.FeatureSends().size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(bus.OpenEvents(), 2);
}

// ---- read ----

struct ReadCase {
    // The device sends the report in input reports of inputLength bytes, the caller offers room
    // for length bytes, and delivered is what has to arrive there.
    const char* name;
    unsigned short inputLength;
    sim::Report report;
    size_t length;
    sim::Report delivered;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The bool: the report is queued before the read starts (the read completes
// at once) or arrives while it is outstanding.
class Read : public HidBusTest, public ::testing::WithParamInterface<std::tuple<ReadCase, bool>> {};

TEST_P(Read, DropsALeadingZeroAndCutsToTheLength) {
    const ReadCase& p = std::get<0>(GetParam());
    bool queuedFirst = std::get<1>(GetParam());
    sim::Device& d = bus.AddDevice(Telephony(3, p.inputLength, 3));
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    // Eight bytes more than the length is allowed to use, all preset, so that a write past the
    // length shows as a changed byte.
    std::vector<unsigned char> data(p.length + 8, 0xEE);
    if (queuedFirst) {
        d.PushInput(p.report);
    } else {
        // A time limit of 0 starts the read and returns 0 with it still outstanding, so the report
        // then arrives in a read that is under way.
        ASSERT_EQ(hid_read_timeout(device, data.data(), p.length, 0), 0);
        ASSERT_TRUE(d.ReadPending());
        d.PushInput(p.report);
    }
    int n = hid_read_timeout(device, data.data(), p.length, 5000);
    EXPECT_EQ(n, static_cast<int>(p.delivered.size()));
    EXPECT_EQ(sim::Report(data.begin(), data.begin() + p.delivered.size()), p.delivered);
    EXPECT_EQ(data[p.length], 0xEE) << "wrote past the length";
    // In the pending variant the second call must collect the read that the first one started, not
    // start another.
    EXPECT_EQ(bus.CallCount("ReadFile"), 1);
}

// The zero is dropped before the cut: 00 01 02 03 04 with room for 2 delivers 01 02. A report that
// is only the zero delivers nothing and returns 0, the same as a time-out. The 2-byte report on a
// device with 4-byte reports comes as 4 bytes, filled with zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, Read,
    ::testing::Combine(
        ::testing::Values(ReadCase{"UnnumberedDropsTheZero", 3, {0x00, 0x05, 0x01}, 64, {0x05, 0x01}},
                          ReadCase{"NumberedKeepsTheId", 3, {0x02, 0x05, 0x01}, 64, {0x02, 0x05, 0x01}},
                          ReadCase{"LongReportCutToTheLength", 10, {0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4,
                                   {0x0A, 1, 2, 3}},
                          ReadCase{"UnnumberedCutToTheLength", 5, {0x00, 1, 2, 3, 4}, 2, {1, 2}},
                          ReadCase{"ZeroReportNumberAloneIsNothing", 1, {0x00}, 64, {}},
                          ReadCase{"ShortReportComesPadded", 4, {0x02, 0x07}, 64, {0x02, 0x07, 0x00, 0x00}}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ReadCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Queued" : "_Pending");
    });

TEST_F(Device, ATimedOutReadStaysOutstandingAndDeliversOnTheNextCall) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    unsigned char data[64];
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 100), 0);
    EXPECT_TRUE(d.ReadPending());
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 0), 0);
    d.PushInput({0x02, 0x01, 0x00});
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 5000), 3);
    EXPECT_EQ(data[1], 0x01);
    EXPECT_EQ(bus.CallCount("ReadFile"), 1) << "no new read per call";
    EXPECT_EQ(hid_error(device), nullptr) << "a time-out is no error";
    // The next call starts a new read.
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 0), 0);
    EXPECT_EQ(bus.CallCount("ReadFile"), 2);
}

TEST_F(Device, ReadBlocksUntilAReportUnlessNonblocking) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    unsigned char data[64];
    {
        // The thread runs in a scope of its own, so it is over before the calls below use the same
        // buffer.
        Call reader([&] { return hid_read(device, data, sizeof(data)); });
        ASSERT_TRUE(reader.Started());
        ASSERT_TRUE(d.WaitForReadPending(5000));
        EXPECT_FALSE(reader.Join(50)) << "a new device reads blocking";
        d.PushInput({0x02, 0x07, 0x00});
        ASSERT_TRUE(reader.Join(5000));
        EXPECT_EQ(reader.Result(), 3);
    }
    // Any value other than zero turns blocking off, so 5 is as good as 1.
    EXPECT_EQ(hid_set_nonblocking(device, 5), 0);
    // Returns 0 at once but leaves a read outstanding, which the next report completes for the
    // call after it.
    EXPECT_EQ(hid_read(device, data, sizeof(data)), 0);
    d.PushInput({0x02, 0x01, 0x00});
    EXPECT_EQ(hid_read(device, data, sizeof(data)), 3);
    EXPECT_EQ(hid_set_nonblocking(device, 0), 0);
    // Pushed before the call, so the read, which blocks again, finds its report and the test can't
    // hang.
    d.PushInput({0x02, 0x05, 0x00});
    EXPECT_EQ(hid_read(device, data, sizeof(data)), 3);
}

class ReadFails : public HidBusTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReadFails, ReturnsMinusOneWithTheTextAndTheNextCallReadsAnew) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    unsigned char data[64];
    GetParam().arrange(bus, d);
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 1000), -1);
    EXPECT_EQ(ErrorText(device), SystemText(GetParam().error));
    // A failed read must not remain at the device, or the next call would wait on it instead of
    // starting its own.
    EXPECT_FALSE(d.ReadPending());
    // An error doesn't spoil the handle: with the device still present, the next call reads a
    // fresh report. After an unplug the calls go on failing.
    if (d.Present()) {
        d.PushInput({0x02, 0x01, 0x00});
        EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 1000), 3);
    } else {
        EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 1000), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFails,
    ::testing::Values(
        FailureCase{"StartFails", [](sim::Bus& b, sim::Device&) { b.FailCall("ReadFile", 1, ERROR_GEN_FAILURE); },
                    ERROR_GEN_FAILURE},
        FailureCase{"CompletesWithAnError",
                    [](sim::Bus& b, sim::Device& d) {
                        // The report is there first, so the read itself completes and the error
                        // comes from fetching its result. That report is lost with the error, and
                        // the test pushes a second one.
                        d.PushInput({0x02, 0x01, 0x00});
                        b.FailCall("GetOverlappedResult", 1, ERROR_CRC);
                    },
                    ERROR_CRC},
        FailureCase{"UnpluggedBeforeTheRead", [](sim::Bus&, sim::Device& d) { d.Unplug(); },
                    ERROR_DEVICE_NOT_CONNECTED}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Device, UnplugDuringAnOutstandingReadFailsIt) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    unsigned char data[64];
    // Leaves a read at the device, so the unplug meets an operation in flight and not, as in the
    // case above, a read that has yet to start.
    ASSERT_EQ(hid_read_timeout(device, data, sizeof(data), 0), 0);
    d.Unplug();
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 1000), -1);
    EXPECT_EQ(ErrorText(device), SystemText(ERROR_DEVICE_NOT_CONNECTED));
}

// ---- a read whose thread has ended ----

// A client reads from a pool thread, which ends; the system cancels its
// read. The next read, on another thread, reads on: it gets the next report,
// whether the report came before it was called or while it waits.
class ReadAfterItsThreadEnded : public HidBusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadAfterItsThreadEnded, GetsTheNextReportNotAnError) {
    bool reportFirst = GetParam();
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    unsigned char data[64];
    {
        // A Call and not a Parked: here the thread has to end with its read outstanding, because
        // its end is what makes the system cancel the read.
        Call pool([&] { return hid_read_timeout(device, data, sizeof(data), 0); });
        ASSERT_TRUE(pool.Join(5000));
        ASSERT_EQ(pool.Result(), 0);
    }
    if (reportFirst) d.PushInput({0x02, 0x05, 0x00});
    Call next([&] { return hid_read_timeout(device, data, sizeof(data), 5000); });
    if (!reportFirst) {
        // Waits until the second thread has a read of its own at the device, so the report arrives
        // during the wait and not before it.
        ASSERT_TRUE(d.WaitForReadPending(5000));
        d.PushInput({0x02, 0x05, 0x00});
    }
    ASSERT_TRUE(next.Join(10000));
    EXPECT_EQ(next.Result(), 3);
    EXPECT_EQ(data[1], 0x05);
    EXPECT_EQ(hid_error(device), nullptr) << "the cancellation is no error of the caller's";
    // One for the read that was cancelled and one for its replacement.
    EXPECT_EQ(bus.CallCount("ReadFile"), 2);
}

INSTANTIATE_TEST_SUITE_P(Order, ReadAfterItsThreadEnded, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ReportBeforeTheCall" : "ReportWhileItWaits");
                         });

// With the call's time limit: the read started anew waits only the rest.
TEST_F(Device, AReadTakenUpAfterItsThreadEndedTimesOutAsUsual) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    unsigned char data[64];
    {
        Call pool([&] { return hid_read_timeout(device, data, sizeof(data), 0); });
        ASSERT_TRUE(pool.Join(5000));
    }
    // The old read ended as cancelled, which must appear neither as -1 nor as an error text. The
    // call starts another read and times out on that.
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 0), 0);
    EXPECT_TRUE(d.ReadPending()) << "read again, on this thread";
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 50), 0);
    EXPECT_EQ(hid_error(device), nullptr);
}

// The completion of a read is no signal that a wait can use up: a wait
// that timed out, and then GetOverlappedResult, both still see it. The
// event goes down when the next read starts, not when this one is
// collected, which would cost every report a round trip to the system.
TEST_F(Device, TheReadEventStaysSetUntilTheNextReadStarts) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    unsigned char data[64];
    ASSERT_EQ(hid_read_timeout(device, data, sizeof(data), 0), 0);
    HANDLE event = qm::hid::ReadEvent(device);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    d.PushInput({0x02, 0x03, 0x00});
    // Two waits in a row, each with no time to spend, both succeed. An auto-reset event would let
    // only the first one through.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a wait consumed the completion";
    // Without a time limit, so it would hang here if the waits above had used up the completion.
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), -1), 3);
    EXPECT_EQ(hid_read_timeout(device, data, sizeof(data), 0), 0) << "the next read is outstanding";
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "reset by the next read";
}

// ---- strings ----

struct StringOp {
    const char* name;
    // All string requests are called through this one signature, so a request that takes more
    // arguments needs a wrapper.
    int (*get)(hid_device*, wchar_t*, size_t);
    const wchar_t* text;  // as configured on the device
};
void PrintTo(const StringOp& c, std::ostream* os) { *os << c.name; }

// Fits the indexed request into the signature of the others. The index has to be the one the test
// sets its string for, which is 4.
int IndexedFour(hid_device* device, wchar_t* string, size_t maxlen) {
    return hid_get_indexed_string(device, 4, string, maxlen);
}

// The first three texts must equal those in the configuration that Telephony returns, and the last
// the one that the test sets.
const StringOp kStringOps[] = {
    {"Manufacturer", hid_get_manufacturer_string, L"GN Netcom"},
    {"Product", hid_get_product_string, L"Jabra Speak 510"},
    {"Serial", hid_get_serial_number_string, L"0123456789"},
    {"Indexed", IndexedFour, L"Firmware 2.1"},
};

// How much room the caller offers, relative to the text, and what must come of it.
struct StringCase {
    // For the 15 characters of the product string: a delta of 1 gives 16 and the whole text, 0
    // gives 15 and the first 14 characters, and -5 gives 10 and the first 9. Too little room cuts
    // the text and still returns 0; only a maxlen of 0 is an error.
    const char* name;
    int maxlenDelta;  // maxlen = text length + delta; < -100 means 0
    bool present;
    int result;
};
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class Strings : public HidBusTest, public ::testing::WithParamInterface<std::tuple<StringOp, StringCase>> {};

TEST_P(Strings, AreTerminatedWithinMaxlen) {
    const StringOp& op = std::get<0>(GetParam());
    const StringCase& p = std::get<1>(GetParam());
    sim::DeviceConfig c = Telephony();
    if (!p.present) c.manufacturer = c.product = c.serial = nullptr;
    sim::Device& d = bus.AddDevice(c);
    if (p.present) d.SetIndexedString(4, L"Firmware 2.1");
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);

    std::wstring text = op.text;
    // A negative delta is converted to size_t, and the sum wraps back to the right value as long
    // as the text is longer than the cut. The shortest text has 9 characters, so -5 leaves 4.
    size_t maxlen = p.maxlenDelta < -100 ? 0 : text.size() + p.maxlenDelta;
    // Four characters of spare room behind maxlen, preset to a mark, show any write past the end.
    // They also give the zero-length case a valid pointer.
    std::vector<wchar_t> buffer(maxlen + 4, L'#');
    EXPECT_EQ(op.get(device, buffer.data(), maxlen), p.result);
    EXPECT_EQ(buffer[maxlen], L'#') << "wrote past maxlen";
    if (p.result == 0) {
        // Has to come before the comparison: without a terminator within maxlen, building a string
        // from the buffer would read on into the marks and beyond.
        ASSERT_NE(std::find(buffer.begin(), buffer.begin() + maxlen, L'\0'), buffer.begin() + maxlen);
        // With ample room maxlen - 1 exceeds the text, and substr then gives the whole of it, so
        // one formula serves the cut and uncut cases.
        std::wstring expected = text.substr(0, maxlen - 1);
        EXPECT_EQ(std::wstring(buffer.data()), expected);
        EXPECT_EQ(hid_error(device), nullptr);
    } else {
        EXPECT_NE(hid_error(device), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Strings,
    ::testing::Combine(::testing::ValuesIn(kStringOps),
                       ::testing::Values(StringCase{"Roomy", 20, true, 0}, StringCase{"ExactFitWithNul", 1, true, 0},
                                         StringCase{"NoRoomForTheNul", 0, true, 0},
                                         StringCase{"MuchTooShort", -5, true, 0},
                                         StringCase{"Missing", 20, false, -1},
                                         StringCase{"ZeroMaxlen", -1000, true, -1})),
    [](const ::testing::TestParamInfo<std::tuple<StringOp, StringCase>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- error texts ----

// A failing reader and a failing writer replace the text at the same time:
// nothing may be freed twice or left behind.
TEST_F(Device, ConcurrentErrorsReplaceTheTextSafely) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    // Set after the open, and for good: each of the 300 calls on either thread records a new text
    // and has to release the one before it.
    bus.FailAlways("WriteFile", ERROR_GEN_FAILURE);
    bus.FailAlways("ReadFile", ERROR_CRC);
    {
        Call writer([&] {
            const unsigned char report[] = {0x02, 0x04, 0x00};
            for (int i = 0; i < 300; ++i) {
                if (hid_write(device, report, sizeof(report)) != -1) return 1;
            }
            return 0;
        });
        Call reader([&] {
            unsigned char data[64];
            for (int i = 0; i < 300; ++i) {
                if (hid_read_timeout(device, data, sizeof(data), 0) != -1) return 1;
            }
            return 0;
        });
        ASSERT_TRUE(writer.Join(60000));
        ASSERT_TRUE(reader.Join(60000));
        EXPECT_EQ(writer.Result(), 0);
        EXPECT_EQ(reader.Result(), 0);
    }
    std::wstring last = ErrorText(device);
    // Which thread failed last is open, so either text is right, but it must be one of them whole
    // and not a mixture.
    EXPECT_TRUE(last == SystemText(ERROR_GEN_FAILURE) || last == SystemText(ERROR_CRC));
    // Out of 600 recorded texts only the current one may still be allocated.
    EXPECT_EQ(bus.OpenMessageTexts(), 1);
    // Closed by hand and not by a closer, because the count of bad releases is meant to include
    // the release of the last text.
    hid_close(device);
    bus.ClearFailures();
    EXPECT_EQ(bus.BadReleases(), 0);
}

TEST_F(Device, AnErrorWithoutASystemTextLeavesNone) {
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    const unsigned char report[] = {0x02, 0x04, 0x00};
    bus.FailCall("WriteFile", 1, ERROR_GEN_FAILURE);
    EXPECT_EQ(hid_write(device, report, sizeof(report)), -1);
    ASSERT_NE(hid_error(device), nullptr);
    bus.FailCall("WriteFile", 1, 0x2000FFFF);  // a code the system has no message for
    EXPECT_EQ(hid_write(device, report, sizeof(report)), -1);
    // No text is better than the one from the earlier failure, which would describe the wrong
    // error.
    EXPECT_EQ(hid_error(device), nullptr);
    EXPECT_EQ(hid_write(device, report, sizeof(report)), 3);
    EXPECT_EQ(hid_error(device), nullptr) << "a success does not record";
}

// ---- close ----

TEST_F(Device, CloseOfNullDoesNothing) {
    // The count covers all platform calls, so it also shows that nothing is loaded or looked up
    // for a null device.
    hid_close(nullptr);
    EXPECT_EQ(bus.CallCount(), 0);
}

// The usual call after an open that failed.
TEST_F(Device, ErrorOfNullIsNull) {
    EXPECT_EQ(hid_open_path("\\\\?\\hid#nothing"), nullptr);
    EXPECT_EQ(hid_error(nullptr), nullptr);
}

// With CancelIoEx, and without it (CancelIo reaches only this thread's
// reads, so closing the handle has to end the other thread's).
class CloseWithARead : public HidBusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseWithARead, StartedOnAnotherThreadEndsItFirst) {
    bool cancelIoEx = GetParam();
    // Hidden before the open, so the device goes through its whole life without the function.
    if (!cancelIoEx) bus.HideExport("CancelIoEx");
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    hid_device* other = Open(d);  // a second handle on the device, to see where a report goes
    ASSERT_NE(other, nullptr);
    DeviceCloser closeOther(other);
    unsigned char data[64];
    // The thread has to stay alive through the close. If it ended, the system would cancel the
    // read by itself and the close would have nothing to do.
    Parked reader([&] { return hid_read_timeout(device, data, sizeof(data), 0); });
    ASSERT_TRUE(reader.BodyDone(5000));
    ASSERT_TRUE(d.ReadPending());
    hid_close(device);
    EXPECT_FALSE(d.ReadPending());
    // The one left is the second handle, which keeps the device in use, so that the report below
    // has somewhere to go.
    EXPECT_EQ(d.OpenHandles(), 1);
    EXPECT_EQ(bus.CallCount("CancelIoEx"), cancelIoEx ? 1 : 0);
    d.PushInput({0x02, 0x01, 0x00});  // lands in the other handle's queue, not in a freed buffer
    EXPECT_EQ(d.QueuedInput(), 1u);
    EXPECT_EQ(reader.Release(), 0);
}

TEST_P(CloseWithARead, StartedOnThisThreadEndsItToo) {
    if (!GetParam()) bus.HideExport("CancelIoEx");
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    unsigned char data[64];
    // Started by the thread that also closes, so even CancelIo, which reaches just the caller's
    // own operations, can end it.
    ASSERT_EQ(hid_read_timeout(device, data, sizeof(data), 0), 0);
    hid_close(device);
    EXPECT_FALSE(d.ReadPending());
}

// The system cancelled the read when its thread ended; nothing is left to end.
TEST_P(CloseWithARead, WhoseThreadHasEndedReturns) {
    if (!GetParam()) bus.HideExport("CancelIoEx");
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    unsigned char data[64];
    {
        // The scope ends the thread before the close, with its read left outstanding.
        Call reader([&] { return hid_read_timeout(device, data, sizeof(data), 0); });
        ASSERT_TRUE(reader.Join(5000));
        ASSERT_EQ(reader.Result(), 0);
    }
    EXPECT_FALSE(d.ReadPending()) << "the system cancels a thread's reads as it ends";
    hid_close(device);
    EXPECT_EQ(d.OpenHandles(), 0);
}

// A driver that never ends the cancelled read of another thread: the close
// returns within its bound and keeps the read's memory for the system.
TEST_P(CloseWithARead, WhoseCancellationNeverEndsReturns) {
    if (!GetParam()) bus.HideExport("CancelIoEx");
    sim::Device& d = bus.AddDevice(Telephony());
    d.IgnoreCancellations(true);
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    const long kept = qm::hid::KeptOperations();
    unsigned char data[64];
    Parked reader([&] { return hid_read_timeout(device, data, sizeof(data), 0); });
    ASSERT_TRUE(reader.BodyDone(5000));
    Call closer([&] {
        hid_close(device);
        return 0;
    });
    ASSERT_TRUE(closer.Join(30000)) << "hid_close hangs";
    // The handle is closed although the read never ended. Only the read's memory, and not the
    // device, is left to the system.
    EXPECT_EQ(d.OpenHandles(), 0);
    EXPECT_EQ(d.StuckOperations(), 1u);
    EXPECT_TRUE(d.OperationsIntact()) << "the read's memory was freed";
    EXPECT_EQ(qm::hid::KeptOperations(), kept + 1);
    EXPECT_EQ(reader.Release(), 0);
    d.Unplug();  // the system ends the read at last, into the kept memory
    EXPECT_EQ(d.StuckOperations(), 0u);
}

// Wine, once the reader thread has ended, sets the read's event but never
// writes its status: the close must not wait for it forever.
TEST_P(CloseWithARead, WhoseStatusNeverComesStillReturns) {
    if (!GetParam()) bus.HideExport("CancelIoEx");
    sim::Device& d = bus.AddDevice(Telephony());
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    unsigned char data[64];
    {
        // The status has to be lost before the thread ends at the closing brace, since that end is
        // what cancels the read.
        Parked reader([&] { return hid_read_timeout(device, data, sizeof(data), 0); });
        ASSERT_TRUE(reader.BodyDone(5000));
        d.LoseCompletionStatus(true);
    }
    const long kept = qm::hid::KeptOperations();
    Call closer([&] {
        hid_close(device);
        return 0;
    });
    ASSERT_TRUE(closer.Join(30000)) << "hid_close hangs";
    EXPECT_EQ(d.OpenHandles(), 0);
    EXPECT_FALSE(d.ReadPending());
    // The record stays for a status that may yet come; the event, which the
    // system has set already, is closed (the fixture sees none left).
    EXPECT_EQ(qm::hid::KeptOperations(), kept + 1);
}

INSTANTIATE_TEST_SUITE_P(CancelIoEx, CloseWithARead, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Present" : "Missing");
                         });

// ---- every failing call ----

// A device's life with every operation, each platform call failing in turn:
// no path may leave a handle, event, text, preparsed data or hold behind.
void DeviceLife(sim::Device& d) {
    // Runs every kind of operation once and ignores the results, since any of them may be the one
    // made to fail. Only what is left behind afterwards matters to the caller.
    d.SetFeatureReply(0x05, {0x05, 0x01});
    d.SetIndexedString(1, L"One");
    hid_device* device = hid_open_path(d.Config().path.c_str());
    // A failing call during the open ends the life here, with no device to close. Whatever the
    // open had acquired by then must already be given back.
    if (!device) return;
    const unsigned char report[] = {0x02, 0x04};
    hid_write(device, report, sizeof(report));
    unsigned char feature[8] = {0x05};
    hid_get_feature_report(device, feature, sizeof(feature));
    hid_send_feature_report(device, feature, 2);
    wchar_t text[16];
    hid_get_manufacturer_string(device, text, 16);
    hid_get_product_string(device, text, 16);
    hid_get_serial_number_string(device, text, 16);
    hid_get_indexed_string(device, 1, text, 16);
    unsigned char data[64];
    d.PushInput({0x02, 0x01, 0x00});
    hid_read_timeout(device, data, sizeof(data), 1000);
    hid_read_timeout(device, data, sizeof(data), 0);  // left outstanding for the close
    hid_error(device);
    hid_close(device);
}

TEST_F(Device, EveryFailingCallLeavesNothingBehind) {
    sim::Device& d = bus.AddDevice(Telephony(3, 3, 9));
    // The first life runs without failures and gives the number of platform calls to go through.
    // The lower limit of 25 guards against a life that ended early and would leave the loop with
    // little to test.
    long before = bus.CallCount();
    DeviceLife(d);
    long calls = bus.CallCount() - before;
    ASSERT_GT(calls, 25);
    // A failure can shorten a life, but up to the failing call it follows the first one, so each k
    // from 1 to the count hits a call that is made.
    for (long k = 1; k <= calls; ++k) {
        bus.FailNthCall(k);
        DeviceLife(d);
        // Cleared before the check, so that neither the check nor the next round meets a failure
        // that was still set.
        bus.ClearFailures();
        ASSERT_TRUE(bus.ExpectClean()) << "failing call " << k << ": " << bus.Leaks();
        ASSERT_FALSE(d.ReadPending()) << "failing call " << k;
    }
}

}  // namespace
