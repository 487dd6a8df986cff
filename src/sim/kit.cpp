// The QMSim_ functions of qmhost_sim.dll (include/qmhost/sim.h): a simulated
// bus and a fake Core Audio under the library's platform table, and the
// devices' side of the conversation, in terms of buttons and indicators.
#include "qmhost/sim.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "sim/fake_core_audio.h"
#include "sim/sim_bus.h"
#include "sim/sim_hidp.h"
#include "sim/telephony_shapes.h"
#include "stacks/families.h"
#include "support/platform.h"

namespace {

struct Family {
    int family;
    unsigned short vendorId;
    unsigned short productId;
    const wchar_t* manufacturer;
    const wchar_t* product;
    unsigned short telephonyUsage;
    unsigned short telephonyReport;  // input and output length
    unsigned short vendorReport;
};

const Family kFamilies[] = {
    {QMSimJabra, QM::FamilyOf(QM::kFamilyJabra).vendorId, QM::FamilyOf(QM::kFamilyJabra).defaultProduct, L"Jabra",
     L"Jabra SPEAK 810", 0x0005, 3, 64},
    {QMSimLogitech, QM::FamilyOf(QM::kFamilyLogitech).vendorId, QM::FamilyOf(QM::kFamilyLogitech).defaultProduct,
     L"Logitech", L"Logi Group Speakerphone", 0x0005, 2, 64},
    // Revolabs reports come from both interfaces, two bytes each.
    {QMSimRevolabs, QM::FamilyOf(QM::kFamilyRevolabs).vendorId, QM::FamilyOf(QM::kFamilyRevolabs).defaultProduct,
     L"Revolabs", L"Revolabs FLX UC 500", 0x0001, 2, 2},
    // Laid out by their usages (telephony_shapes.h); the lengths follow.
    {QMSimTelephonyHeadset, 0x047F, 0xC056, L"Poly", L"Headset", 0x0005, 0, 64},
    {QMSimTelephonySpeakerphone, 0x1395, 0x0A01, L"EPOS", L"Speakerphone", 0x0001, 0, 64},
};

bool Described(int family) { return family == QMSimTelephonyHeadset || family == QMSimTelephonySpeakerphone; }

// The control a button presses on a telephony device, or 0.
unsigned short UsageOfButton(int button) {
    switch (button) {
    case QMSimFlash: return telephonytest::kFlash;
    case QMSimHoldButton: return telephonytest::kHoldButton;
    case QMSimRedial: return telephonytest::kRedial;
    default: return 0;
    }
}

const unsigned short kLogitechCombined = QM::kLogitechBitmaskProduct;
// How long a press waits for the library to be reading the device.
const DWORD kReadingWaitMs = 1000;
const int kMaxProductChars = 126;

struct Device {
    const Family* family = nullptr;
    bool combined = false;  // Logitech 0x084C: report 31 carries every indicator
    std::wstring product;
    std::wstring endpointName;
    sim::Device* interfaces[2] = {nullptr, nullptr};
    long endpoint = -1;  // index in the fake Core Audio
    std::string container;          // "{...}", the container id of both interfaces
    std::vector<long> endpoints;    // every endpoint of the device (the Revolabs one too)
    bool plugged = true;
    // Logitech: the flag byte last sent, as the stack keeps it; it starts
    // again from 0 when the library sends a ring (the stack does the same).
    unsigned char buttons = 0;
    size_t writesSeen = 0;
    // Revolabs: the device's own mute, toggled by its button and set to the
    // capture endpoint's whenever the library changes that.
    bool muted = false;
    bool endpointMuted = false;
    // Guarded by g_ioLock: failures waiting for the library's next call.
    bool failWrite = false;
    bool failRead = false;
    // Telephony: the device's usages, and the controls it holds down.
    sim::UsageDescription usages;
    bool hookUp = false;
    bool holdSwitch = false;  // the headset's latching Hold, where it was put
};

// A telephony device's field of that usage, or null.
const sim::UsageField* FieldOf(const Device& d, HIDP_REPORT_TYPE type, unsigned short page, unsigned short usage) {
    for (const sim::UsageField& f : d.usages.fields) {
        if (f.type == type && f.page == page && f.usage == usage) return &f;
    }
    return nullptr;
}

// An input report of the telephony device with the hook as it is and the
// one control given (0: none) held.
sim::Report ControlReport(const Device& d, unsigned short held) {
    const sim::UsageField* hook = FieldOf(d, HidP_Input, telephonytest::kTelephony, telephonytest::kHook);
    const sim::UsageField* control = held ? FieldOf(d, HidP_Input, telephonytest::kTelephony, held) : nullptr;
    sim::Report r(sim::ReportLength(d.usages, HidP_Input), 0);
    r[0] = hook->reportId;
    auto set = [&](const sim::UsageField* f) {
        if (f) r[1 + f->bitOffset / 8] |= static_cast<unsigned char>(1u << (f->bitOffset % 8));
    };
    // A control of a report of its own (the headset's Hold switch) goes
    // there alone, in the state it was put in.
    if (control && control->reportId != hook->reportId) {
        r[0] = control->reportId;
        if (d.holdSwitch) set(control);
        return r;
    }
    if (d.hookUp) set(hook);
    if (held) set(control);
    return r;
}

// Declaration order is the install order: the bus wraps the fake's COM.
struct Simulation {
    sim::FakeCoreAudio audio;
    sim::Bus bus;
    std::vector<std::unique_ptr<Device>> devices;
    qm::Platform below;  // the bus's table, under the kit's own I/O layer
};

// g_lock guards the simulation and its devices; g_ioLock the handle map and
// the failure flags, which the library's threads read. g_ioLock is taken
// after g_lock, never before, and neither is held while the library waits.
std::mutex g_lock;
Simulation* g_sim = nullptr;
std::string g_lastLeaks;

std::mutex g_ioLock;
struct OpenHandle {
    HANDLE handle;
    Device* device;
};
std::vector<OpenHandle> g_handles;

Device* DeviceOfHandle(HANDLE h) {
    for (const OpenHandle& open : g_handles) {
        if (open.handle == h) return open.device;
    }
    return nullptr;
}

const Family* FindFamily(int family) {
    for (const Family& f : kFamilies) {
        if (f.family == family) return &f;
    }
    return nullptr;
}

// Null for a bad number; call with g_lock held.
Device* At(int device) {
    if (!g_sim || device < 0 || static_cast<size_t>(device) >= g_sim->devices.size()) return nullptr;
    return g_sim->devices[device].get();
}

sim::Device* InterfaceAt(int device, int iface) {
    Device* d = At(device);
    if (!d || (iface != QMSimTelephony && iface != QMSimVendor)) return nullptr;
    return d->interfaces[iface];
}

std::string LeaksOf(const Simulation& s) {
    std::string text = s.bus.Leaks();
    if (!s.audio.Clean()) text += (text.empty() ? "" : "; ") + std::string("Core Audio: ") + s.audio.Report();
    return text;
}

// ---- the kit's layer over the bus: failures of one device's next I/O ----

HANDLE WINAPI KitCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                             DWORD flags, HANDLE templ) {
    HANDLE h = g_sim->below.CreateFileA(path, access, share, sa, disposition, flags, templ);
    if (h == INVALID_HANDLE_VALUE || !path) return h;
    DWORD error = GetLastError();
    {
        std::lock_guard<std::mutex> guard(g_ioLock);
        // The devices vector only grows under g_lock, while the library may
        // open: read it as it stands.
        for (const std::unique_ptr<Device>& d : g_sim->devices) {
            for (sim::Device* i : d->interfaces) {
                if (lstrcmpiA(i->Config().path.c_str(), path) == 0) {
                    try {
                        g_handles.push_back(OpenHandle{h, d.get()});
                    } catch (...) {
                    }
                }
            }
        }
    }
    SetLastError(error);
    return h;
}

