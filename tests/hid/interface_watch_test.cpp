// InterfaceWatch on the simulated bus: both ways the platform notifies
// (the configuration manager's callback, a message-only window's
// WM_DEVICECHANGE), none at all, registration failing, and a watch that has
// stopped.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hid/device_internal.h"
#include "hid/interface_watch.h"
#include "hid_fixture.h"

namespace {

using hidtest::HidBusTest;
using hidtest::Telephony;

enum class Path { ConfigManager, Window };

std::string PathName(Path p) { return p == Path::ConfigManager ? "ConfigManager" : "Window"; }

class Watch : public HidBusTest {
protected:
    void SetUp() override {
        changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(changed, nullptr);
    }
    void TearDown() override {
        CloseHandle(changed);
        HidBusTest::TearDown();
    }

    // A platform with only the window way (Windows 7, Wine 8).
    void OnlyWindows() { bus.HideExport("CM_Register_Notification"); }

    bool Signalled(DWORD ms = 5000) { return WaitForSingleObject(changed, ms) == WAIT_OBJECT_0; }

    // The device opened, and held in the telephony slot; null when it would
    // not open.
    hid_device* OpenAndHold(qm::hid::InterfaceWatch& watch, sim::Device& d) {
        hid_device* device = Open(d);
        if (device) {
            watch.Hold(qm::hid::InterfaceWatch::kTelephonySlot, d.Config().path.c_str(), qm::hid::FileHandle(device));
        }
        return device;
    }

