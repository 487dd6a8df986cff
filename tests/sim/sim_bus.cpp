// Skeleton: the API compiles and the bus passes everything through; the
// simulation follows.
#include "sim_bus.h"

#include <stdio.h>

#include "support/platform.h"

namespace sim {

struct DeviceState {
    DeviceConfig config;
};

struct BusState {
    qm::Platform previous;
    std::vector<std::unique_ptr<DeviceState>> states;
    std::vector<std::unique_ptr<Device>> devices;
};

namespace {
Bus* g_bus = nullptr;
}

std::string HidPath(unsigned short vendorId, unsigned short productId, int interfaceNumber, int instance) {
    char text[160];
    char mi[16] = "";
    if (interfaceNumber >= 0) snprintf(mi, sizeof(mi), "&mi_%02x", interfaceNumber);
    snprintf(text, sizeof(text), "\\\\?\\hid#vid_%04x&pid_%04x%s#7&2a3b4c5d&0&%04d#{4d1e55b2-f16f-11cf-88cb-001111000030}",
             vendorId, productId, mi, instance);
    return text;
}

const DeviceConfig& Device::Config() const { return m_state->config; }
void Device::PushInput(const Report&) {}
size_t Device::QueuedInput() const { return 0; }
bool Device::ReadPending() const { return false; }
bool Device::WaitForReadPending(DWORD) const { return false; }
void Device::Unplug() {}
void Device::Replug() {}
bool Device::Present() const { return true; }
std::vector<Report> Device::Writes() const { return {}; }
bool Device::WaitForWrites(size_t, DWORD) const { return false; }
void Device::ClearWrites() {}
void Device::HoldOutput(bool) {}
size_t Device::HeldOutput() const { return 0; }
std::vector<Report> Device::FeatureSends() const { return {}; }
void Device::SetFeatureReply(unsigned char, const Report&) {}
std::vector<unsigned char> Device::FeatureRequests() const { return {}; }
void Device::SetIndexedString(int, const wchar_t*) {}
int Device::OpenHandles() const { return 0; }
unsigned long Device::NumInputBuffers() const { return 0; }

Bus::Bus() : m_state(new BusState) {
    m_state->previous = qm::Api();
    g_bus = this;
}
Bus::~Bus() {
    qm::Api() = m_state->previous;
    g_bus = nullptr;
}
Bus* Bus::Current() { return g_bus; }
Device& Bus::AddDevice(const DeviceConfig& config) {
    m_state->states.emplace_back(new DeviceState{config});
    m_state->devices.emplace_back(new Device(m_state.get(), m_state->states.back().get()));
    return *m_state->devices.back();
}
void Bus::SetHidLoadable(bool) {}
void Bus::HideExport(const char*) {}
void Bus::FailCall(const char*, int, DWORD) {}
void Bus::FailAlways(const char*, DWORD) {}
void Bus::FailNthCall(long, DWORD) {}
void Bus::ClearFailures() {}
long Bus::FailuresInjected() const { return 0; }
long Bus::CallCount() const { return 0; }
long Bus::CallCount(const char*) const { return 0; }
int Bus::OpenHandles() const { return 0; }
int Bus::OpenDeviceHandles() const { return 0; }
int Bus::OpenEvents() const { return 0; }
int Bus::OpenThreadHandles() const { return 0; }
int Bus::LoadedLibraries() const { return 0; }
int Bus::LoadedHid() const { return 0; }
long Bus::HidLoads() const { return 0; }
int Bus::LiveThreads() const { return 0; }
int Bus::OpenDeviceInfoSets() const { return 0; }
int Bus::OpenPreparsedData() const { return 0; }
long Bus::CallsAfterUnload() const { return 0; }
bool Bus::WaitForLiveThreads(int, DWORD) const { return true; }
std::string Bus::Leaks() const { return ""; }
bool Bus::ExpectClean() const { return Leaks().empty(); }

}  // namespace sim