BOOL WINAPI KitCloseHandle(HANDLE h) {
    {
        std::lock_guard<std::mutex> guard(g_ioLock);
        for (size_t i = 0; i < g_handles.size(); ++i) {
            if (g_handles[i].handle == h) {
                g_handles.erase(g_handles.begin() + i);
                break;
            }
        }
    }
    return g_sim->below.CloseHandle(h);
}

// True once, when a failure was set for this handle's device.
bool TakeFailure(HANDLE h, bool Device::*flag) {
    std::lock_guard<std::mutex> guard(g_ioLock);
    Device* d = DeviceOfHandle(h);
    if (!d || !(d->*flag)) return false;
    d->*flag = false;
    return true;
}

BOOL WINAPI KitReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED ov) {
    if (TakeFailure(h, &Device::failRead)) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    return g_sim->below.ReadFile(h, buffer, size, read, ov);
}

BOOL WINAPI KitWriteFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
    if (TakeFailure(h, &Device::failWrite)) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    return g_sim->below.WriteFile(h, buffer, size, written, ov);
}

// ---- what the device shows ----

// Where the device's layout keeps an LED usage: the bit of one output
// report. False when the device shows no such LED.
struct LedPlace {
    unsigned char report;
    int byte;
    unsigned char mask;
};

bool PlaceOf(const Device& d, unsigned short usage, LedPlace* place) {
    using namespace telephonytest;
    if (d.family->family == QMSimJabra) {
        // Report 02, byte 1: Off-Hook, Mute, Ring, Hold, Microphone.
        static const unsigned short kBits[5] = {kLedOffHook, kLedMute, kLedRing, 0x20, kLedMicrophone};
        for (int i = 0; i < 5; ++i) {
            if (kBits[i] == usage) return *place = {0x02, 1, static_cast<unsigned char>(1u << i)}, true;
        }
        return false;
    }
    if (d.family->family == QMSimLogitech) {
        if (d.combined) {
            static const unsigned short kBits[3] = {kLedMute, kLedOffHook, kLedRing};
            for (int i = 0; i < 3; ++i) {
                if (kBits[i] == usage) return *place = {0x31, 1, static_cast<unsigned char>(1u << i)}, true;
            }
            return false;
        }
        // One report per LED, named after its usage, byte 1 01 or 00.
        if (usage != kLedMute && usage != kLedOffHook && usage != kLedRing && usage != 0x20) return false;
        return *place = {static_cast<unsigned char>(usage), 1, 0xFF}, true;
    }
    if (Described(d.family->family)) {
        const sim::UsageField* f = FieldOf(d, HidP_Output, kLed, usage);
        if (!f) return false;
        *place = {f->reportId, 1 + f->bitOffset / 8, static_cast<unsigned char>(1u << (f->bitOffset % 8))};
        return true;
    }
    return false;
}

