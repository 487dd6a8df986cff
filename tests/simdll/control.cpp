// The qmsim_* control functions of the test DLL: a simulated bus and a fake
// Core Audio under the library's platform table, and the devices' side of
// the conversation for a client in another ABI.
#include "qmsim.h"

#include <windows.h>

#include <string.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "sim/fake_core_audio.h"
#include "sim/sim_bus.h"
#include "sim/sim_hidp.h"
#include "stacks/telephony_shapes.h"

namespace {

// One entry per interface, not per device: each add call appends the telephony interface and then
// its vendor interface, and the position in the vector is the index the client passes back. The
// device pointer refers to an object held by the bus, so an entry is of no use once the Simulation
// is deleted.
struct Interface {
    sim::Device* device;
    long endpoint;  // index in the fake Core Audio, or -1
};

// Declaration order is the install order: the bus wraps the fake's COM.
struct Simulation {
    sim::FakeCoreAudio audio;
    sim::Bus bus;
    std::vector<Interface> interfaces;
};

// Guards g_sim, g_lastLeaks and the interface list. qmsim_WaitWrites lets go of it before it
// blocks, so another thread can still push reports meanwhile.
std::mutex g_lock;
Simulation* g_sim = nullptr;
// Outlives the Simulation, so that qmsim_Leaks can still answer after qmsim_End has deleted it.
std::string g_lastLeaks;

// One row per family with fixed report lengths. vendorId is both the QMSimFamily value to search
// for and the vendor id given to the device, so it has to fit in 16 bits; the two usage-described
// families, 0x10000 and 0x10001, don't fit and have no row.
struct Family {
    int vendorId;
    const wchar_t* manufacturer;
    const wchar_t* product;
    unsigned short telephonyUsage;
    unsigned short telephonyReport;  // input and output length
    unsigned short vendorReport;
};

const Family kFamilies[] = {
    {QMSimJabra, L"Jabra", L"Jabra SPEAK 810", 0x0005, 3, 64},
    {QMSimLogitech, L"Logitech", L"Logi Group Speakerphone", 0x0005, 2, 64},
    // Revolabs reports come from both interfaces, two bytes each.
    {QMSimRevolabs, L"Revolabs", L"Revolabs FLX UC 500", 0x0001, 2, 2},
};

const Family* FindFamily(int vendorId) {
    for (const Family& f : kFamilies) {
        if (f.vendorId == vendorId) return &f;
    }
    return nullptr;
}

// Null for a bad index; call with g_lock held.
const Interface* At(int index) {
    // The result points into the vector, and adding a device may move its elements, so don't keep
    // it after g_lock is released.
    if (!g_sim || index < 0 || static_cast<size_t>(index) >= g_sim->interfaces.size()) return nullptr;
    return &g_sim->interfaces[index];
}

// An empty result means nothing is left open or misused, and qmsim_End bases its return value on
// that. When both parts have something to say they are joined, as in "2 events; Core Audio: ...".
std::string LeaksOf(const Simulation& s) {
    std::string text = s.bus.Leaks();
    if (!s.audio.Clean()) text += (text.empty() ? "" : "; ") + std::string("Core Audio: ") + s.audio.Report();
    return text;
}

}  // namespace

extern "C" {

int QMHOST_CALL qmsim_Begin(void) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_sim) return 0;
        // nothrow covers only the allocation of the Simulation itself; a member's constructor may
        // still throw, and then g_sim stays null and the handler returns 0. Exceptions stop here
        // because a client of another ABI could not catch them.
        g_sim = new (std::nothrow) Simulation;
        g_lastLeaks.clear();
        return g_sim ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int QMHOST_CALL qmsim_End(void) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_sim) return -1;
        // A thread still running would use the bus after it went: such a bus
        // is reported and kept.
        bool ended = g_sim->bus.WaitForLiveThreads(0, 5000);
        // Taken before the delete, as the text is read from the bus and the fake audio. If threads
        // are still running, g_sim stays set: qmsim_Begin keeps returning 0, and qmsim_End can be
        // called again.
        g_lastLeaks = LeaksOf(*g_sim);
        if (!ended) return 1;
        delete g_sim;
        g_sim = nullptr;
        return g_lastLeaks.empty() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

