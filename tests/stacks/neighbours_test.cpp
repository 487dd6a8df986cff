// A stack among the system's other HID devices: it opens no other vendor's
// interface, is not woken into an enumeration by their coming and going, lets
// the system remove its own device (closes on query-remove, opens again when
// that fails) and closes each of its interfaces on its own removal, whatever
// its sibling does. Each family, through the host as a client drives it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/fake_core_audio.h"
#include "sim/telephony_shapes.h"
#include "stacks/proof_support.h"

namespace {

using namespace proof;
using stacktest::kWaitMs;
using stacktest::WaitUntil;

enum Kind { Jabra, Logitech, Revolabs, Telephony };
const char* const kKindNames[] = {"Jabra", "Logitech", "Revolabs", "Telephony"};

const char* StackIdOf(Kind k) {
    static const char* const ids[] = {kStackIdJabra, kStackIdLogitech, kStackIdRevolabs, kStackIdTelephony};
    return ids[k];
}

// The family's telephony interface and, where it has one, its vendor
// interface.
std::vector<sim::DeviceConfig> FamilyDevice(Kind kind) {
    switch (kind) {
    case Jabra: return {JabraTelephony(), JabraVendor()};
    case Logitech: {
        sim::DeviceConfig vendor = {.path = sim::HidPath(kLogitechVid, kLogitechBitmaskPid, 3),
                                    .vendorId = kLogitechVid, .productId = kLogitechBitmaskPid,
                                    .usagePage = 0xFF00, .usage = 0x0001, .inputReportLength = 20,
                                    .outputReportLength = 20};
        return {LogitechTelephony(kLogitechBitmaskPid), vendor};
    }
    case Revolabs: return {RevolabsTelephony(), RevolabsVendor()};
    case Telephony:
        return {sim::UsageDevice(telephonytest::Interface(0x047F, 0xC056, 3), telephonytest::StandardHeadset())};
    }
    return {};
}

// Other vendors' interfaces: a keyboard, a mouse and a vendor-page interface.
std::vector<sim::DeviceConfig> OtherDevices() {
    return {
        {.path = sim::HidPath(0x045E, 0x07A5, 0), .vendorId = 0x045E, .productId = 0x07A5, .usagePage = 0x0001,
         .usage = 0x0006, .inputReportLength = 9, .outputReportLength = 2},
        {.path = sim::HidPath(0x045E, 0x07A5, 1), .vendorId = 0x045E, .productId = 0x07A5, .usagePage = 0x0001,
         .usage = 0x0002, .inputReportLength = 5},
        {.path = sim::HidPath(0x1234, 0x0001), .vendorId = 0x1234, .productId = 0x0001, .usagePage = 0xFF00,
         .usage = 0x0001, .inputReportLength = 64, .outputReportLength = 64},
    };
}

enum class Path { ConfigManager, Window };

struct Case {
    Kind kind;
    Path path;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(kKindNames[info.param.kind]) + (info.param.path == Path::Window ? "Window" : "");
}

class Client : public IQMHostCallback {
public:
    void OnCallAction(int, int) override {}
    void OnStatusChanged(int item, const unsigned char* value) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (item == HostItemDevice) m_device.push_back(*value);
    }
    std::vector<int> Device() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_device;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_device;
};