// The LED's state from the reports written: 1, 0, or -1 when no report set
// it yet or the device shows none.
int LedOf(const Device& d, unsigned short usage, const std::vector<sim::Report>& writes) {
    LedPlace place;
    if (!PlaceOf(d, usage, &place)) return -1;
    int value = -1;
    for (const sim::Report& r : writes) {
        if (!r.empty() && r[0] == place.report && r.size() > static_cast<size_t>(place.byte))
            value = (r[place.byte] & place.mask) ? 1 : 0;
    }
    return value;
}

// Call with g_lock held.
int IndicatorOf(const Device& d, int indicator) {
    if (d.family->family == QMSimRevolabs) {
        if (indicator != QMSimMuted || d.endpoint < 0) return -1;
        return g_sim->audio.Muted(static_cast<size_t>(d.endpoint)) ? 1 : 0;
    }
    static const unsigned short kLeds[4] = {telephonytest::kLedRing, telephonytest::kLedOffHook,
                                            telephonytest::kLedMute, telephonytest::kLedHold};  // by QMSimIndicator
    return LedOf(d, kLeds[indicator], d.interfaces[QMSimTelephony]->Writes());
}

// The input reports a press sends; call with g_lock held.
std::vector<sim::Report> PressReports(Device& d, int button) {
    std::vector<sim::Report> out;
    const bool ringing = d.family->family != QMSimRevolabs && IndicatorOf(d, QMSimRinging) == 1;
    if (button == QMSimHangUp && ringing) button = QMSimReject;
    // A held call on a device that clears Off-Hook for it: the hook went
    // down with the light.
    const bool offHookLit = d.family->family != QMSimRevolabs && IndicatorOf(d, QMSimOffHook) == 1;
    const bool held = d.family->family != QMSimRevolabs && IndicatorOf(d, QMSimHeld) == 1;
    const unsigned short usage = UsageOfButton(button);
    switch (d.family->family) {
    case QMSimTelephonyHeadset:
    case QMSimTelephonySpeakerphone:
        if (held) d.hookUp = offHookLit;
        if (usage) {
            if (!FieldOf(d, HidP_Input, telephonytest::kTelephony, usage)) break;
            if (offHookLit) d.hookUp = true;
            if (button == QMSimHoldButton) {
                d.holdSwitch = !d.holdSwitch;
                out.push_back(ControlReport(d, usage));
                break;
            }
            out.push_back(ControlReport(d, usage));
            out.push_back(ControlReport(d, 0));
            break;
        }
        switch (button) {
        case QMSimAnswer:
            d.hookUp = true;
            out.push_back(ControlReport(d, 0));
            break;
        case QMSimHangUp:
            if (!d.hookUp) {
                d.hookUp = true;
                out.push_back(ControlReport(d, 0));
            }
            d.hookUp = false;
            out.push_back(ControlReport(d, 0));
            break;
        case QMSimReject:
            if (!FieldOf(d, HidP_Input, telephonytest::kTelephony, telephonytest::kDrop)) break;
            out.push_back(ControlReport(d, telephonytest::kDrop));
            out.push_back(ControlReport(d, 0));
            break;
        default:
            out.push_back(ControlReport(d, telephonytest::kPhoneMute));
            out.push_back(ControlReport(d, 0));
            break;
        }
        break;
    case QMSimJabra: {
        if (button == QMSimFlash) {
            const unsigned char hook = offHookLit ? 0x01 : 0x00;
            out.push_back(sim::Report{0x02, static_cast<unsigned char>(hook | 0x08), 0x00});
            out.push_back(sim::Report{0x02, hook, 0x00});
            break;
        }
        if (usage) break;  // no Hold or Redial of its own
        static const unsigned char kValue[] = {0x01, 0x10, 0x00, 0x07};
        out.push_back(sim::Report{0x02, kValue[button], 0x00});
        break;
    }
    case QMSimLogitech: {
        if (d.combined && usage) break;  // no Flash, Hold or Redial
        if (d.combined) {
            static const unsigned char kFlags[] = {0x03, 0x82, 0x82, 0x10};
            out.push_back(sim::Report{0x08, kFlags[button]});
            break;
        }
        // The stack starts the flag byte afresh at each ring it sends.
        std::vector<sim::Report> writes = d.interfaces[QMSimTelephony]->Writes();
        for (size_t i = d.writesSeen; i < writes.size(); ++i) {
            if (writes[i].size() >= 2 && writes[i][0] == 0x18 && writes[i][1] == 0x01) d.buttons = 0;
        }
        d.writesSeen = writes.size();
        const unsigned char hook = d.buttons & 0x03;
        if (usage) {
            if (button == QMSimHoldButton) break;
            // The hook as the Off-Hook light shows it, so a press moves it not.
            const unsigned char up = offHookLit ? 0x01 : 0x00;
            out.push_back(sim::Report{0x08, static_cast<unsigned char>(up | (button == QMSimFlash ? 0x04 : 0x08))});
            out.push_back(sim::Report{0x08, up});
            d.buttons = up;
            break;
        }
        switch (button) {
        case QMSimAnswer: out.push_back(sim::Report{0x08, 0x01}); break;
        case QMSimReject: out.push_back(sim::Report{0x08, 0x02}); break;
        case QMSimHangUp:
            // Down is a change only from up: a call answered in the client
            // finds the hook as the ring left it.
            if (hook == 0) out.push_back(sim::Report{0x08, 0x01});
            out.push_back(sim::Report{0x08, 0x00});
            break;
        default: out.push_back(sim::Report{0x08, static_cast<unsigned char>(hook | 0x10)}); break;
        }
        d.buttons = out.back()[1];
        break;
    }
    default: {
        static const unsigned char kValue[] = {0x04, 0x01, 0x01};
        unsigned char value = kValue[button < QMSimMute ? button : 0];
        if (button == QMSimMute) {
            const bool endpoint = IndicatorOf(d, QMSimMuted) == 1;
            if (endpoint != d.endpointMuted) d.muted = d.endpointMuted = endpoint;
            d.muted = !d.muted;
            value = d.muted ? 0x02 : 0x00;
        }
        out.push_back(sim::Report{0x02, value});
        break;
    }
    }
    return out;
}

