// Concurrency under load: eight client threads commanding one host while its
// device floods reports and every callback calls back into the host; two
// host objects switching stacks hundreds of times on their own threads while
// the devices flood. No deadlock (a watchdog ends a run that stops making
// progress), no callback on a client thread or after DestroyQMHost, and
// every count back where it started.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sim/fake_core_audio.h"
#include "sim/telephony_shapes.h"
#include "stacks/proof_support.h"

namespace {

using namespace proof;
using stacktest::WaitUntil;

const int kClientThreads = 8;
const int kCommandsPerThread = 1500;
const int kSwitchesPerHost = 500;

// Reports that each family acts on, sent round and round.
enum Family { Jabra, Logitech, Revolabs, Standard };  // Standard: the telephony stack

struct FloodSet {
    const char* name;
    Family family;
    const char* stackId;
    std::vector<sim::Report> reports;
};

const FloodSet kJabraFlood{"Jabra", Jabra, kStackIdJabra,
                           {{0x02, 0x01, 0x00}, {0x02, 0x07, 0x00}, {0x02, 0x10, 0x00}, {0x02, 0x07, 0x00}}};
const FloodSet kLogitechFlood{"Logitech", Logitech, kStackIdLogitech,
                              {{0x08, 0x01}, {0x08, 0x11}, {0x08, 0x00}, {0x08, 0x10}, {0x08, 0x83}, {0x08, 0x13}}};
const FloodSet kRevolabsFlood{"Revolabs", Revolabs, kStackIdRevolabs,
                              {{0x02, 0x02}, {0x02, 0x04}, {0x02, 0x00}, {0x02, 0x01}}};
// A standard headset: the hook up and down, Phone Mute pressed and let go.
const FloodSet kTelephonyFlood{"Telephony", Standard, kStackIdTelephony,
                               {{0x01, 0x01}, {0x01, 0x03}, {0x01, 0x01}, {0x01, 0x00}, {0x01, 0x02}, {0x01, 0x00}}};

// Pushes its reports into its devices until stopped; a full input queue
// drops the oldest, as the driver does.
class Flood {
public:
    void Add(sim::Device* device, const FloodSet* set) { m_targets.push_back({device, set}); }
    void Begin() {
        m_thread = std::thread([this] {
            for (size_t i = 0; !m_stop; ++i) {
                for (const Target& t : m_targets) t.device->PushInput(t.set->reports[i % t.set->reports.size()]);
                ++pushed;
                if (i % 4 == 0) Sleep(1);
            }
        });
    }
    void End() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    ~Flood() { End(); }

    std::atomic<long> pushed{0};

private:
    struct Target {
        sim::Device* device;
        const FloodSet* set;
    };
    std::vector<Target> m_targets;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        m_jabra = &m_bus.AddDevice(JabraTelephony());
        m_jabraVendor = &m_bus.AddDevice(JabraVendor());
        m_logitech = &m_bus.AddDevice(LogitechTelephony(kLogitechBitmaskPid));
        m_revolabsVendor = &m_bus.AddDevice(RevolabsVendor());
        m_revolabs = &m_bus.AddDevice(RevolabsTelephony());
        m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
        m_telephony = &m_bus.AddDevice(
            sim::UsageDevice(telephonytest::Interface(0x047F, 0xC056, 3), telephonytest::StandardHeadset()));
        m_baseline = m_bus.OpenHandles();
    }

    // Waits for the workers, re-arming the watchdog while any of them moves.
    void Supervise(const std::vector<std::atomic<long>*>& progress, std::vector<std::thread>& workers,
                   const std::string& what) {
        std::atomic<int> finished{0};
        std::thread joiner([&] {
            for (std::thread& t : workers) t.join();
            finished = 1;
        });
        long last = -1;
        while (!finished) {
            long sum = 0;
            for (std::atomic<long>* p : progress) sum += *p;
            if (sum != last) m_watchdog.Arm(what + " at step " + std::to_string(sum));
            last = sum;
            Sleep(50);
        }
        joiner.join();
        m_watchdog.Disarm();
    }

    void ExpectBackToStart() {
        EXPECT_EQ(m_bus.OpenHandles(), m_baseline);
        EXPECT_EQ(m_bus.LiveThreads(), 0);
        EXPECT_EQ(m_bus.LoadedHid(), 0);
        EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
        EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
    }

    sim::FakeCoreAudio m_audio;  // under the bus, which passes COM through
    sim::Bus m_bus;
    sim::Device* m_jabra = nullptr;
    sim::Device* m_jabraVendor = nullptr;
    sim::Device* m_logitech = nullptr;
    sim::Device* m_revolabs = nullptr;
    sim::Device* m_revolabsVendor = nullptr;
    sim::Device* m_telephony = nullptr;
    int m_baseline = 0;
    Watchdog m_watchdog;
};

