#include "platform/test_device.h"

#include <setupapi.h>
#include <devpropdef.h>
#include <objbase.h>
#include <newdev.h>
#include <stdio.h>
#include <wctype.h>

#include <algorithm>

#include <winioctl.h>

#include "platform/driver/control.h"

namespace platform {

// Collect stores the driver's kind byte in a Record unconverted, so the two sets of numbers have
// to agree or records would compare and print as the wrong kind.
static_assert(kOutput == QMT_RECORD_OUTPUT && kSetOutput == QMT_RECORD_SET_OUTPUT &&
                  kSetFeature == QMT_RECORD_SET_FEATURE && kGetFeature == QMT_RECORD_GET_FEATURE,
              "the record kinds are the driver's");

namespace {

// The setup class is for creating and opening device nodes, the interface class below for listing
// what HID clients can open. A node can exist in the first sense without being listed in the
// second.
const GUID kHidClass = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
const GUID kHidInterface = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// AddDevice writes this id to the node and InstallDriver asks for a driver by it, so the two match
// only while both use this one constant.
const wchar_t kHardwareId[] = L"ROOT\\QMTESTHID";
// Generous: the first install of a fresh prefix takes about a quarter second.
const DWORD kAppearMs = 10000;
// Limits the wait both for a stale device before an add and for a device just removed.
const DWORD kLeaveMs = 10000;

// For messages only: anything outside ASCII becomes '?', so the result can't serve as an id or a
// path.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The error comes in as an argument so that callers read GetLastError before the text is built and
// before an InfoSet's destructor can change it. Text beyond 159 characters is cut.
std::string Failure(const char* what, DWORD error) {
    char text[160];
    snprintf(text, sizeof(text), "%s failed (error %lu)", what, error);
    return text;
}

// A null why means the caller doesn't want the reason. Callers write "return SetWhy(...), false",
// where the comma operator drops the void result and returns false.
void SetWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
}

// "ROOT\VID_0B0E&PID_0422&MI_03&COL01\0000" -> "#vid_0b0e&pid_0422&mi_03&col01#0000#"
std::string PathPart(const std::wstring& instanceId) {
    // Only the text up to the first backslash goes, so the enumerator's name plays no part in the
    // match. The '#' at both ends makes the instance match as a whole: "#0000#" is not found in a
    // path with "#00001#".
    std::wstring rest = instanceId;
    size_t slash = rest.find(L'\\');
    if (slash != std::wstring::npos) rest = rest.substr(slash + 1);
    std::string part = "#";
    for (wchar_t c : rest) part += c == L'\\' ? '#' : static_cast<char>(towlower(c));
    return part + "#";
}

// Interface paths come in mixed case while PathPart is lower case, so paths are lowered before the
// search. The cast keeps bytes above 0x7F from reaching tolower as negative values, which is
// undefined.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Owns a SetupAPI device list and destroys it at the end of the scope. An SP_DEVINFO_DATA filled
// from a list is usable only with that list, so the InfoSet has to outlive each use of the
// element.
class InfoSet {
public:
    explicit InfoSet(HDEVINFO set) : m_set(set) {}
    ~InfoSet() {
        if (Valid()) SetupDiDestroyDeviceInfoList(m_set);
    }
    // A copy would destroy the same list twice.
    InfoSet(const InfoSet&) = delete;
    InfoSet& operator=(const InfoSet&) = delete;
    bool Valid() const { return m_set != INVALID_HANDLE_VALUE; }
    HDEVINFO Get() const { return m_set; }

private:
    HDEVINFO m_set;
};

// DIF_REMOVE on the device if SetupAPI knows it; true when it is gone.
bool RemoveKnown(const std::wstring& instanceId, std::string* why) {
    // The list starts empty and the device is opened into it by id.
    InfoSet set(SetupDiCreateDeviceInfoList(&kHidClass, nullptr));
    if (!set.Valid()) return SetWhy(why, Failure("SetupDiCreateDeviceInfoList", GetLastError())), false;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof(info);
    // A device that can't be opened counts as already gone, so AddDevice can call this without
    // knowing whether an earlier run left one behind.
    if (!SetupDiOpenDeviceInfoW(set.Get(), instanceId.c_str(), nullptr, 0, &info)) return true;
    // The interface may stay listed for a moment after this succeeds, which is why AddDevice and
    // RemoveDevice then poll InterfacePath.
    if (!SetupDiCallClassInstaller(DIF_REMOVE, set.Get(), &info))
        return SetWhy(why, Failure("DIF_REMOVE", GetLastError())), false;
    return true;
}

// An empty string writes no value at all and still counts as success; the Logitech configs, which
// set no serial, get no SerialNumber value this way. The size is in bytes and includes the
// terminating NUL: "Jabra" takes (5 + 1) * 2 = 12.
bool WriteString(HKEY key, const wchar_t* name, const std::wstring& value) {
    if (value.empty()) return true;
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool WriteWord(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
           ERROR_SUCCESS;
}

// The settings the driver reads when the device is added.
bool WriteSettings(HDEVINFO set, SP_DEVINFO_DATA* info, const DeviceConfig& config, std::string* why) {
    HKEY key = SetupDiCreateDevRegKeyW(set, info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    if (key == INVALID_HANDLE_VALUE) return SetWhy(why, Failure("SetupDiCreateDevRegKeyW", GetLastError())), false;
    // "Key" holds the instance id, the string that tests later pass to Control to name this
    // device. The chain stops at the first failed write, and the caller then removes the
    // half-configured node.
    bool ok = WriteString(key, L"Key", config.instanceId) && WriteWord(key, L"VendorId", config.vendorId) &&
              WriteWord(key, L"ProductId", config.productId) && WriteWord(key, L"VersionNumber", config.versionNumber) &&
              WriteString(key, L"Manufacturer", config.manufacturer) && WriteString(key, L"Product", config.product) &&
              WriteString(key, L"SerialNumber", config.serial) &&
              RegSetValueExW(key, L"ReportDescriptor", 0, REG_BINARY, config.descriptor.bytes,
                             static_cast<DWORD>(config.descriptor.size)) == ERROR_SUCCESS;
    // Closed before the result is looked at, so a failed write doesn't leak the key.
    RegCloseKey(key);
    if (!ok) SetWhy(why, "writing the device's settings failed");
    return ok;
}

typedef BOOL(WINAPI* UpdateDriverFn)(HWND, LPCWSTR, LPCWSTR, DWORD, PBOOL);

// Applies to the nodes that carry kHardwareId, so the device must already be registered with its
// settings written. The file is checked first to give a clearer message than the installer's error
// code would.
bool InstallDriver(std::string* why) {
    std::wstring inf = DriverFolder() + L"\\qmtesthid.inf";
    if (GetFileAttributesW(inf.c_str()) == INVALID_FILE_ATTRIBUTES)
        return SetWhy(why, "no qmtesthid.inf beside the test program (" + Narrow(inf) + ")"), false;
    // newdev.dll is bound here so that a system without it skips, not fails to load.
    HMODULE newdev = LoadLibraryW(L"newdev.dll");
    if (!newdev) return SetWhy(why, Failure("loading newdev.dll", GetLastError())), false;
    // Passing through void* avoids the compiler's warning about casting between unlike function
    // types.
    UpdateDriverFn update = reinterpret_cast<UpdateDriverFn>(
        reinterpret_cast<void*>(GetProcAddress(newdev, "UpdateDriverForPlugAndPlayDevicesW")));
    BOOL reboot = FALSE;
    // A missing export leaves update null and ok false without a call. INSTALLFLAG_FORCE installs
    // this driver even where a better match is present, so a rebuilt one replaces its predecessor.
    // With a place to report a needed restart, the call doesn't prompt the user for one.
    bool ok = update && update(nullptr, kHardwareId, inf.c_str(), INSTALLFLAG_FORCE, &reboot);
    // Read before FreeLibrary, which may overwrite it.
    DWORD error = GetLastError();
    FreeLibrary(newdev);
    if (!ok) SetWhy(why, Failure("UpdateDriverForPlugAndPlayDevicesW", error));
    return ok;
}

}  // namespace

// ---- the catalogue ----

DeviceConfig JabraTelephony() {
    DeviceConfig s;
    s.instanceId = L"ROOT\\VID_0B0E&PID_0422&MI_03&COL01\\0000";
    s.vendorId = 0x0B0E;
    s.productId = 0x0422;
    s.manufacturer = L"Jabra";
    s.product = L"Jabra SPEAK 810";
    s.serial = L"JS810-0001";
    s.descriptor = MakeDescriptor(kJabraTelephony);
    return s;
}

// Starts from the telephony config so that both share vendor, product, name and serial, and differ
// only in collection number and descriptor. They then look like two top-level collections of one
// USB interface, as Windows lists them.
DeviceConfig JabraVendor() {
    DeviceConfig s = JabraTelephony();
    s.instanceId = L"ROOT\\VID_0B0E&PID_0422&MI_03&COL02\\0000";
    s.descriptor = MakeDescriptor(kJabraVendor);
    return s;
}

// The product id picks both name and descriptor: 0x084C gets the bitmask layout, any other value
// the separate one. It is also part of the instance id: 0x0867 gives
// "ROOT\VID_046D&PID_0867&MI_02&COL01\0000".
DeviceConfig LogitechTelephony(unsigned short productId) {
    DeviceConfig s;
    wchar_t id[96];
    swprintf(id, 96, L"ROOT\\VID_046D&PID_%04X&MI_02&COL01\\0000", productId);
    s.instanceId = id;
    s.vendorId = 0x046D;
    s.productId = productId;
    s.manufacturer = L"Logitech";
    s.product = productId == 0x084C ? L"ConferenceCam CC3000e Speakerphone" : L"Logi Group Speakerphone";
    s.descriptor = productId == 0x084C ? MakeDescriptor(kLogitechBitmaskTelephony)
                                       : MakeDescriptor(kLogitechSeparateTelephony);
    return s;
}

// The id is formatted again because it contains the product id. Both Logitech products share one
// vendor descriptor.
DeviceConfig LogitechVendor(unsigned short productId) {
    DeviceConfig s = LogitechTelephony(productId);
    wchar_t id[96];
    swprintf(id, 96, L"ROOT\\VID_046D&PID_%04X&MI_02&COL02\\0000", productId);
    s.instanceId = id;
    s.descriptor = MakeDescriptor(kLogitechVendor);
    return s;
}

DeviceConfig RevolabsTelephony() {
    DeviceConfig s;
    s.instanceId = L"ROOT\\VID_2ABF&PID_0505&MI_03&COL01\\0000";
    s.vendorId = 0x2ABF;
    s.productId = 0x0505;
    s.manufacturer = L"Revolabs";
    s.product = L"Revolabs FLX UC 500";
    s.serial = L"FLX500-7";
    s.descriptor = MakeDescriptor(kRevolabsTelephony);
    return s;
}

DeviceConfig RevolabsVendor() {
    DeviceConfig s = RevolabsTelephony();
    s.instanceId = L"ROOT\\VID_2ABF&PID_0505&MI_03&COL02\\0000";
    s.descriptor = MakeDescriptor(kRevolabsVendor);
    return s;
}

// Vendor and product are part of the instance id, so headsets with different numbers can be
// present side by side. With the same numbers, adding the second would replace the first.
DeviceConfig StandardHeadset(unsigned short vendorId, unsigned short productId) {
    DeviceConfig s;
    wchar_t id[96];
    swprintf(id, 96, L"ROOT\\VID_%04X&PID_%04X&MI_00\\0000", vendorId, productId);
    s.instanceId = id;
    s.vendorId = vendorId;
    s.productId = productId;
    s.manufacturer = L"qmhost tests";
    s.product = L"Standard Telephony Headset";
    s.descriptor = MakeDescriptor(kStandardHeadset);
    return s;
}

// Same vendor and product as the first one; only the instance number at the end, 0001 for 0000,
// keeps the two apart, in SetupAPI as well as in PathPart's search.
DeviceConfig SecondJabraTelephony() {
    DeviceConfig s = JabraTelephony();
    s.instanceId = L"ROOT\\VID_0B0E&PID_0422&MI_03&COL01\\0001";
    s.product = L"Jabra SPEAK 510";
    s.serial = L"JS510-0002";
    return s;
}

// The other vendor and product numbers change the instance id, so this one can be present together
// with the default headset.
DeviceConfig SecondHeadset() {
    DeviceConfig s = StandardHeadset(0x1209, 0x4854);
    s.product = L"Desk Phone 2";
    return s;
}

namespace {
// Common part of the three collections of one device. They share the serial and differ in the COL
// part of the id and in the descriptor.
DeviceConfig Speak510(const wchar_t* collection, Descriptor descriptor) {
    DeviceConfig s;
    s.instanceId = std::wstring(L"ROOT\\VID_0B0E&PID_0420&MI_03&") + collection + L"\\0000";
    s.vendorId = 0x0B0E;
    s.productId = 0x0420;
    s.manufacturer = L"Jabra";
    s.product = L"Jabra SPEAK 510 USB";
    s.serial = L"745C4B5A1F2E";
    s.descriptor = descriptor;
    return s;
}
}  // namespace

DeviceConfig Speak510Consumer() { return Speak510(L"COL01", MakeDescriptor(kSpeak510Consumer)); }
DeviceConfig Speak510Vendor() { return Speak510(L"COL02", MakeDescriptor(kSpeak510Vendor)); }
DeviceConfig Speak510Telephony() { return Speak510(L"COL03", MakeDescriptor(kSpeak510Telephony)); }

// Keeps the manufacturer and product name of JabraTelephony. The product id has to change in two
// places, the field and the instance id.
DeviceConfig Speak810Telephony() {
    DeviceConfig s = JabraTelephony();
    s.instanceId = L"ROOT\\VID_0B0E&PID_2456&MI_03&COL01\\0000";
    s.productId = 0x2456;
    s.serial = L"JS810-0002";
    s.descriptor = MakeDescriptor(kSpeak810Telephony);
    return s;
}

DeviceConfig Speak810Vendor() {
    DeviceConfig s = Speak810Telephony();
    s.instanceId = L"ROOT\\VID_0B0E&PID_2456&MI_03&COL02\\0000";
    s.descriptor = MakeDescriptor(kJabraVendor);
    return s;
}

DeviceConfig Speak810HoldTelephony() {
    DeviceConfig s = Speak810Telephony();
    s.descriptor = MakeDescriptor(kSpeak810HoldTelephony);
    return s;
}

DeviceConfig HoldingHeadset() {
    DeviceConfig s = StandardHeadset(0x047F, 0xC057);
    s.manufacturer = L"Poly";
    s.product = L"Holding Headset";
    s.descriptor = MakeDescriptor(kHoldingHeadset);
    return s;
}

namespace {
struct Named {
    const char* name;
    DeviceConfig (*make)();
};
const Named kNamed[] = {
    {"jabra-telephony", JabraTelephony},
    {"jabra-vendor", JabraVendor},
    {"logitech-bitmask-telephony", [] { return LogitechTelephony(0x084C); }},
    {"logitech-bitmask-vendor", [] { return LogitechVendor(0x084C); }},
    {"logitech-separate-telephony", [] { return LogitechTelephony(0x0867); }},
    {"logitech-separate-vendor", [] { return LogitechVendor(0x0867); }},
    {"revolabs-telephony", RevolabsTelephony},
    {"revolabs-vendor", RevolabsVendor},
    {"headset", [] { return StandardHeadset(); }},
    {"jabra-speak510-consumer", Speak510Consumer},
    {"jabra-speak510-vendor", Speak510Vendor},
    {"jabra-speak510-telephony", Speak510Telephony},
    {"jabra-speak810-telephony", Speak810Telephony},
    {"jabra-speak810-vendor", Speak810Vendor},
    {"jabra-telephony-2", SecondJabraTelephony},
    {"headset-2", SecondHeadset},
    {"jabra-speak810-hold-telephony", Speak810HoldTelephony},
    {"holding-headset", HoldingHeadset},
};
}  // namespace

// The match is exact, case included. On false, config is left as it was.
bool ConfigByName(const std::string& name, DeviceConfig* config) {
    for (const Named& n : kNamed) {
        if (name == n.name) {
            *config = n.make();
            return true;
        }
    }
    return false;
}

std::vector<std::string> ConfigNames() {
    std::vector<std::string> names;
    for (const Named& n : kNamed) names.push_back(n.name);
    return names;
}

// ---- adding and removing ----

std::wstring DriverFolder() {
    // A null module means the running program, so the driver files are looked for beside the test
    // executable and not in the current directory. Without a separator in the path the result is
    // ".".
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    size_t slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : folder.substr(0, slash);
}

// Returns the path in its original case, or an empty string when no present interface matches. The
// wait loops use that emptiness as their test for a device having arrived or left. The list is a
// snapshot, so each call takes a new one.
std::string InterfacePath(const std::wstring& instanceId) {
    std::string part = PathPart(instanceId);
    InfoSet set(SetupDiGetClassDevsW(&kHidInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.Valid()) return "";
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &kHidInterface, index, &data)) break;
        char buffer[1024];
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        // The size of the fixed structure, not of the buffer; SetupAPI rejects other values. The
        // buffer's own size goes in the call below.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        // An interface whose details can't be read is passed over, so it doesn't end the search
        // for the others.
        if (!SetupDiGetDeviceInterfaceDetailA(set.Get(), &data, detail, sizeof(buffer), nullptr, nullptr)) continue;
        std::string path = detail->DevicePath;
        if (Lower(path).find(part) != std::string::npos) return path;
    }
    return "";
}