DWORD Now() { return GetTickCount(); }

template <typename F>
int Guarded(int failure, F body) {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

int SetPlugged(int device, bool plugged) {
    return Guarded(0, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        Device* d = At(device);
        if (!d || d->plugged == plugged) return 0;
        d->plugged = plugged;
        const DWORD state = plugged ? DEVICE_STATE_ACTIVE : DEVICE_STATE_UNPLUGGED;
        for (long e : d->endpoints) {
            g_sim->audio.Change(static_cast<size_t>(e), [state](sim::EndpointConfig& c) { c.state = state; });
        }
        for (sim::Device* i : d->interfaces) {
            if (plugged) i->Replug();
            else i->Unplug();
        }
        return 1;
    });
}

}  // namespace

extern "C" {

int QMSIM_CALL QMSim_GetVersion(void) { return QMSIM_VERSION; }

int QMSIM_CALL QMSim_Begin(void) {
    return Guarded(0, [] {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_sim) return 0;
        g_sim = new (std::nothrow) Simulation;
        if (!g_sim) return 0;
        g_lastLeaks.clear();
        g_handles.clear();
        qm::Platform& api = qm::Api();
        g_sim->below = api;
        api.CreateFileA = KitCreateFileA;
        api.CloseHandle = KitCloseHandle;
        api.ReadFile = KitReadFile;
        api.WriteFile = KitWriteFile;
        return 1;
    });
}

