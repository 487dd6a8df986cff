// The family on the real platform: under Wine, its own SetupAPI and hid.dll
// with the two virtual HID devices of vendor 0x845E.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <tlhelp32.h>

#include "hid/interface_watch.h"
#include "qmhost/hid.h"
#include "support/platform.h"
#include "../native_skip.h"
#include "../support/platform_patch.h"

namespace {

// Runs the HID calls against the system's own devices. The fixture binds the library, lists one
// vendor's devices and skips when there are none; the tests then open the first listed path and
// read from it. The list taken in setup is the baseline that later enumerations are compared with,
// and a device that a test opened is closed before teardown calls hid_exit. The last test drives
// the interface watch instead, with counting functions patched over the platform table, and
// balances the counts to show that stopping gives back what starting took.
const unsigned short kWineVendor = 0x845E;

// Holds its own copy of the path, so an entry stays usable after the enumeration list it came from
// has been freed.
struct Interface {
    std::string path;
    unsigned short inputReportLength;
};

// Product id 0 matches any product of the vendor. A null list gives an empty vector, which SetUp
// takes as the reason to skip.
std::vector<Interface> WineInterfaces() {
    std::vector<Interface> found;
    hid_device_info* list = hid_enumerate(kWineVendor, 0);
    for (hid_device_info* d = list; d; d = d->next) found.push_back({d->path, d->input_report_length});
    hid_free_enumeration(list);
    return found;
}

class RealPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        QMHOST_NATIVE_SKIP("hid.dll and its devices are the system's");
        // Binding comes before the first enumeration. A failure here fails the test, while an
        // empty list only skips it, since that depends on the prefix.
        ASSERT_EQ(hid_init(), 0) << "hid.dll cannot be bound";
        interfaces = WineInterfaces();
        if (interfaces.empty()) GTEST_SKIP() << "no HID device of vendor 0x845E (run wineboot -i in the prefix)";
    }
    // googletest runs this even after SetUp skipped or failed, so hid_exit can come without a
    // hid_init before it and still has to return 0.
    void TearDown() override { EXPECT_EQ(hid_exit(), 0); }

    // Index 0 relies on SetUp having skipped on an empty list. ASSERT cannot be used in a function
    // that returns a value, so callers check for null themselves.
    hid_device* OpenFirst() {
        hid_device* device = hid_open_path(interfaces[0].path.c_str());
        EXPECT_NE(device, nullptr) << interfaces[0].path;
        return device;
    }

    std::vector<Interface> interfaces;
};

TEST_F(RealPlatform, EnumeratesOnlyTheWineVendorWithItsFields) {
    hid_device_info* list = hid_enumerate(kWineVendor, 0);
    ASSERT_NE(list, nullptr);
    for (hid_device_info* d = list; d; d = d->next) {
        EXPECT_EQ(d->vendor_id, kWineVendor);
        ASSERT_NE(d->path, nullptr);
        EXPECT_NE(d->usage_page, 0) << d->path;
        EXPECT_GT(d->input_report_length, 0) << d->path;
    }
    hid_free_enumeration(list);
    // Zero for both ids matches every device, so this count is at least the vendor's own and
    // equals it when no other HID device exists.
    hid_device_info* all = hid_enumerate(0, 0);
    size_t count = 0;
    for (hid_device_info* d = all; d; d = d->next) ++count;
    hid_free_enumeration(all);
    EXPECT_GE(count, interfaces.size());
}

TEST_F(RealPlatform, ReadWithALimitReturnsNothingAfterItAndNonblockingAtOnce) {
    hid_device* device = OpenFirst();
    ASSERT_NE(device, nullptr);
    unsigned char buffer[64];
    DWORD start = GetTickCount();
    int n = hid_read_timeout(device, buffer, sizeof(buffer), 100);
    // The unsigned difference stays right when the tick count wraps. The lower bound of 80 allows
    // for the coarse steps of the counter: with steps of 16 ms, a wait of 100 ms can show as 96.
    DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(n, 0);
    EXPECT_GE(elapsed, 80u);
    EXPECT_LT(elapsed, 10000u);  // a hang, not a speed check
    // A limit that runs out is no error: the result is 0 and there is no error text.
    EXPECT_EQ(hid_error(device), nullptr);

    EXPECT_EQ(hid_set_nonblocking(device, 1), 0);
    // In blocking mode this call, which takes no limit, would wait for a report.
    EXPECT_EQ(hid_read(device, buffer, sizeof(buffer)), 0);
    hid_close(device);
}

// The result travels as the thread's exit code: 0 for a timeout, while -1 would arrive as
// 0xFFFFFFFF, so comparing with 0 rules out both data and failure.
DWORD WINAPI ReadOnce(void* device) {
    unsigned char buffer[64];
    return static_cast<DWORD>(hid_read_timeout(static_cast<hid_device*>(device), buffer, sizeof(buffer), 50));
}