// In setupapi.dll since Vista; the headers here leave it out.
extern "C" DECLSPEC_IMPORT BOOL WINAPI SetupDiSetDevicePropertyW(HDEVINFO, PSP_DEVINFO_DATA, const DEVPROPKEY*,
                                                                 DEVPROPTYPE, const BYTE*, DWORD, DWORD);

namespace {

const DEVPROPKEY kContainerIdKey = {{0x8C7ED206, 0x3F8A, 0x4827, {0xB3, 0xAB, 0xAE, 0x9E, 0x1F, 0xAE, 0xFC, 0x6C}}, 2};

// The interface's element in a set of present HID interfaces, by a walk of
// the set (SetupDiOpenDeviceInterface is a stub under Wine).
bool InterfaceElement(HDEVINFO set, const std::wstring& instanceId, SP_DEVINFO_DATA* element, std::string* why) {
    // Same walk as in InterfacePath, but it hands back the device element. That element belongs to
    // the caller's set, so the set can't be created and destroyed in here.
    const std::string part = PathPart(instanceId);
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kHidInterface, index, &data)) break;
        char buffer[1024];
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        // Set on every turn, since SetupAPI checks it before filling the element.
        element->cbSize = sizeof(*element);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(buffer), nullptr, element)) continue;
        if (Lower(detail->DevicePath).find(part) != std::string::npos) return true;
    }
    return SetWhy(why, Narrow(instanceId) + " has no interface"), false;
}

}  // namespace