int QMSIM_CALL QMSim_End(void) {
    return Guarded(1, [] {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_sim) return -1;
        // A thread still running would use the bus after it went: such a
        // simulation is reported and kept.
        bool ended = g_sim->bus.WaitForLiveThreads(0, 5000);
        g_lastLeaks = LeaksOf(*g_sim);
        if (!ended) return 1;
        qm::Api() = g_sim->below;
        delete g_sim;
        g_sim = nullptr;
        return g_lastLeaks.empty() ? 0 : 1;
    });
}

int QMSIM_CALL QMSim_GetLeaks(char* buffer, int capacity) {
    return Guarded(-1, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        std::string text = g_sim ? LeaksOf(*g_sim) : g_lastLeaks;
        if (buffer && capacity > 0) {
            size_t n = text.size() < static_cast<size_t>(capacity - 1) ? text.size() : capacity - 1;
            memcpy(buffer, text.data(), n);
            buffer[n] = 0;
        }
        return static_cast<int>(text.size());
    });
}

int QMSIM_CALL QMSim_AttachDevice(int family, int vendorId, int productId, const char* product) {
    return Guarded(-1, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        const Family* f = FindFamily(family);
        if (!g_sim || !f || vendorId < 0 || vendorId > 0xFFFF || productId < 0 || productId > 0xFFFF) return -1;
        std::unique_ptr<Device> d(new Device);
        d->family = f;
        if (product) {
            int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, product, -1, nullptr, 0);
            if (n <= 0 || n - 1 > kMaxProductChars) return -1;
            d->product.resize(static_cast<size_t>(n));
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, product, -1, &d->product[0], n);
            d->product.resize(static_cast<size_t>(n - 1));
        } else {
            d->product = f->product;
        }
        unsigned short vendor = static_cast<unsigned short>(vendorId ? vendorId : f->vendorId);
        unsigned short pid = static_cast<unsigned short>(productId ? productId : f->productId);
        d->combined = f->family == QMSimLogitech && pid == kLogitechCombined;
        const int number = static_cast<int>(g_sim->devices.size());
        char container[40];
        snprintf(container, sizeof(container), "{51A1C0DE-0000-4000-8000-%012X}", static_cast<unsigned>(number + 1));
        d->container = container;

        sim::DeviceConfig telephony;
        telephony.path = sim::HidPath(vendor, pid, 3, number);
        telephony.vendorId = vendor;
        telephony.productId = pid;
        telephony.usagePage = 0x000B;
        telephony.usage = f->telephonyUsage;
        telephony.inputReportLength = telephony.outputReportLength = f->telephonyReport;
        telephony.manufacturer = f->manufacturer;
        telephony.product = d->product.c_str();
        telephony.containerId = d->container.c_str();  // the bus copies it

        if (Described(f->family)) {
            d->usages = f->family == QMSimTelephonyHeadset ? telephonytest::HoldingHeadset()
                                                           : telephonytest::UnnumberedSpeakerphone();
            telephony = sim::UsageDevice(telephony, d->usages);
        }
        // The Jabra device and Logitech's separate style declare their
        // family's reports, and Flash and Hold with them; the library reads
        // those from the descriptor.
        if (f->family == QMSimJabra) telephony = sim::UsageDevice(telephony, telephonytest::Speak810HoldTelephony());
        if (f->family == QMSimLogitech && !d->combined)
            telephony = sim::UsageDevice(telephony, telephonytest::LogitechSeparateTelephony());

        sim::DeviceConfig vendorInterface = telephony;
        vendorInterface.usages = nullptr;
        vendorInterface.path = sim::HidPath(vendor, pid, 4, number);
        vendorInterface.usagePage = 0xFF00;
        vendorInterface.usage = 0x0001;
        vendorInterface.inputReportLength = vendorInterface.outputReportLength = f->vendorReport;

        g_sim->devices.reserve(g_sim->devices.size() + 1);
        if (f->family == QMSimRevolabs) {
            sim::EndpointConfig config;
            config.name = L"Microphone (" + d->product + L")";
            d->endpoint = static_cast<long>(g_sim->audio.AddEndpoint(config, L"", d->container));
            d->endpoints.push_back(d->endpoint);
        }
        d->interfaces[QMSimTelephony] = &g_sim->bus.AddDevice(telephony);
        d->interfaces[QMSimVendor] = &g_sim->bus.AddDevice(vendorInterface);
        // The handle map looks the devices up while the library opens.
        std::lock_guard<std::mutex> io(g_ioLock);
        g_sim->devices.push_back(std::move(d));
        return number;
    });
}

