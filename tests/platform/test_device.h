// Test devices on the platform's own HID stack: qmtesthid.sys devices added
// and removed through SetupAPI, and driven through the driver's control
// device (input reports in; output and feature reports written to the
// device out; replies to feature reads).
//
//   platform::DeviceConfig config = platform::JabraTelephony();
//   std::string why;
//   if (!platform::AddDevice(config, &why)) ...          // waits for its interface
//   platform::Control control;
//   control.Open(&why);
//   control.Inject(config.instanceId, {0x02, 0x01, 0x00}); // the device sends
//   control.WaitForRecords(config.instanceId, 2, 5000);    // the host wrote twice
//   platform::RemoveDevice(config.instanceId, &why);       // unplugged
//
// Each device is one top-level collection; its instance id (which names its
// interface path, "ROOT\VID_0B0E&PID_0422&MI_03&COL01\0000" gives
// "\\?\hid#vid_0b0e&pid_0422&mi_03&col01#0000#{...}") is also its key on the
// control device.
#ifndef QMHOST_TESTS_PLATFORM_TEST_DEVICE_H
#define QMHOST_TESTS_PLATFORM_TEST_DEVICE_H

#include <windows.h>

#include <string>
#include <vector>

#include "platform/descriptors.h"

namespace platform {

typedef std::vector<unsigned char> Report;

// The exit code of a test program that cannot run here (ctest SKIP_RETURN_CODE).
const int kSkipExitCode = 77;

struct DeviceConfig {
    std::wstring instanceId;
    unsigned short vendorId = 0;
    unsigned short productId = 0;
    unsigned short versionNumber = 0x0100;
    std::wstring manufacturer;  // empty: the device has no such string
    std::wstring product;
    std::wstring serial;
    Descriptor descriptor = {nullptr, 0};
    // DEVPKEY_Device_ContainerId set on the HID child device when it is
    // added, "{xxxxxxxx-...}"; empty: cleared (it outlives a removal).
    std::wstring containerId;
};

// The family devices (both collections of each, as Windows splits them) and
// the standard headset.
DeviceConfig JabraTelephony();
DeviceConfig JabraVendor();
DeviceConfig LogitechTelephony(unsigned short productId);  // 0x084C: bitmask style
DeviceConfig LogitechVendor(unsigned short productId);
DeviceConfig RevolabsTelephony();
DeviceConfig RevolabsVendor();
DeviceConfig StandardHeadset(unsigned short vendorId = 0x1209, unsigned short productId = 0x4853);
// The Jabra SPEAK 510 (0B0E:0420) from its own descriptor, one device per
// top-level collection: Consumer Control, the vendor's, Telephony Headset
// (report 03 both ways). And a SPEAK 810-like device (0B0E:2456) whose
// telephony collection declares the family's report 02 with LED Off-Hook,
// Mute and Ring in bits 0 to 2.
DeviceConfig Speak510Consumer();
DeviceConfig Speak510Vendor();
DeviceConfig Speak510Telephony();
DeviceConfig Speak810Telephony();
DeviceConfig Speak810Vendor();
// Devices that show a held call: the SPEAK 810 declaring Flash and the Hold
// LED in report 02 bit 3, and a Poly (047F) headset with Flash, Redial and
// the Hold LED.
DeviceConfig Speak810HoldTelephony();
DeviceConfig HoldingHeadset();
// A second device of a family, on an instance of its own and with its own
// product string and container: "Jabra SPEAK 510", "Desk Phone 2".
DeviceConfig SecondJabraTelephony();
DeviceConfig SecondHeadset();
// By name ("jabra-telephony", "logitech-bitmask-vendor", "headset", ...) for
// the installer; false for an unknown name.
bool ConfigByName(const std::string& name, DeviceConfig* config);
std::vector<std::string> ConfigNames();

// The folder of qmtesthid.inf and qmtesthid.sys (beside the running program).
std::wstring DriverFolder();

// Adds the device (a stale one of the same instance id goes first) and waits
// until its HID interface is listed; false with the reason.
bool AddDevice(const DeviceConfig& config, std::string* why);
// Removes it ("unplug") and waits until its interface has gone; true when it
// was not there.
bool RemoveDevice(const std::wstring& instanceId, std::string* why);
// The interface path of the device's collection as SetupAPI lists it, or "".
std::string InterfacePath(const std::wstring& instanceId);
// DEVPKEY_Device_ContainerId of the device's HID child, through its
// interface's SP_DEVINFO_DATA: set ("" clears it) and read back ("" when it
// has none).
bool SetContainerId(const std::wstring& instanceId, const std::wstring& containerId, std::string* why);
std::wstring ContainerIdOf(const std::wstring& instanceId);
// Whether SetupAPI knows the device at all (present or not).
bool DeviceKnown(const std::wstring& instanceId);

// What the driver recorded (QMT_RECORD_* of driver/control.h).
enum RecordKind {
    kOutput = 1,      // WriteFile
    kSetOutput = 2,   // HidD_SetOutputReport
    kSetFeature = 3,  // HidD_SetFeature
    kGetFeature = 4,  // a feature read asked for: the report id
};

// A report written to the device, as the driver saw it.
struct Record {
    int kind;  // RecordKind
    Report bytes;
    bool operator==(const Record& other) const { return kind == other.kind && bytes == other.bytes; }
};
std::string Describe(const std::vector<Record>& records);
std::string Hex(const Report& report);

class Control {
public:
    Control() = default;
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool Open(std::string* why);
    bool Inject(const std::wstring& key, const Report& report);
    bool SetFeatureReply(const std::wstring& key, const Report& reply);
    // The device's firmware rules (driver/control.h), in place of what it
    // had; none: plain again.
    struct Rule {
        unsigned char reportId, byteIndex, mask, value;
        DWORD delayMs;
        Report reply;
    };
    bool SetFirmware(const std::wstring& key, const std::vector<Rule>& rules);
    // Records since the last fetch, appended to what the object already
    // collected for the key; Take hands them out and forgets them.
    bool Collect(const std::wstring& key);
    std::vector<Record> Take(const std::wstring& key);
    // What Take would hand out, left in place.
    std::vector<Record> Peek(const std::wstring& key);
    // Collects until at least n records of the key are held; false on time-out.
    bool WaitForRecords(const std::wstring& key, size_t n, DWORD timeoutMs);
    // Reads held by the driver (hidclass keeps one outstanding while the
    // device runs); -1 when the device is unknown to the driver.
    int ReadsPending(const std::wstring& key);
    // The opens of the device's interface that reached the driver since it
    // was added (QMT_CREATES of driver/control.h); false when unknown.
    bool Creates(const std::wstring& key, unsigned long* creates, unsigned long* readWrite,
                 unsigned long* accessUnknown);

private:
    struct Held {
        std::wstring key;
        std::vector<Record> records;
    };
    Held& Slot(const std::wstring& key);
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    std::vector<Held> m_held;
};

// Waits until condition() holds, checking every 10 ms; false on time-out.
template <typename Condition>
bool WaitFor(Condition condition, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        if (condition()) return true;
        if (GetTickCount() - start > timeoutMs) return condition();
        Sleep(10);
    }
}

// A set of devices a test program adds at its start and removes at its end.
class DeviceSet {
public:
    DeviceSet() = default;
    ~DeviceSet() { RemoveAll(); }
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    bool Add(const DeviceConfig& config, std::string* why);
    bool Remove(const std::wstring& instanceId, std::string* why);
    void RemoveAll();

private:
    std::vector<std::wstring> m_added;
};

}  // namespace platform

#endif  // QMHOST_TESTS_PLATFORM_TEST_DEVICE_H
