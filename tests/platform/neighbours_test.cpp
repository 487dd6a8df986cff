// Another vendor's device beside the family's, through the shipped
// qmhost.dll on the platform's own HID stack: present at Start and while the
// family's device comes and goes, it is never opened at all (the driver
// counts the opens of its interface that reach it), while the family's own
// interfaces are.
#include "platform/platform_fixture.h"

namespace {

using platform::Env;
using platform::RecordingClient;

struct Counts {
    unsigned long creates = 0, readWrite = 0, accessUnknown = 0;
};

Counts CreatesOf(const platform::DeviceConfig& config) {
    Counts c;
    EXPECT_TRUE(Env().control.Creates(config.instanceId, &c.creates, &c.readWrite, &c.accessUnknown))
        << "the driver knows the device";
    return c;
}

class Neighbour : public ::testing::Test {
protected:
    void TearDown() override {
        if (host) Env().dll.DestroyQMHost(host);
        std::string why;
        EXPECT_TRUE(Env().devices.Add(jabra, &why)) << why;  // present for the next test
    }

    platform::DeviceConfig jabra = platform::JabraTelephony();
    platform::DeviceConfig other = platform::StandardHeadset(0x1209, 0x4853);
    IQMHost* host = nullptr;
    RecordingClient client;
};

TEST_F(Neighbour, AnotherVendorsDeviceIsNeverOpened) {
    const Counts before = CreatesOf(other);
    const Counts familyBefore = CreatesOf(jabra);
    host = Env().dll.CreateQMHost(&client);
    ASSERT_NE(host, nullptr);
    const unsigned char on = 1;
    host->Control(HostItemDevice, &on);
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    const Counts familyStarted = CreatesOf(jabra);
    EXPECT_GT(familyStarted.creates, familyBefore.creates) << "the count sees the family's own opens";
    if (familyStarted.accessUnknown == familyBefore.accessUnknown) {
        EXPECT_EQ(familyStarted.readWrite, familyBefore.readWrite + 1) << "one open for I/O, the rest for queries";
    }

    for (int round = 0; round < 3; ++round) {
        std::string why;
        ASSERT_TRUE(platform::RemoveDevice(jabra.instanceId, &why)) << why;
        ASSERT_TRUE(client.WaitFor(RecordingClient::DeviceGone, round + 1)) << client.Describe();
        ASSERT_TRUE(Env().devices.Add(jabra, &why)) << why;
        ASSERT_TRUE(client.WaitFor(RecordingClient::DeviceBack, round + 1)) << client.Describe();
    }
    const Counts after = CreatesOf(other);
    EXPECT_EQ(after.creates, before.creates) << "another vendor's interface opened";
    EXPECT_EQ(after.readWrite, before.readWrite);
    printf("opens that reached the driver: family %lu (%lu for I/O, %lu with no access given), other vendor %lu\n",
           CreatesOf(jabra).creates, CreatesOf(jabra).readWrite, CreatesOf(jabra).accessUnknown,
           after.creates - before.creates);
}

// The count itself: an open for queries and one for I/O by hand, through
// the platform's own CreateFileA.
TEST_F(Neighbour, TheDriverCountsEachOpenWithItsAccess) {
    const std::string path = platform::InterfacePath(other.instanceId);
    ASSERT_FALSE(path.empty());
    const Counts before = CreatesOf(other);
    HANDLE query = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    ASSERT_NE(query, INVALID_HANDLE_VALUE);
    CloseHandle(query);
    HANDLE io = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(io, INVALID_HANDLE_VALUE);
    CloseHandle(io);
    const Counts after = CreatesOf(other);
    EXPECT_EQ(after.creates, before.creates + 2);
    if (after.accessUnknown == before.accessUnknown) {
        EXPECT_EQ(after.readWrite, before.readWrite + 1);
    } else {
        printf("this system's creates carry no access rights: opens counted, not their access\n");
    }
}

}  // namespace

QMHOST_PLATFORM_MAIN(platform::JabraTelephony(), platform::StandardHeadset(0x1209, 0x4853))