int QMSIM_CALL QMSim_GetContainerId(int device, char* buffer, int capacity) {
    return Guarded(-1, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        Device* d = At(device);
        if (!d) return -1;
        const int length = static_cast<int>(d->container.size());
        if (buffer && capacity > 0) {
            const int n = length < capacity - 1 ? length : capacity - 1;
            memcpy(buffer, d->container.c_str(), static_cast<size_t>(n));
            buffer[n] = 0;
        }
        return length;
    });
}

namespace {

// UTF-8 to UTF-16, at most kMaxEndpointChars; false for a bad or long text.
const int kMaxEndpointChars = 255;
bool Wide(const char* text, std::wstring* out) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0 || n - 1 > kMaxEndpointChars) return false;
    out->resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &(*out)[0], n);
    out->resize(static_cast<size_t>(n - 1));
    return true;
}

}  // namespace

int QMSIM_CALL QMSim_AddAudioEndpoint(int device, int capture, const char* endpointId, const char* friendlyName) {
    return Guarded(-1, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        Device* d = At(device);
        std::wstring id, name;
        if (!d || !friendlyName || !Wide(friendlyName, &name) || (endpointId && !Wide(endpointId, &id))) return -1;
        if (!endpointId) {
            id = std::wstring(capture ? L"{0.0.1" : L"{0.0.0") + L".00000000}.{qmsim-" + std::to_wstring(device) +
                 L"-" + std::to_wstring(d->endpoints.size()) + L"}";
        }
        sim::EndpointConfig config;
        config.name = name;
        config.flow = capture ? eCapture : eRender;
        config.state = d->plugged ? DEVICE_STATE_ACTIVE : DEVICE_STATE_UNPLUGGED;
        d->endpoints.reserve(d->endpoints.size() + 1);
        const long index = static_cast<long>(g_sim->audio.AddEndpoint(config, id, d->container));
        d->endpoints.push_back(index);
        return static_cast<int>(index);
    });
}