    HANDLE changed = nullptr;
};

class WatchPath : public Watch, public ::testing::WithParamInterface<Path> {
protected:
    void SetUp() override {
        Watch::SetUp();
        if (GetParam() == Path::Window) OnlyWindows();
    }
};

// Every arrival of the vendor and every removal of a held interface sets the
// event, on the path the platform has; another vendor's arrival, and the
// removal of an interface not held, do not.
TEST_P(WatchPath, SetsTheEventOnEachArrivalAndRemoval) {
    sim::Device& present = bus.AddDevice(Telephony(3));
    sim::Device& other = bus.AddDevice({.path = sim::HidPath(0x046D, 0xC52B, 2), .vendorId = 0x046D,
                                        .productId = 0xC52B, .usagePage = 0x0001, .usage = 0x0006});
    qm::hid::InterfaceWatch watch;
    ASSERT_TRUE(watch.Start(changed, present.Config().vendorId));
    watch.Hold(qm::hid::InterfaceWatch::kTelephonySlot, present.Config().path.c_str(), nullptr);
    EXPECT_EQ(bus.CallCount("CM_Register_Notification"), GetParam() == Path::ConfigManager ? 1 : 0);
    EXPECT_EQ(bus.CallCount("RegisterDeviceNotificationW"), GetParam() == Path::Window ? 1 : 0);
    EXPECT_EQ(bus.LiveThreads(), GetParam() == Path::Window ? 1 : 0) << "a thread only for the window";
    EXPECT_EQ(bus.NotificationRegistrations(), 1);
    EXPECT_FALSE(Signalled(0)) << "no change yet";

    struct Step {
        const char* what;
        std::function<void()> act;
        bool wakes;
        unsigned held;  // what Take then says of the held slot
    };
    sim::Device* added = nullptr;
    const Step steps[] = {
        {"another vendor's removal", [&] { other.Unplug(); }, false, 0},
        {"another vendor's arrival", [&] { other.Replug(); }, false, 0},
        {"the held one's removal", [&] { present.Unplug(); }, true, qm::hid::InterfaceWatch::kGone},
        {"its return", [&] { present.Replug(); }, true, 0},
        {"a new device", [&] { added = &bus.AddDevice(Telephony(1)); }, true, 0},
        {"its removal, not held", [&] { added->Unplug(); }, false, 0},
    };
    for (const Step& step : steps) {
        ResetEvent(changed);
        step.act();
        EXPECT_EQ(Signalled(step.wakes ? 5000 : 0), step.wakes) << step.what;
        EXPECT_EQ(watch.TakeArrival(), step.wakes && !step.held) << step.what;
        EXPECT_EQ(watch.Take(qm::hid::InterfaceWatch::kTelephonySlot), step.held) << step.what;
    }
    watch.Stop();
    EXPECT_EQ(bus.NotificationRegistrations(), 0);
    EXPECT_EQ(bus.LiveThreads(), 0);
}

// A held handle hears the system's removal: the query-remove waits until the
// owner has closed the handle (else the system would veto), then the
// outcome comes; a handle still open when the question times out vetoes.
TEST_P(WatchPath, HandleEventsWaitForTheOwnerToClose) {
    using qm::hid::InterfaceWatch;
    sim::Device& d = bus.AddDevice(Telephony(3));
    InterfaceWatch watch;
    ASSERT_TRUE(watch.Start(changed, 0x0B0E));
    hid_device* device = OpenAndHold(watch, d);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(bus.NotificationRegistrations(), 2) << "the class's and the handle's";

    ResetEvent(changed);
    bool removable = false;
    std::thread system([&] { removable = d.QueryRemove(); });
    ASSERT_TRUE(Signalled());
    EXPECT_EQ(watch.Take(InterfaceWatch::kTelephonySlot), InterfaceWatch::kQueryRemove);
    hid_close(device);
    watch.Closed(InterfaceWatch::kTelephonySlot);
    system.join();
    EXPECT_TRUE(removable) << "closed before the answer";
    EXPECT_TRUE(watch.Suspended(InterfaceWatch::kTelephonySlot));
    EXPECT_FALSE(watch.TakeArrival()) << "a query-remove is no arrival";

    ResetEvent(changed);
    d.FailRemoval();
    ASSERT_TRUE(Signalled());
    EXPECT_EQ(watch.Take(InterfaceWatch::kTelephonySlot), InterfaceWatch::kQueryRemoveFailed);
    device = OpenAndHold(watch, d);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(watch.Suspended(InterfaceWatch::kTelephonySlot));
    EXPECT_EQ(bus.NotificationRegistrations(), 2) << "the old handle's registration replaced";

    ResetEvent(changed);
    d.CompleteRemoval();
    ASSERT_TRUE(Signalled());
    EXPECT_EQ(watch.Take(InterfaceWatch::kTelephonySlot), static_cast<unsigned>(InterfaceWatch::kGone));
    // The owner's copy outlives the slot's own, which a release (or a Stop
    // on another thread) frees.
    qm::MallocPtr<char> held = watch.Path(InterfaceWatch::kTelephonySlot);
    hid_close(device);
    watch.Release(InterfaceWatch::kTelephonySlot);
    EXPECT_STREQ(held.Get(), d.Config().path.c_str());
    EXPECT_EQ(watch.Path(InterfaceWatch::kTelephonySlot).Get(), nullptr);
    EXPECT_EQ(bus.NotificationRegistrations(), 1);
    watch.Stop();
    EXPECT_EQ(bus.NotificationRegistrations(), 0);
}

// An owner that does not close in time: the handle stays open and the
// system vetoes; Stop answers a question still waiting.
TEST_P(WatchPath, AQueryRemoveLeftOpenIsVetoedAndStopAnswersIt) {
    using qm::hid::InterfaceWatch;
    sim::Device& d = bus.AddDevice(Telephony(3));
    InterfaceWatch watch;
    ASSERT_TRUE(watch.Start(changed, 0x0B0E));
    hid_device* device = OpenAndHold(watch, d);
    ASSERT_NE(device, nullptr);
    bool removable = true;
    std::thread system([&] { removable = d.QueryRemove(); });
    ASSERT_TRUE(Signalled());
    watch.Stop();
    system.join();
    EXPECT_FALSE(removable);
    EXPECT_EQ(bus.NotificationRegistrations(), 0);
    hid_close(device);
}

// The system directory only, for cfgmgr32.dll and user32.dll as for hid.dll.
TEST_P(WatchPath, LoadsItsLibrariesFromTheSystemDirectory) {
    qm::hid::InterfaceWatch watch;
    ASSERT_TRUE(watch.Start(changed));
    watch.Stop();
    std::vector<sim::LibraryLoad> loads = bus.LibraryLoads();
    ASSERT_EQ(loads.size(), GetParam() == Path::Window ? 2u : 1u);
    for (const sim::LibraryLoad& load : loads) {
        EXPECT_TRUE(load.extended) << load.name;
        EXPECT_EQ(load.flags, static_cast<unsigned long>(LOAD_LIBRARY_SEARCH_SYSTEM32)) << load.name;
    }
    EXPECT_EQ(loads[0].name, "cfgmgr32.dll");
    if (loads.size() > 1) {
        EXPECT_EQ(loads[1].name, "user32.dll");
    }
}

// Stopped while devices come and go on another thread: once Stop returns,
// nothing sets the event any more, and nothing is left registered.
TEST_P(WatchPath, NoSignalAfterStopEvenWithNotificationsUnderWay) {
    sim::Device& d = bus.AddDevice(Telephony());
    std::atomic<bool> stop{false};
    std::thread plugger([&] {
        while (!stop) {
            d.Unplug();
            d.Replug();
        }
    });
    for (int round = 0; round < 20; ++round) {
        qm::hid::InterfaceWatch watch;
        ASSERT_TRUE(watch.Start(changed));
        Sleep(1);
        watch.Stop();
        ResetEvent(changed);
        Sleep(5);  // several notifications pass the stopped watch
        EXPECT_FALSE(Signalled(0)) << "round " << round;
    }
    stop = true;
    plugger.join();
    EXPECT_EQ(bus.NotificationRegistrations(), 0);
}

TEST_P(WatchPath, StopsWhenNotStartedTwiceAndByItsDestructorAndStartsAgain) {
    sim::Device& d = bus.AddDevice(Telephony());
    {
        qm::hid::InterfaceWatch watch;
        watch.Stop();
        ASSERT_TRUE(watch.Start(changed));
        watch.Stop();
        watch.Stop();
        ASSERT_TRUE(watch.Start(changed));
        ASSERT_TRUE(watch.Start(changed)) << "a second Start replaces the first";
        EXPECT_EQ(bus.NotificationRegistrations(), 1);
        d.Unplug();
        d.Replug();
        EXPECT_TRUE(Signalled());
    }
    EXPECT_EQ(bus.NotificationRegistrations(), 0);
    EXPECT_EQ(bus.LiveThreads(), 0);
}

// Two watches at once (two host objects), one window class between them.
TEST_P(WatchPath, TwoWatchesBothHearAndStopInEitherOrder) {
    sim::Device& d = bus.AddDevice(Telephony());
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int order = 0; order < 2; ++order) {
        qm::hid::InterfaceWatch a, b;
        ASSERT_TRUE(a.Start(changed));
        ASSERT_TRUE(b.Start(second));
        ResetEvent(changed);
        ResetEvent(second);
        d.Unplug();
        d.Replug();
        EXPECT_TRUE(Signalled());
        EXPECT_EQ(WaitForSingleObject(second, 5000), WAIT_OBJECT_0);
        (order ? a : b).Stop();
        ResetEvent(changed);
        ResetEvent(second);
        d.Unplug();
        d.Replug();
        EXPECT_EQ(WaitForSingleObject(order ? second : changed, 5000), WAIT_OBJECT_0) << "the other still hears";
        qm::hid::InterfaceWatch third;
        ASSERT_TRUE(third.Start(changed)) << "the class is still there for a new window";
    }
    CloseHandle(second);
}