// A telephony interface described by usages, and a vendor interface beside it.
static int AddTelephonyDevice(int family, int productId) {
    // The caller holds g_lock and has checked g_sim; whatever is thrown here ends in its handler,
    // as -1.
    const bool headset = family == QMSimTelephonyHeadset;
    const unsigned short vendor = headset ? 0x047F : 0x1395;
    const unsigned short product = static_cast<unsigned short>(productId);
    // Two entries per device, so with four entries present the next device is instance 2. This
    // keeps the paths of two devices with the same product id apart.
    const int instance = static_cast<int>(g_sim->interfaces.size() / 2);
    // The report lengths come from the description: the speakerphone's Mute at output bit 8 needs
    // a second data byte, which with the report number makes 3.
    sim::DeviceConfig telephony = sim::UsageDevice(
        telephonytest::Interface(vendor, product, 3, instance),
        headset ? telephonytest::StandardHeadset() : telephonytest::UnnumberedSpeakerphone());
    telephony.manufacturer = headset ? L"Poly" : L"EPOS";
    telephony.product = headset ? L"Headset" : L"Speakerphone";
    sim::DeviceConfig vendorInterface = telephonytest::Interface(vendor, product, 4, instance);
    vendorInterface.usagePage = 0xFF00;
    vendorInterface.usage = 0x0001;
    vendorInterface.inputReportLength = vendorInterface.outputReportLength = 64;
    // Room is made first, so that neither push_back has to allocate once its device is on the bus.
    g_sim->interfaces.reserve(g_sim->interfaces.size() + 2);
    int index = static_cast<int>(g_sim->interfaces.size());
    g_sim->interfaces.push_back(Interface{&g_sim->bus.AddDevice(telephony), -1});
    g_sim->interfaces.push_back(Interface{&g_sim->bus.AddDevice(vendorInterface), -1});
    return index;
}

int QMHOST_CALL qmsim_AddDevice(int family, int productId) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        // These two must be caught before FindFamily, which has no row for them. Without a
        // simulation the call falls through to the -1 below.
        if (g_sim && (family == QMSimTelephonyHeadset || family == QMSimTelephonySpeakerphone))
            return AddTelephonyDevice(family, productId);
        const Family* f = FindFamily(family);
        if (!g_sim || !f) return -1;
        unsigned short vendor = static_cast<unsigned short>(f->vendorId);
        unsigned short product = static_cast<unsigned short>(productId);
        int instance = static_cast<int>(g_sim->interfaces.size() / 2);

        sim::DeviceConfig telephony;
        telephony.path = sim::HidPath(vendor, product, 3, instance);
        telephony.vendorId = vendor;
        telephony.productId = product;
        telephony.usagePage = 0x000B;
        telephony.usage = f->telephonyUsage;
        telephony.inputReportLength = telephony.outputReportLength = f->telephonyReport;
        telephony.manufacturer = f->manufacturer;
        telephony.product = f->product;

        // The copy carries over the ids and both names, so the two interfaces read as one device;
        // path, usage and report lengths are then replaced.
        sim::DeviceConfig vendorInterface = telephony;
        vendorInterface.path = sim::HidPath(vendor, product, 4, instance);
        vendorInterface.usagePage = 0xFF00;
        vendorInterface.usage = 0x0001;
        vendorInterface.inputReportLength = vendorInterface.outputReportLength = f->vendorReport;

        long endpoint = -1;
        // Both interfaces get the same endpoint, so qmsim_CaptureMuted answers alike for either
        // index. Other families keep -1.
        if (f->vendorId == QMSimRevolabs) {
            sim::EndpointConfig config;
            config.name = L"Microphone (Revolabs FLX UC 500)";
            endpoint = static_cast<long>(g_sim->audio.AddEndpoint(config));
        }
        g_sim->interfaces.reserve(g_sim->interfaces.size() + 2);
        int index = static_cast<int>(g_sim->interfaces.size());
        g_sim->interfaces.push_back(Interface{&g_sim->bus.AddDevice(telephony), endpoint});
        g_sim->interfaces.push_back(Interface{&g_sim->bus.AddDevice(vendorInterface), endpoint});
        return index;
    } catch (...) {
        return -1;
    }
}