int QMSIM_CALL QMSim_Press(int device, int button) {
    return Guarded(0, [&] {
        sim::Device* telephony;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            Device* d = At(device);
            if (!d || button < QMSimAnswer || button > QMSimRedial || !d->plugged) return 0;
            telephony = d->interfaces[QMSimTelephony];
        }
        // Not after the library's last write: a press right after a command
        // is taken for what it means. Only while the library reads the
        // device, as after a failed read it opens it again and a report sent
        // before that would be lost. Outside the lock: the device lives as
        // long as the simulation, which the same test ends after this.
        telephony->WaitForReadPending(kReadingWaitMs);
        std::lock_guard<std::mutex> guard(g_lock);
        Device* d = At(device);
        if (!d || !d->plugged) return 0;
        for (const sim::Report& r : PressReports(*d, button)) telephony->PushInput(r);
        return 1;
    });
}

int QMSIM_CALL QMSim_SendReport(int device, int iface, const unsigned char* report, int size) {
    return Guarded(0, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        sim::Device* i = InterfaceAt(device, iface);
        if (!i || !report || size <= 0 || !At(device)->plugged) return 0;
        i->PushInput(sim::Report(report, report + size));
        return 1;
    });
}

int QMSIM_CALL QMSim_GetIndicator(int device, int indicator) {
    return Guarded(-1, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        Device* d = At(device);
        if (!d || indicator < QMSimRinging || indicator > QMSimHeld) return -1;
        return IndicatorOf(*d, indicator);
    });
}

int QMSIM_CALL QMSim_WaitIndicator(int device, int indicator, int state, unsigned timeoutMs) {
    return Guarded(0, [&] {
        if (state != 0 && state != 1) return 0;
        for (DWORD start = Now();;) {
            sim::Device* telephony;
            size_t writes;
            {
                std::lock_guard<std::mutex> guard(g_lock);
                Device* d = At(device);
                if (!d || indicator < QMSimRinging || indicator > QMSimHeld) return 0;
                if (IndicatorOf(*d, indicator) == state) return 1;
                telephony = d->interfaces[QMSimTelephony];
                writes = telephony->Writes().size();
            }
            DWORD waited = Now() - start;
            if (waited >= timeoutMs) return 0;
            // A report wakes the wait; the capture endpoint is looked at
            // every few milliseconds.
            DWORD slice = timeoutMs - waited < 10 ? timeoutMs - waited : 10;
            telephony->WaitForWrites(writes + 1, slice);
        }
    });
}