// Many start-stop cycles leave nothing growing.
TEST_P(WatchPath, CyclesLeaveNothingBehind) {
    qm::hid::InterfaceWatch watch;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(watch.Start(changed)) << "cycle " << i;
        watch.Stop();
    }
    EXPECT_EQ(bus.LoadedLibraries(), 0);
    EXPECT_EQ(bus.OpenHandles(), 0);
}

// Start, a notification and Stop with each platform call failing in turn:
// no hang, nothing left, and a watch that says it started hears a change.
TEST_P(WatchPath, EveryFailingCallLeavesNothingBehind) {
    sim::Device& d = bus.AddDevice(Telephony());
    auto life = [&](bool* heard) {
        qm::hid::InterfaceWatch watch;
        ResetEvent(changed);
        bool started = watch.Start(changed);
        d.Unplug();
        d.Replug();
        *heard = Signalled(started ? 5000 : 0);
        watch.Stop();
        return started;
    };
    long before = bus.CallCount();
    bool heard = false;
    ASSERT_TRUE(life(&heard));
    ASSERT_TRUE(heard);
    long calls = bus.CallCount() - before;
    ASSERT_GT(calls, 5);
    for (long k = 1; k <= calls + 2; ++k) {
        bus.FailNthCall(k);
        life(&heard);
        bus.ClearFailures();
        ASSERT_TRUE(bus.ExpectClean()) << "failing call " << k << ": " << bus.Leaks();
    }
    ASSERT_TRUE(life(&heard)) << "works again once nothing fails";
    EXPECT_TRUE(heard);
}