class ClientThreads : public Stress, public ::testing::WithParamInterface<const FloodSet*> {};

TEST_P(ClientThreads, CommandWhileTheDeviceFloodsAndCallbacksReenter) {
    const FloodSet& set = *GetParam();
    Client client;
    client.reenter = true;
    IQMHost* host = CreateQMHost(&client);
    ASSERT_NE(host, nullptr);
    client.host = host;
    ASSERT_TRUE(host->SelectStack(set.stackId));

    Flood flood;
    if (set.family == Jabra) flood.Add(m_jabra, &set);
    if (set.family == Logitech) flood.Add(m_logitech, &set);
    if (set.family == Standard) flood.Add(m_telephony, &set);
    if (set.family == Revolabs) {
        flood.Add(m_revolabs, &set);
        flood.Add(m_revolabsVendor, &set);
    }
    flood.Begin();

    std::vector<std::atomic<long>> progress(kClientThreads);
    std::vector<std::thread> workers;
    std::vector<DWORD> clientThreads(kClientThreads);
    std::atomic<int> badQueries{0};
    for (int t = 0; t < kClientThreads; ++t) {
        workers.emplace_back([&, t] {
            clientThreads[t] = GetCurrentThreadId();
            // Half the threads in an apartment, as a client's UI threads are.
            const bool com = t % 2 == 0 && SUCCEEDED(qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
            for (int i = 0; i < kCommandsPerThread; ++i) {
                SetCall(host, static_cast<unsigned char>((i + t) % 4));  // 3: not a call value
                SetMute(host, static_cast<unsigned char>((i * 7 + t) % 3));
                unsigned char muted = 0xEE;
                const bool answered = host->Query(HostItemMute, &muted);
                if (answered ? muted > 1 : muted != 0xEE) ++badQueries;
                if (!host->IsReady()) ++badQueries;
                ++progress[t];
            }
            if (com) qm::Api().CoUninitialize();
        });
    }
    std::vector<std::atomic<long>*> watched;
    for (auto& p : progress) watched.push_back(&p);
    watched.push_back(&flood.pushed);
    Supervise(watched, workers, std::string(set.name) + " client threads");

    // The client's calls wait on nothing, so they may all be done before a
    // report came in a state it acts in: an active, unmuted call now.
    SetCall(host, HostCallActive);
    SetMute(host, 0);
    EXPECT_TRUE(WaitUntil([&] { return client.total > 0; })) << "the flood reached the client";
    m_watchdog.Arm("DestroyQMHost under the flood");
    DestroyQMHost(host);
    client.destroyed = true;
    m_watchdog.Disarm();
    // The device keeps sending; nothing may reach the client any more.
    const long pushedAtDestroy = flood.pushed;
    EXPECT_TRUE(WaitUntil([&] { return flood.pushed > pushedAtDestroy + 20; }));
    flood.End();

    EXPECT_EQ(client.lateCallbacks, 0);
    EXPECT_EQ(client.badArguments, 0);
    EXPECT_EQ(badQueries, 0);
    for (DWORD callbackThread : client.Threads()) {
        for (DWORD clientThread : clientThreads) EXPECT_NE(callbackThread, clientThread) << "a callback on a client thread";
    }
    ExpectBackToStart();
}

INSTANTIATE_TEST_SUITE_P(Families, ClientThreads, ::testing::Values(&kJabraFlood, &kLogitechFlood, &kRevolabsFlood, &kTelephonyFlood),
                         [](const ::testing::TestParamInfo<const FloodSet*>& info) { return info.param->name; });

// The family's device comes and goes every few milliseconds while it floods,
// client threads command, and callbacks call back in: arrivals and removals
// meet reports, writes and the client's calls. The client asks for the
// device callbacks too.
TEST_P(ClientThreads, CommandWhileTheDeviceComesAndGoes) {
    const FloodSet& set = *GetParam();
    Client client;
    client.reenter = true;
    IQMHost* host = CreateQMHost(&client);
    ASSERT_NE(host, nullptr);
    client.host = host;
    const unsigned char on = 1;
    host->Control(HostItemDevice, &on);
    ASSERT_TRUE(host->SelectStack(set.stackId));

    std::vector<sim::Device*> devices;
    if (set.family == Jabra) devices = {m_jabra, m_jabraVendor};
    if (set.family == Logitech) devices = {m_logitech};
    if (set.family == Revolabs) devices = {m_revolabs, m_revolabsVendor};
    if (set.family == Standard) devices = {m_telephony};
    Flood flood;
    for (sim::Device* d : devices) flood.Add(d, &set);
    flood.Begin();

    const int kThreads = 4, kCommands = 6000;
    std::vector<std::atomic<long>> progress(kThreads + 1);
    std::vector<std::thread> workers;
    std::atomic<bool> stopPlugging{false};
    std::thread plugger([&] {
        for (int i = 0; !stopPlugging; ++i) {
            for (sim::Device* d : devices) {
                if (i % 2) d->Replug();
                else d->Unplug();
            }
            ++progress[kThreads];
            Sleep(3 + i % 7);
        }
        for (sim::Device* d : devices) d->Replug();
    });
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kCommands; ++i) {
                SetCall(host, static_cast<unsigned char>((i + t) % 3));
                SetMute(host, static_cast<unsigned char>((i * 7 + t) % 2));
                unsigned char value = 0xEE;
                host->Query(HostItemDevice, &value);
                if (value > 1) ++client.badArguments;
                ++progress[t];
            }
        });
    }
    std::vector<std::atomic<long>*> watched;
    for (auto& p : progress) watched.push_back(&p);
    Supervise(watched, workers, std::string(set.name) + " plugging");
    stopPlugging = true;
    plugger.join();
    m_watchdog.Arm("DestroyQMHost while plugging");
    DestroyQMHost(host);
    client.destroyed = true;
    m_watchdog.Disarm();
    flood.End();
    EXPECT_EQ(client.lateCallbacks, 0);
    EXPECT_EQ(client.badArguments, 0) << "a device callback is 0 or 1, as the mute's";
    EXPECT_GT(client.deviceChanges, 0) << "the comings and goings reached the client";
    ExpectBackToStart();
}