class Neighbours : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (GetParam().path == Path::Window) m_bus.HideExport("CM_Register_Notification");
        for (const sim::DeviceConfig& c : OtherDevices()) m_others.push_back(&m_bus.AddDevice(c));
        for (const sim::DeviceConfig& c : FamilyDevice(GetParam().kind)) m_family.push_back(&m_bus.AddDevice(c));
        m_host = CreateQMHost(&m_client);
        ASSERT_NE(m_host, nullptr);
        const unsigned char on = 1;
        m_host->Control(HostItemDevice, &on);
        ASSERT_TRUE(m_host->SelectStack(StackIdOf(GetParam().kind)));
        ASSERT_TRUE(Present());
        for (sim::Device* d : m_family) ASSERT_EQ(d->OpenHandles(), 1) << d->Config().path;
    }
    void TearDown() override {
        if (m_host) DestroyQMHost(m_host);
        EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
        EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
    }

    bool Present() {
        unsigned char b = 0xEE;
        return m_host->Query(HostItemDevice, &b) && b == 1;
    }
    sim::Device& Phone() { return *m_family[0]; }
    bool HasVendor() const { return m_family.size() > 1; }
    sim::Device& Vendor() { return *m_family[1]; }

    // No other vendor's interface was opened to read or write; one of a
    // vendor-filtered family was not opened at all.
    void ExpectOthersUntouched(const char* when) {
        for (sim::Device* d : m_others) {
            EXPECT_EQ(d->ReadWriteOpens(), 0) << when << ": " << d->Config().path;
            if (GetParam().kind != Telephony) {
                EXPECT_TRUE(d->Opens().empty()) << when << ": " << d->Config().path;
            }
        }
    }

    // Two reports that every family ignores, each waited for: the reader
    // has passed its wait twice since.
    void LetTheReaderPass() {
        sim::Device& read = GetParam().kind == Revolabs ? Vendor() : Phone();
        for (int i = 0; i < 2; ++i) stacktest::Deliver(read, {0x7F, 0x00, 0x00});
    }

    sim::FakeCoreAudio m_audio;
    sim::Bus m_bus;
    std::vector<sim::Device*> m_others;
    std::vector<sim::Device*> m_family;
    Client m_client;
    IQMHost* m_host = nullptr;
};

// Start opens the family's interfaces for reading and writing, once each,
// and nothing else; a rescan after the device comes back does the same.
TEST_P(Neighbours, StartAndRescanOpenOnlyTheFamilysInterfaces) {
    ExpectOthersUntouched("start");
    for (sim::Device* d : m_family) EXPECT_EQ(d->ReadWriteOpens(), 1) << d->Config().path;
    for (sim::Device* d : m_family) d->Unplug();
    ASSERT_TRUE(WaitUntil([&] { return !Present(); }));
    for (sim::Device* d : m_family) ASSERT_TRUE(WaitUntil([&] { return d->OpenHandles() == 0; }));
    for (sim::Device* d : m_family) d->Replug();
    ASSERT_TRUE(WaitUntil([&] { return Present(); }));
    // An enumeration's query open also makes one handle for a moment: the
    // wait is for the second open for I/O.
    for (sim::Device* d : m_family) {
        EXPECT_TRUE(WaitUntil([&] { return d->ReadWriteOpens() == 2 && d->OpenHandles() == 1; }));
    }
    ExpectOthersUntouched("rescan");
    for (sim::Device* d : m_family) EXPECT_EQ(d->ReadWriteOpens(), 2) << d->Config().path;
}

// Other vendors' devices coming and going, and a new one, wake no
// enumeration (a family of any vendor enumerates, and still opens none of
// them for reading or writing).
TEST_P(Neighbours, AStormOfOtherVendorsDevicesWakesNoEnumeration) {
    const long sets = m_bus.CallCount("SetupDiGetClassDevsA");
    const long opens = m_bus.CallCount("CreateFileA");
    for (int round = 0; round < 20; ++round) {
        for (sim::Device* d : m_others) d->Unplug();
        for (sim::Device* d : m_others) d->Replug();
    }
    m_others.push_back(&m_bus.AddDevice({.path = sim::HidPath(0x05AC, 0x0250, 0), .vendorId = 0x05AC,
                                         .productId = 0x0250, .usagePage = 0x0001, .usage = 0x0006}));
    LetTheReaderPass();
    if (GetParam().kind != Telephony) {
        EXPECT_EQ(m_bus.CallCount("SetupDiGetClassDevsA"), sets);
        EXPECT_EQ(m_bus.CallCount("CreateFileA"), opens);
    }
    ExpectOthersUntouched("storm");
    for (sim::Device* d : m_family) EXPECT_EQ(d->OpenHandles(), 1);
}