int QMHOST_CALL qmsim_Push(int index, const unsigned char* bytes, int size) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        const Interface* i = At(index);
        // A null pointer or a size of zero or less is refused like a bad index, before the byte
        // range is formed.
        if (!i || !bytes || size <= 0) return 0;
        i->device->PushInput(sim::Report(bytes, bytes + size));
        return 1;
    } catch (...) {
        return 0;
    }
}

int QMHOST_CALL qmsim_WriteCount(int index) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        const Interface* i = At(index);
        return i ? static_cast<int>(i->device->Writes().size()) : -1;
    } catch (...) {
        return -1;
    }
}

int QMHOST_CALL qmsim_WaitWrites(int index, int n, unsigned timeoutMs) {
    // The device pointer is copied out, not the entry's address, because a device added during the
    // wait may move the entries.
    sim::Device* device = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        const Interface* i = At(index);
        if (!i || n < 0) return 0;
        device = i->device;
    }
    // Waited for outside the lock: the device lives as long as the bus, and
    // the bus goes only in qmsim_End, which the same client calls after this.
    try {
        return device->WaitForWrites(static_cast<size_t>(n), timeoutMs) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int QMHOST_CALL qmsim_GetWrite(int index, int i, unsigned char* buffer, int capacity) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        const Interface* it = At(index);
        if (!it || i < 0) return -1;
        // A local copy of the list, so the size check and the read below see the same reports even
        // if the library writes another meanwhile.
        std::vector<sim::Report> writes = it->device->Writes();
        if (static_cast<size_t>(i) >= writes.size()) return -1;
        const sim::Report& report = writes[i];
        if (buffer && capacity > 0) {
            // A 64-byte report with capacity 16 copies 16 bytes and still returns 64. With a null
            // buffer the call only asks for the length.
            memcpy(buffer, report.data(), report.size() < static_cast<size_t>(capacity) ? report.size() : capacity);
        }
        return static_cast<int>(report.size());
    } catch (...) {
        return -1;
    }
}

int QMHOST_CALL qmsim_EnterApartment(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_sim) return 0;
    // Called through the platform table, so it reaches the fake COM only while a simulation is
    // installed. It acts on the calling thread; SUCCEEDED also accepts S_FALSE, COM's answer for a
    // thread already initialized.
    return SUCCEEDED(qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) ? 1 : 0;
}

int QMHOST_CALL qmsim_LeaveApartment(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_sim) return 0;
    // CoUninitialize returns nothing, so the 1 below says only that a simulation was there. Call
    // it on the thread that entered.
    qm::Api().CoUninitialize();
    return 1;
}

int QMHOST_CALL qmsim_CaptureMuted(int index) {
    std::lock_guard<std::mutex> guard(g_lock);
    const Interface* i = At(index);
    // The sign has to be checked before the cast, since -1 as a size_t would be a huge index.
    if (!i || i->endpoint < 0) return -1;
    return g_sim->audio.Muted(static_cast<size_t>(i->endpoint)) ? 1 : 0;
}

int QMHOST_CALL qmsim_Leaks(char* buffer, int capacity) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        std::string text = g_sim ? LeaksOf(*g_sim) : g_lastLeaks;
        if (buffer && capacity > 0) {
            // One byte is kept for the terminator: capacity 8 takes up to 7 characters, capacity 1
            // just the NUL. The returned length leaves the NUL out, so a buffer for the whole text
            // needs one byte more.
            size_t n = text.size() < static_cast<size_t>(capacity - 1) ? text.size() : capacity - 1;
            memcpy(buffer, text.data(), n);
            buffer[n] = 0;
        }
        return static_cast<int>(text.size());
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