int QMSIM_CALL QMSim_GetReportCount(int device, int iface) {
    return Guarded(-1, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        sim::Device* i = InterfaceAt(device, iface);
        return i ? static_cast<int>(i->Writes().size()) : -1;
    });
}

int QMSIM_CALL QMSim_WaitReports(int device, int iface, int n, unsigned timeoutMs) {
    return Guarded(0, [&] {
        sim::Device* i;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            i = InterfaceAt(device, iface);
            if (!i || n < 0) return 0;
        }
        return i->WaitForWrites(static_cast<size_t>(n), timeoutMs) ? 1 : 0;
    });
}

int QMSIM_CALL QMSim_GetReport(int device, int iface, int index, unsigned char* buffer, int capacity) {
    return Guarded(-1, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        sim::Device* i = InterfaceAt(device, iface);
        if (!i || index < 0) return -1;
        std::vector<sim::Report> writes = i->Writes();
        if (static_cast<size_t>(index) >= writes.size()) return -1;
        const sim::Report& report = writes[index];
        if (buffer && capacity > 0) {
            memcpy(buffer, report.data(), report.size() < static_cast<size_t>(capacity) ? report.size() : capacity);
        }
        return static_cast<int>(report.size());
    });
}

int QMSIM_CALL QMSim_Unplug(int device) { return SetPlugged(device, false); }

int QMSIM_CALL QMSim_Plug(int device) { return SetPlugged(device, true); }

int QMSIM_CALL QMSim_GetLed(int device, int usage) {
    return Guarded(-1, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        Device* d = At(device);
        if (!d || usage <= 0 || usage > 0xFFFF || d->family->family == QMSimRevolabs) return -1;
        return LedOf(*d, static_cast<unsigned short>(usage), d->interfaces[QMSimTelephony]->Writes());
    });
}

int QMSIM_CALL QMSim_Sleep(void) {
    return Guarded(0, [&] {
        sim::Bus* bus;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (!g_sim) return 0;
            bus = &g_sim->bus;
        }
        bus->Suspend();
        return 1;
    });
}

int QMSIM_CALL QMSim_Resume(int failingDevice) {
    return Guarded(0, [&] {
        sim::Bus* bus;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (!g_sim) return 0;
            bus = &g_sim->bus;
            if (failingDevice >= 0) {
                Device* d = At(failingDevice);
                if (!d) return 0;
                for (sim::Device* i : d->interfaces) {
                    if (i) i->FailIoAtResume();
                }
            }
        }
        bus->Resume();
        return 1;
    });
}

int QMSIM_CALL QMSim_FailNext(int device, int operation) {
    return Guarded(0, [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        Device* d = At(device);
        if (!d || (operation != QMSimWrite && operation != QMSimRead)) return 0;
        std::lock_guard<std::mutex> io(g_ioLock);
        (operation == QMSimWrite ? d->failWrite : d->failRead) = true;
        return 1;
    });
}

int QMSIM_CALL QMSim_WaitFailed(int device, unsigned timeoutMs) {
    return Guarded(0, [&] {
        for (DWORD start = Now();;) {
            {
                std::lock_guard<std::mutex> guard(g_lock);
                Device* d = At(device);
                if (!d) return 0;
                std::lock_guard<std::mutex> io(g_ioLock);
                if (!d->failWrite && !d->failRead) return 1;
            }
            if (Now() - start >= timeoutMs) return 0;
            Sleep(1);
        }
    });
}

int QMSIM_CALL QMSim_EnterApartment(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_sim) return 0;
    return SUCCEEDED(qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) ? 1 : 0;
}

int QMSIM_CALL QMSim_LeaveApartment(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_sim) return 0;
    qm::Api().CoUninitialize();
    return 1;
}

}  // extern "C"