// The system asks to remove the device during a call: the stack closes its
// handles (the client hears the device go, the state stays); the removal
// fails after all: the handles open again and the device shows the state.
TEST_P(Neighbours, QueryRemoveClosesAndItsFailureOpensAgain) {
    SetCall(m_host, HostCallActive);
    SetMute(m_host, 1);

    for (sim::Device* d : m_family) EXPECT_TRUE(d->QueryRemove()) << "closed in time: " << d->Config().path;
    for (sim::Device* d : m_family) EXPECT_EQ(d->OpenHandles(), 0) << d->Config().path;
    // Nothing is written while closed.
    const size_t written = Phone().Writes().size();
    EXPECT_TRUE(WaitUntil([&] { return !Present(); }));
    EXPECT_TRUE(WaitUntil([&] { return m_client.Device() == std::vector<int>{0}; }));
    unsigned char muted = 0xEE;
    EXPECT_TRUE(m_host->Query(HostItemMute, &muted));
    EXPECT_EQ(muted, 1) << "the state stays";

    for (sim::Device* d : m_family) d->FailRemoval();
    for (sim::Device* d : m_family) EXPECT_TRUE(WaitUntil([&] { return d->OpenHandles() == 1; })) << "opened again";
    EXPECT_TRUE(WaitUntil([&] { return Present(); }));
    EXPECT_TRUE(WaitUntil([&] { return m_client.Device() == (std::vector<int>{0, 1}); }));
    if (GetParam().kind != Revolabs) {
        EXPECT_TRUE(Phone().WaitForWrites(written + 1, kWaitMs)) << "the state shown again";
    }
    ExpectOthersUntouched("query-remove");

    // And the next removal goes through: closed, then gone for good.
    for (sim::Device* d : m_family) EXPECT_TRUE(d->QueryRemove());
    for (sim::Device* d : m_family) d->CompleteRemoval();
    EXPECT_TRUE(WaitUntil([&] { return m_client.Device() == (std::vector<int>{0, 1, 0}); }));
    // The client hears of the telephony interface; its sibling's removal,
    // and the rescan that follows a removal, may still be under way.
    for (sim::Device* d : m_family)
        EXPECT_TRUE(WaitUntil([&] { return d->OpenHandles() == 0; })) << "closed: " << d->Config().path;
}

// The two interfaces of one device go a moment apart, in either order: each
// closes on its own removal, and the first one's rescan does not take the
// sibling again (it is still held, once).
TEST_P(Neighbours, StaggeredRemovalClosesEachInterface) {
    if (!HasVendor()) GTEST_SKIP() << "one interface";
    for (int order = 0; order < 2; ++order) {
        sim::Device& first = order ? Vendor() : Phone();
        sim::Device& second = order ? Phone() : Vendor();
        const int secondOpens = second.ReadWriteOpens();
        first.Unplug();
        ASSERT_TRUE(WaitUntil([&] { return first.OpenHandles() == 0; })) << "order " << order;
        // The rescan's enumeration may hold a query handle for a moment.
        EXPECT_TRUE(WaitUntil([&] { return second.OpenHandles() == 1; })) << "order " << order;
        EXPECT_EQ(second.ReadWriteOpens(), secondOpens) << "not opened again, order " << order;
        second.Unplug();
        EXPECT_TRUE(WaitUntil([&] { return second.OpenHandles() == 0; })) << "closed on its own, order " << order;
        EXPECT_FALSE(Present());
        const int opens[2] = {m_family[0]->ReadWriteOpens(), m_family[1]->ReadWriteOpens()};
        for (sim::Device* d : m_family) d->Replug();
        ASSERT_TRUE(WaitUntil([&] { return Present(); }));
        for (int i = 0; i < 2; ++i) {
            sim::Device* d = m_family[i];
            ASSERT_TRUE(WaitUntil([&] { return d->ReadWriteOpens() == opens[i] + 1 && d->OpenHandles() == 1; }));
        }
    }
}

// An interface that goes the moment after the rescan opened it, before the
// watch holds its path, still closes: its removal is not lost in between.
TEST_P(Neighbours, RemovalRightAfterTheOpenCloses) {
    if (!HasVendor()) GTEST_SKIP() << "one interface";
    Vendor().Unplug();
    ASSERT_TRUE(WaitUntil([&] { return Vendor().OpenHandles() == 0; }));
    const int opens = Vendor().ReadWriteOpens();
    Vendor().UnplugAfterNextOpen();
    Vendor().Replug();
    ASSERT_TRUE(WaitUntil([&] { return Vendor().ReadWriteOpens() == opens + 1; })) << "the rescan opens it";
    EXPECT_TRUE(WaitUntil([&] { return Vendor().OpenHandles() == 0; })) << "and closes it when it goes";
    EXPECT_TRUE(Present()) << "the telephony interface stays";
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (int k = Jabra; k <= Telephony; ++k) {
        for (Path p : {Path::ConfigManager, Path::Window}) cases.push_back({static_cast<Kind>(k), p});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Families, Neighbours, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
