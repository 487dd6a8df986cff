#include <windows.h>
#include <setupapi.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "hid/binding.h"
#include "hid/interface_notify.h"
#include "qmhost/hid.h"
#include "support/diag_trace.h"
#include "support/owners.h"
#include "support/platform.h"

namespace qm {
namespace hid {
namespace {

// In bytes, for the ANSI property reads.
const DWORD kPropertyBufferSize = 256;
// In characters, not bytes: with Windows' two-byte wchar_t, DeviceString offers the driver 1024
// bytes.
const size_t kStringChars = 512;

// The list under construction; released whole unless handed out.
class RecordList {
public:
    RecordList() = default;
    // After Release the head is null and this frees nothing.
    ~RecordList() { hid_free_enumeration(m_head); }
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;

    // Takes ownership. The record's next must already be null, since nothing here ends the list;
    // ReadInterface's calloc sees to that.
    void Append(hid_device_info* record) {
        (m_tail ? m_tail->next : m_head) = record;
        m_tail = record;
    }
    hid_device_info* Release() {
        // Both pointers are cleared, so the destructor can't free what the caller now owns.
        hid_device_info* head = m_head;
        m_head = m_tail = nullptr;
        return head;
    }

private:
    hid_device_info* m_head = nullptr;
    hid_device_info* m_tail = nullptr;
};

wchar_t* DuplicateWide(const wchar_t* text) {
    // The terminator is counted and copied too: "ab" takes 3 characters, 6 bytes.
    size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    wchar_t* copy = static_cast<wchar_t*>(malloc(bytes));
    if (copy) memcpy(copy, text, bytes);
    return copy;
}

// The set's elements are walked from the first for every interface; the
// first element of class "HIDClass" whose driver key can be read passes it.
bool PassesClassCheck(HDEVINFO set) {
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA element = {};
        element.cbSize = sizeof(element);
        if (!Api().SetupDiEnumDeviceInfo(set, index, &element)) return false;
        char text[kPropertyBufferSize] = {};
        if (!Api().SetupDiGetDeviceRegistryPropertyA(set, &element, SPDRP_CLASS, nullptr,
                                                     reinterpret_cast<PBYTE>(text), sizeof(text), nullptr))
            return false;
        // Registry strings may come back without a terminator, and strcmp needs one.
        text[sizeof(text) - 1] = 0;
        // The driver key overwrites the class name in the same buffer; only whether it can be read
        // matters.
        if (strcmp(text, "HIDClass") == 0 &&
            Api().SetupDiGetDeviceRegistryPropertyA(set, &element, SPDRP_DRIVER, nullptr,
                                                    reinterpret_cast<PBYTE>(text), sizeof(text), nullptr))
            return true;
    }
}

int InterfaceNumber(const char* path) {
    const char* mark = strstr(path, "&mi_");
    if (!mark) return -1;
    const char* digits = mark + 4;
    char* end = nullptr;
    long number = strtol(digits, &end, 16);
    if (end == digits) return -1;
    // strtol stops at LONG_MAX and LONG_MIN: beyond int's range where long
    // is 64 bits.
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

// The string, or null when the device gives none.
wchar_t* DeviceString(BOOLEAN(NTAPI* read)(HANDLE, PVOID, ULONG), HANDLE device) {
    wchar_t text[kStringChars];
    BOOLEAN ok = read(device, text, sizeof(text));
    // Terminated by hand, so the copy's wcslen stays inside the buffer even if the driver filled
    // it.
    text[kStringChars - 1] = 0;
    return ok ? DuplicateWide(text) : nullptr;
}

// The record for one interface, or null when it is left out.
hid_device_info* ReadInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData, unsigned short vendorId,
                               unsigned short productId) {
    DWORD required = 0;
    // A sizing call: it fails by design with no buffer and only sets the length. If it sets none,
    // required stays 0 and the next check rejects it.
    Api().SetupDiGetDeviceInterfaceDetailA(set, interfaceData, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return nullptr;
    MallocPtr<SP_DEVICE_INTERFACE_DETAIL_DATA_A> detail(malloc(required));
    if (!detail) return nullptr;
    // The size of the fixed structure, not of the allocation; SetupAPI refuses any other value.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!Api().SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail.Get(), required, nullptr, nullptr))
        return nullptr;
    if (!PassesClassCheck(set)) return nullptr;
    // Another vendor's interface is not opened at all, not even for queries.
    const int named = NamedVendor(detail->DevicePath);
    if (vendorId && named >= 0 && named != vendorId) return nullptr;

    // No access rights: attributes, strings and the descriptor need none, and
    // the interface is not opened for reading or writing by anyone's count
    // (a keyboard held by the system lists too; its hid_open_path fails).
    UniqueHandle device(Api().CreateFileA(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    if (!device) return DiagTraceError(GetLastError(), "hid_enumerate: cannot open %s", detail->DevicePath), nullptr;

    HIDD_ATTRIBUTES attributes = {};
    attributes.Size = sizeof(attributes);
    // Without attributes there are no ids to filter or to list.
    if (!Hid().GetAttributes(device.Get(), &attributes)) return nullptr;
    // A zero id matches everything: vendor 0x1234 with product 0 lists all of that vendor's
    // products.
    if ((vendorId && vendorId != attributes.VendorID) || (productId && productId != attributes.ProductID))
        return nullptr;

    // Zeroed, so whatever is not filled in below reads as 0 or null, which hid_free_enumeration
    // accepts.
    MallocPtr<hid_device_info> record(calloc(1, sizeof(hid_device_info)));
    if (!record) return nullptr;
    {
        PreparsedData preparsed;
        HIDP_CAPS caps;
        // If the descriptor can't be read, the interface is still listed, with usages and report
        // lengths of 0.
        if (preparsed.Read(device.Get()) && preparsed.Caps(&caps)) {
            record->usage_page = caps.UsagePage;
            record->usage = caps.Usage;
            record->input_report_length = caps.InputReportByteLength;
            record->output_report_length = caps.OutputReportByteLength;
        }
    }
    size_t pathLength = strlen(detail->DevicePath);
    // Allocated before the strings: on failure the record holds no other memory that would need
    // freeing.
    record->path = static_cast<char*>(malloc(pathLength + 1));
    if (!record->path) return nullptr;
    memcpy(record->path, detail->DevicePath, pathLength);
    record->path[pathLength] = 0;

    // A null string is no failure; the record is listed without it.
    record->serial_number = DeviceString(Hid().GetSerialNumberString, device.Get());
    record->manufacturer_string = DeviceString(Hid().GetManufacturerString, device.Get());
    record->product_string = DeviceString(Hid().GetProductString, device.Get());
    record->vendor_id = attributes.VendorID;
    record->product_id = attributes.ProductID;
    record->release_number = attributes.VersionNumber;
    record->interface_number = InterfaceNumber(record->path);
    return record.Release();
}

}  // namespace
}  // namespace hid
}  // namespace qm

extern "C" {

hid_device_info* QMHOST_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    using namespace qm;
    // Declared first so that it is destroyed last, after the device set and the list.
    hid::BindingHold binding;
    if (!binding.Acquire()) return nullptr;
    DeviceInfoSet set(Api().SetupDiGetClassDevsA(&hid::kHidInterfaceClass, nullptr, nullptr,
                                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.Valid()) return DiagTraceError(GetLastError(), "hid_enumerate: SetupDiGetClassDevsA failed"), nullptr;
    hid::RecordList list;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof(interfaceData);
        // Any failure ends the walk, not just the end of the set; the records gathered so far are
        // still returned.
        if (!Api().SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &hid::kHidInterfaceClass, index, &interfaceData))
            break;
        if (hid_device_info* record = hid::ReadInterface(set.Get(), &interfaceData, vendor_id, product_id))
            list.Append(record);
    }
    // Null when nothing matched, so the caller can't tell an empty result from a failure by the
    // pointer alone.
    return list.Release();
}

void QMHOST_CALL hid_free_enumeration(hid_device_info* devs) {
    while (devs) {
        // Read before the record that holds it is freed.
        hid_device_info* next = devs->next;
        free(devs->path);
        free(devs->serial_number);
        free(devs->manufacturer_string);
        free(devs->product_string);
        free(devs);
        devs = next;
    }
}

}  // extern "C"