TEST_F(RealPlatform, CloseEndsAReadThatAnotherThreadStarted) {
    hid_device* device = OpenFirst();
    ASSERT_NE(device, nullptr);
    HANDLE reader = CreateThread(nullptr, 0, ReadOnce, device, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(WaitForSingleObject(reader, 10000), WAIT_OBJECT_0);
    // Starts at 1 so that a failed GetExitCodeThread cannot pass for the 0 of a timeout.
    DWORD result = 1;
    GetExitCodeThread(reader, &result);
    CloseHandle(reader);
    ASSERT_EQ(result, 0u) << "the read should have timed out and stayed outstanding";
    hid_close(device);  // must neither hang nor leave the read writing into freed memory

    // The interface can be opened and read again afterwards.
    device = OpenFirst();
    ASSERT_NE(device, nullptr);
    unsigned char buffer[64];
    EXPECT_EQ(hid_read_timeout(device, buffer, sizeof(buffer), 0), 0);
    hid_close(device);
}

TEST_F(RealPlatform, BindsAgainAfterExit) {
    EXPECT_EQ(hid_exit(), 0);  // drops SetUp's hold: the library is released
    EXPECT_EQ(hid_exit(), 0);  // and once more does nothing
    // This hold is the one that TearDown's hid_exit gives back.
    EXPECT_EQ(hid_init(), 0);
    EXPECT_EQ(WineInterfaces().size(), interfaces.size());
    hid_device* device = OpenFirst();
    ASSERT_NE(device, nullptr);
    wchar_t text[128];
    // The call may fail, as a device need not have a product string. On success the terminator has
    // to fit in the 128 characters, so the length is at most 127.
    if (hid_get_product_string(device, text, 128) == 0) {
        EXPECT_LT(wcslen(text), 128u);
    }
    hid_close(device);
}

// ---- the interface watch on the real platform ----

// The identifiers of the process's threads now.
std::vector<DWORD> ThreadsOfThisProcess() {
    std::vector<DWORD> ids;
    // TH32CS_SNAPTHREAD takes in the threads of the whole system whatever process id is passed,
    // hence the filter by owner below.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry = {};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return ids;
}

bool Running(DWORD id) {
    std::vector<DWORD> ids = ThreadsOfThisProcess();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Counts what the watch opens through the seam over the real functions.
struct Opened {
    // Static because the platform table holds plain function pointers, which carry no object. The
    // events and libraries counts fall on release; threads only rises, so it is the number started
    // over all rounds.
    static std::atomic<int> events, threads, libraries;
    static std::vector<DWORD> started;
    static HANDLE WINAPI CreateEvent(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
        // Calls the real table directly; going through the patched one would lead back here.
        HANDLE h = qm::RealPlatform().CreateEventW(sa, manual, initial, name);
        if (h) ++events;
        return h;
    }
    static uintptr_t __cdecl BeginThread(void* security, unsigned stack, qm::ThreadProc proc, void* argument,
                                         unsigned flags, unsigned* id) {
        // Taken into a local so that the identifier can be recorded even when the caller passes
        // null for it.
        unsigned own = 0;
        uintptr_t h = qm::RealPlatform().BeginThreadEx(security, stack, proc, argument, flags, &own);
        if (id) *id = own;
        if (h) {
            ++threads;
            started.push_back(own);
        }
        return h;
    }
    static HMODULE WINAPI LoadEx(LPCSTR name, HANDLE file, DWORD flags) {
        HMODULE m = qm::RealPlatform().LoadLibraryExA(name, file, flags);
        if (m) ++libraries;
        return m;
    }
    static BOOL WINAPI Free(HMODULE m) {
        BOOL ok = qm::RealPlatform().FreeLibrary(m);
        if (ok) --libraries;
        return ok;
    }
    static BOOL WINAPI Close(HANDLE h) {
        // Events and thread handles are the only handles the watch opens.
        BOOL ok = qm::RealPlatform().CloseHandle(h);
        // Thread handles are subtracted here too, so events alone ends below zero: three rounds
        // with one thread each leave it at -3, and adding the 3 in threads gives 0.
        if (ok) --events;
        return ok;
    }
};
std::atomic<int> Opened::events{0}, Opened::threads{0}, Opened::libraries{0};
std::vector<DWORD> Opened::started;

// Wine 8 has no CM_Register_Notification: the watch takes the window way,
// RegisterDeviceNotificationW on a message-only window of its own thread.
// (Wine's registration starts a listener thread of its own, which stays.)
TEST(RealPlatformWatch, StartsAndStopsCleanlyLeavingNoThreadOrHandle) {
    // Created before the patch and closed after it, so it stays out of the counts.
    HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(changed, nullptr);
    HMODULE cfgmgr32 = LoadLibraryA("cfgmgr32.dll");
    // Decides which expectations apply: one thread for each Start without this export, none with
    // it.
    bool windowWay = !cfgmgr32 || !GetProcAddress(cfgmgr32, "CM_Register_Notification");
    if (cfgmgr32) FreeLibrary(cfgmgr32);
    {
        qmtest::ScopedPlatformPatch patch;
        patch->CreateEventW = &Opened::CreateEvent;
        patch->BeginThreadEx = &Opened::BeginThread;
        patch->LoadLibraryExA = &Opened::LoadEx;
        patch->FreeLibrary = &Opened::Free;
        patch->CloseHandle = &Opened::Close;
        for (int round = 0; round < 3; ++round) {
            // Declared inside the loop, so it is destroyed while the patch is still in force and
            // whatever its destructor releases is counted as well.
            qm::hid::InterfaceWatch watch;
            ASSERT_TRUE(watch.Start(changed)) << "round " << round;
            if (windowWay) {
                ASSERT_EQ(Opened::started.size(), static_cast<size_t>(round + 1));
                EXPECT_TRUE(Running(Opened::started.back())) << "the window's thread";
            }
            watch.Stop();
            // The second Stop must change nothing: another successful close would push the final
            // sum below 0.
            watch.Stop();
            if (windowWay) {
                // Holds only if Stop waits for the thread to end and does not merely ask it to.
                EXPECT_FALSE(Running(Opened::started.back())) << "ended by Stop";
            }
        }
        EXPECT_EQ(Opened::threads, windowWay ? 3 : 0);
        EXPECT_EQ(Opened::events + Opened::threads, 0) << "every event and thread handle closed";
        EXPECT_EQ(Opened::libraries, 0);
    }
    CloseHandle(changed);
}
}  // namespace