// Quiet devices: each stop ends a reader that waits. Flooding ones: stops
// meet readers inside callbacks that call back into the host.
class Switches : public Stress, public ::testing::WithParamInterface<bool> {};

TEST_P(Switches, TwoHostsSwitchStacksOnTheirOwnThreads) {
    const bool flooding = GetParam();
    Flood flood;
    flood.Add(m_jabra, &kJabraFlood);
    flood.Add(m_logitech, &kLogitechFlood);
    flood.Add(m_revolabs, &kRevolabsFlood);
    flood.Add(m_revolabsVendor, &kRevolabsFlood);
    flood.Add(m_telephony, &kTelephonyFlood);
    if (flooding) flood.Begin();

    const int kHosts = 2;
    Client clients[kHosts];
    std::vector<std::atomic<long>> progress(kHosts);
    std::atomic<int> failedSelects{0};
    std::vector<std::thread> workers;
    for (int h = 0; h < kHosts; ++h) {
        workers.emplace_back([&, h] {
            Client& client = clients[h];
            client.reenter = true;
            IQMHost* host = CreateQMHost(&client);
            if (!host) return;
            client.host = host;
            static const char* const kIds[] = {kStackIdJabra, kStackIdLogitech, kStackIdRevolabs, kStackIdTelephony};
            for (int i = 0; i < kSwitchesPerHost; ++i) {
                // The hosts walk the families in opposite orders, so they
                // share a device now and then and part again.
                if (!host->SelectStack(kIds[h == 0 ? i % 4 : 3 - i % 4])) ++failedSelects;
                unsigned char value = static_cast<unsigned char>(i & 1);
                host->Control(HostItemMute, &value);
                ++progress[h];
            }
            DestroyQMHost(host);
            client.destroyed = true;
        });
    }
    std::vector<std::atomic<long>*> watched;
    for (auto& p : progress) watched.push_back(&p);
    Supervise(watched, workers, "stack switches");

    if (flooding) {
        const long pushedAtEnd = flood.pushed;
        EXPECT_TRUE(WaitUntil([&] { return flood.pushed > pushedAtEnd + 20; }));
    }
    flood.End();

    EXPECT_EQ(failedSelects, 0);
    for (const Client& client : clients) {
        EXPECT_EQ(client.lateCallbacks, 0);
        EXPECT_EQ(client.badArguments, 0);
        if (flooding) {
            EXPECT_GT(client.total, 0) << "the flood reached the client between switches";
        }
    }
    for (int h = 0; h < kHosts; ++h) EXPECT_EQ(progress[h], kSwitchesPerHost);
    ExpectBackToStart();
}

INSTANTIATE_TEST_SUITE_P(Devices, Switches, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Flooding" : "Quiet";
                         });

}  // namespace