INSTANTIATE_TEST_SUITE_P(Paths, WatchPath, ::testing::Values(Path::ConfigManager, Path::Window),
                         [](const ::testing::TestParamInfo<Path>& info) { return PathName(info.param); });

struct Refusal {
    const char* name;
    std::function<void(sim::Bus&)> arrange;
    bool started;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class WatchRefused : public Watch, public ::testing::WithParamInterface<Refusal> {};

// Without a way to be told, Start says so (the owner then rescans), and
// leaves nothing running or loaded; a failed way gives way to the other.
TEST_P(WatchRefused, StartSaysWhetherItWillHear) {
    GetParam().arrange(bus);
    sim::Device& d = bus.AddDevice(Telephony());
    qm::hid::InterfaceWatch watch;
    EXPECT_EQ(watch.Start(changed), GetParam().started);
    if (!GetParam().started) {
        EXPECT_EQ(bus.LiveThreads(), 0);
        EXPECT_EQ(bus.LoadedLibraries(), 0);
        EXPECT_EQ(bus.NotificationRegistrations(), 0);
    }
    d.Unplug();
    d.Replug();
    EXPECT_EQ(WaitForSingleObject(changed, GetParam().started ? 5000 : 50), GetParam().started ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    watch.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchRefused,
    ::testing::Values(
        Refusal{"NoNotifications", [](sim::Bus& b) { b.SetNotifications(false); }, false},
        // A platform that has the configuration manager's way and refuses
        // it: the owner rescans.
        Refusal{"ConfigManagerRegistrationFails", [](sim::Bus& b) { b.FailAlways("CM_Register_Notification"); },
                false},
        Refusal{"Cfgmgr32FailsToLoad", [](sim::Bus& b) { b.FailCall("LoadLibraryExA", 1, ERROR_ACCESS_DENIED); },
                false},
        // Without it (Windows 7): the window way.
        Refusal{"NoCfgmgr32", [](sim::Bus& b) { b.FailCall("LoadLibraryExA", 1, ERROR_MOD_NOT_FOUND); }, true},
        Refusal{"WindowRegistrationFails",
                [](sim::Bus& b) {
                    b.HideExport("CM_Register_Notification");
                    b.FailAlways("RegisterDeviceNotificationW");
                },
                false},
        Refusal{"NoWindowClass",
                [](sim::Bus& b) {
                    b.HideExport("CM_Register_Notification");
                    b.FailAlways("RegisterClassExW");
                },
                false},
        Refusal{"NoWindow",
                [](sim::Bus& b) {
                    b.HideExport("CM_Register_Notification");
                    b.FailAlways("CreateWindowExW");
                },
                false},
        Refusal{"NoThread",
                [](sim::Bus& b) {
                    b.HideExport("CM_Register_Notification");
                    b.FailAlways("BeginThreadEx");
                },
                false},
        Refusal{"NoUser32Function",
                [](sim::Bus& b) {
                    b.HideExport("CM_Register_Notification");
                    b.HideExport("RegisterDeviceNotificationW");
                },
                false}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(Watch, StartWithoutAnEventRefuses) {
    qm::hid::InterfaceWatch watch;
    EXPECT_FALSE(watch.Start(nullptr));
    EXPECT_EQ(bus.CallCount(), 0);
}

}  // namespace