// An empty containerId clears the property, any other text must be a GUID. The device's interface
// has to be present, so AddDevice calls this only after the wait for it.
bool SetContainerId(const std::wstring& instanceId, const std::wstring& containerId, std::string* why) {
    InfoSet set(SetupDiGetClassDevsW(&kHidInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.Valid()) return SetWhy(why, Failure("SetupDiGetClassDevsW", GetLastError())), false;
    SP_DEVINFO_DATA element;
    if (!InterfaceElement(set.Get(), instanceId, &element, why)) return false;
    GUID id = {};
    if (!containerId.empty()) {
        if (CLSIDFromString(containerId.c_str(), &id) != S_OK)
            return SetWhy(why, "not a GUID: " + Narrow(containerId)), false;
        if (!SetupDiSetDevicePropertyW(set.Get(), &element, &kContainerIdKey, DEVPROP_TYPE_GUID,
                                       reinterpret_cast<const BYTE*>(&id), sizeof(id), 0))
            return SetWhy(why, Failure("SetupDiSetDevicePropertyW", GetLastError())), false;
        return true;
    }
    // Clearing one that is not there is no failure.
    SetupDiSetDevicePropertyW(set.Get(), &element, &kContainerIdKey, DEVPROP_TYPE_EMPTY, nullptr, 0, 0);
    return true;
}

// An empty result covers a device that isn't present, a property that isn't set and one that is no
// GUID.
std::wstring ContainerIdOf(const std::wstring& instanceId) {
    InfoSet set(SetupDiGetClassDevsW(&kHidInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    SP_DEVINFO_DATA element;
    if (!set.Valid() || !InterfaceElement(set.Get(), instanceId, &element, nullptr)) return L"";
    DEVPROPTYPE type = 0;
    GUID id = {};
    if (!SetupDiGetDevicePropertyW(set.Get(), &element, &kContainerIdKey, &type, reinterpret_cast<BYTE*>(&id),
                                   sizeof(id), nullptr, 0) ||
        type != DEVPROP_TYPE_GUID)
        return L"";
    // A GUID in braces is 38 characters, 39 with the NUL, so 40 is enough.
    wchar_t text[40];
    StringFromGUID2(id, text, 40);
    return text;
}

// Asks whether the node is registered, which says nothing about whether its driver runs;
// InterfacePath answers that.
bool DeviceKnown(const std::wstring& instanceId) {
    InfoSet set(SetupDiCreateDeviceInfoList(&kHidClass, nullptr));
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof(info);
    return set.Valid() && SetupDiOpenDeviceInfoW(set.Get(), instanceId.c_str(), nullptr, 0, &info);
}

// The order matters: remove and wait out an old device, register the node, write its settings,
// install the driver, wait for the interface, then set the container id. A failure after
// registration removes the node again, so a failed add is not left for the next test.
bool AddDevice(const DeviceConfig& config, std::string* why) {
    if (!RemoveKnown(config.instanceId, why)) return false;
    // Without this wait the old interface could still be listed and be mistaken further down for
    // the new one.
    if (!WaitFor([&] { return InterfacePath(config.instanceId).empty(); }, kLeaveMs))
        return SetWhy(why, "a stale " + Narrow(config.instanceId) + " does not go"), false;
    {
        InfoSet set(SetupDiCreateDeviceInfoList(&kHidClass, nullptr));
        if (!set.Valid()) return SetWhy(why, Failure("SetupDiCreateDeviceInfoList", GetLastError())), false;
        SP_DEVINFO_DATA info = {};
        info.cbSize = sizeof(info);
        // With flags 0 the given string is taken as the complete instance id and no number is
        // generated, which keeps the id equal to the key.
        if (!SetupDiCreateDeviceInfoW(set.Get(), config.instanceId.c_str(), &kHidClass, nullptr, nullptr, 0, &info))
            return SetWhy(why, Failure("SetupDiCreateDeviceInfoW", GetLastError())), false;
        // The array size of kHardwareId already counts one NUL: 14 characters and the NUL make 15,
        // plus one is 16. The zero fill supplies the second NUL that wcscpy doesn't write.
        wchar_t ids[sizeof(kHardwareId) / sizeof(wchar_t) + 1] = {};
        wcscpy(ids, kHardwareId);  // a list: ends with two NULs
        if (!SetupDiSetDeviceRegistryPropertyW(set.Get(), &info, SPDRP_HARDWAREID, reinterpret_cast<BYTE*>(ids),
                                               sizeof(ids)))
            return SetWhy(why, Failure("SPDRP_HARDWAREID", GetLastError())), false;
        if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set.Get(), &info))
            return SetWhy(why, Failure("DIF_REGISTERDEVICE", GetLastError())), false;
        // The key exists only once the device is registered.
        if (!WriteSettings(set.Get(), &info, config, why)) {
            // From DIF_REGISTERDEVICE on, the node outlives the list, so it has to be removed
            // explicitly.
            SetupDiCallClassInstaller(DIF_REMOVE, set.Get(), &info);
            return false;
        }
    }
    if (!InstallDriver(why)) {
        // Passes null for why so that a failed cleanup doesn't replace the reason already
        // recorded.
        RemoveKnown(config.instanceId, nullptr);
        return false;
    }
    // A successful install doesn't prove that the device started; only a listed interface does.
    if (!WaitFor([&] { return !InterfacePath(config.instanceId).empty(); }, kAppearMs)) {
        RemoveKnown(config.instanceId, nullptr);
        return SetWhy(why, "the driver did not bring up " + Narrow(config.instanceId) +
                               " (qmtesthid.sys cannot load here?)"),
               false;
    }
    // Set or cleared each time: the property outlives a removal.
    if (!SetContainerId(config.instanceId, config.containerId, why)) {
        RemoveKnown(config.instanceId, nullptr);
        return false;
    }
    return true;
}

// Succeeds for a device that was never there, since RemoveKnown treats it as gone.
bool RemoveDevice(const std::wstring& instanceId, std::string* why) {
    if (!RemoveKnown(instanceId, why)) return false;
    if (!WaitFor([&] { return InterfacePath(instanceId).empty(); }, kLeaveMs))
        return SetWhy(why, Narrow(instanceId) + " is still listed after its removal"), false;
    return true;
}

// Adding the same id again replaces the device, so the id is listed once only. A failed add is not
// listed, as AddDevice cleans up after itself.
bool DeviceSet::Add(const DeviceConfig& config, std::string* why) {
    if (!AddDevice(config, why)) return false;
    if (std::find(m_added.begin(), m_added.end(), config.instanceId) == m_added.end())
        m_added.push_back(config.instanceId);
    return true;
}

// Taken off the list whether or not the removal succeeds, so RemoveAll doesn't try it again.
bool DeviceSet::Remove(const std::wstring& instanceId, std::string* why) {
    m_added.erase(std::remove(m_added.begin(), m_added.end(), instanceId), m_added.end());
    return RemoveDevice(instanceId, why);
}

// Each device is tried even when an earlier one fails, and failures are not reported.
void DeviceSet::RemoveAll() {
    for (const std::wstring& id : m_added) RemoveDevice(id, nullptr);
    m_added.clear();
}

// ---- reports ----

std::string Hex(const Report& report) {
    // {0x02, 0x04} gives "02 04". The buffer of four holds the space, two digits and the NUL.
    std::string out;
    char byte[4];
    for (size_t i = 0; i < report.size(); ++i) {
        snprintf(byte, sizeof(byte), i ? " %02X" : "%02X", report[i]);
        out += byte;
    }
    return out;
}

// One output record of those two bytes reads "output [02 04]". The names are indexed by kind, so
// their order has to follow the record kinds; a kind outside 1 to 4 prints as "?".
std::string Describe(const std::vector<Record>& records) {
    static const char* const kKinds[] = {"?", "output", "set-output", "set-feature", "get-feature"};
    std::string out;
    for (const Record& r : records) {
        out += out.empty() ? "" : ", ";
        out += (r.kind >= 1 && r.kind <= 4 ? kKinds[r.kind] : "?");
        out += " [" + Hex(r.bytes) + "]";
    }
    return out.empty() ? "(none)" : out;
}

// ---- the control device ----

Control::~Control() {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
}

// Calling it again on an open Control does nothing and succeeds. The other requests use m_handle
// as it is, so this comes first.
bool Control::Open(std::string* why) {
    if (m_handle != INVALID_HANDLE_VALUE) return true;
    m_handle = CreateFileW(QMT_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (m_handle == INVALID_HANDLE_VALUE) return SetWhy(why, Failure("opening the driver's control device", GetLastError())), false;
    return true;
}

namespace {
// The array reference fixes the size at compile time. Clearing first and copying one character
// less than fits keeps the key terminated; a longer key is cut.
void FillKey(wchar_t (&out)[QMT_KEY_CHARS], const std::wstring& key) {
    memset(out, 0, sizeof(out));
    wcsncpy(out, key.c_str(), QMT_KEY_CHARS - 1);
}
}  // namespace

// The first byte is the report id, as in {0x01, 0x03} for input report 1. The whole fixed-size
// request is sent, and length tells how much of data counts.
bool Control::Inject(const std::wstring& key, const Report& report) {
    if (report.empty() || report.size() > QMT_MAX_REPORT) return false;
    QMT_REPORT_REQUEST request = {};
    FillKey(request.key, key);
    request.length = static_cast<ULONG>(report.size());
    memcpy(request.data, report.data(), report.size());
    DWORD bytes = 0;
    return DeviceIoControl(m_handle, QMT_IOCTL_INJECT, &request, sizeof(request), nullptr, 0, &bytes, nullptr);
}

// Has the same size limits as Inject and also sends the fixed-size request.
bool Control::SetFeatureReply(const std::wstring& key, const Report& reply) {
    if (reply.empty() || reply.size() > QMT_MAX_REPORT) return false;
    QMT_REPORT_REQUEST request = {};
    FillKey(request.key, key);
    request.length = static_cast<ULONG>(reply.size());
    memcpy(request.data, reply.data(), reply.size());
    DWORD bytes = 0;
    return DeviceIoControl(m_handle, QMT_IOCTL_SET_FEATURE_REPLY, &request, sizeof(request), nullptr, 0, &bytes,
                           nullptr);
}

// The rules go over in one request at the end, so one oversized reply refuses the whole set and
// nothing is sent. An empty list is sent too, with count 0.
bool Control::SetFirmware(const std::wstring& key, const std::vector<Rule>& rules) {
    if (rules.size() > QMT_MAX_RULES) return false;
    QMT_FIRMWARE_REQUEST request = {};
    FillKey(request.key, key);
    request.count = static_cast<ULONG>(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        const Rule& r = rules[i];
        if (r.reply.size() > QMT_MAX_REPLY) return false;
        QMT_RULE& out = request.rules[i];
        out.reportId = r.reportId;
        out.byteIndex = r.byteIndex;
        out.mask = r.mask;
        out.value = r.value;
        out.delayMs = r.delayMs;
        out.length = static_cast<ULONG>(r.reply.size());
        memcpy(out.reply, r.reply.data(), r.reply.size());
    }
    DWORD bytes = 0;
    return DeviceIoControl(m_handle, QMT_IOCTL_SET_FIRMWARE, &request, sizeof(request), nullptr, 0, &bytes, nullptr);
}

// Keys compare without regard to case, as Windows treats instance ids. The first use of a key adds
// an empty entry, so callers never have to handle a missing one.
Control::Held& Control::Slot(const std::wstring& key) {
    for (Held& h : m_held) {
        if (_wcsicmp(h.key.c_str(), key.c_str()) == 0) return h;
    }
    m_held.push_back({key, {}});
    return m_held.back();
}

// Moves what the driver has recorded into the held list, appending to earlier records, until a
// fetch returns nothing. If a fetch fails, what came before it stays held.
bool Control::Collect(const std::wstring& key) {
    Held& held = Slot(key);
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        QMT_KEY_REQUEST request = {};
        FillKey(request.key, key);
        // The answer is written over the request in the same buffer, so the key goes in anew on
        // each turn.
        memcpy(buffer.data(), &request, sizeof(request));
        DWORD bytes = 0;
        if (!DeviceIoControl(m_handle, QMT_IOCTL_FETCH, buffer.data(), sizeof(request), buffer.data(),
                             static_cast<DWORD>(buffer.size()), &bytes, nullptr))
            return false;
        if (bytes == 0) return true;
        for (DWORD at = 0; at + 3 <= bytes;) {
            // A record is a kind byte, a two-byte length with the low byte first, then the data.
            // 01 02 00 02 04 is kind 1 with length 2 and data 02 04, and the next record starts at
            // 0 + 3 + 2 = 5.
            size_t length = buffer[at + 1] | (buffer[at + 2] << 8);
            held.records.push_back({buffer[at], Report(buffer.begin() + at + 3, buffer.begin() + at + 3 + length)});
            at += static_cast<DWORD>(3 + length);
        }
    }
}

// Empties the held list through the swap, so each record is handed out once. When the fetch fails,
// what was already held is still returned.
std::vector<Record> Control::Take(const std::wstring& key) {
    Collect(key);
    Held& held = Slot(key);
    std::vector<Record> records;
    records.swap(held.records);
    return records;
}

// Returns a copy, so a later Take still gets the same records.
std::vector<Record> Control::Peek(const std::wstring& key) {
    Collect(key);
    return Slot(key).records;
}

// Collects without consuming, so a Take afterwards returns everything, possibly more than n. A
// failed fetch counts as not yet and is tried again until the time is up. With n of 0 the first
// successful fetch is enough, so it doesn't show that nothing will follow.
bool Control::WaitForRecords(const std::wstring& key, size_t n, DWORD timeoutMs) {
    return WaitFor([&] { return Collect(key) && Slot(key).records.size() >= n; }, timeoutMs);
}

// Returns -1 when the request fails, which keeps a failure apart from a device with no reads
// pending.
int Control::ReadsPending(const std::wstring& key) {
    QMT_KEY_REQUEST request = {};
    FillKey(request.key, key);
    QMT_STATUS status = {};
    DWORD bytes = 0;
    if (!DeviceIoControl(m_handle, QMT_IOCTL_STATUS, &request, sizeof(request), &status, sizeof(status), &bytes,
                         nullptr))
        return -1;
    return static_cast<int>(status.readsPending);
}

// The three outputs must not be null and are written only on success. An answer of any other size
// than QMT_CREATES counts as a failure, so partly filled counts are not passed on.
bool Control::Creates(const std::wstring& key, unsigned long* creates, unsigned long* readWrite,
                      unsigned long* accessUnknown) {
    QMT_KEY_REQUEST request = {};
    FillKey(request.key, key);
    QMT_CREATES counts = {};
    DWORD bytes = 0;
    if (!DeviceIoControl(m_handle, QMT_IOCTL_CREATES, &request, sizeof(request), &counts, sizeof(counts), &bytes,
                         nullptr) ||
        bytes != sizeof(counts))
        return false;
    *creates = counts.creates;
    *readWrite = counts.readWrite;
    *accessUnknown = counts.accessUnknown;
    return true;
}

}  // namespace platform
