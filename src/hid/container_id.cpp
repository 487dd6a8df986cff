#include "hid/container_id.h"

#include <setupapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hid/interface_notify.h"
#include "support/diag_trace.h"
#include "support/owners.h"
#include "support/platform.h"

namespace qm {
namespace {

// DEVPKEY_Device_ContainerId, a GUID.
const DEVPROPKEY kContainerIdKey = {{0x8C7ED206, 0x3F8A, 0x4827, {0xB3, 0xAB, 0xAE, 0x9E, 0x1F, 0xAE, 0xFC, 0x6C}},
                                    2};
const DEVPROPTYPE kTypeGuid = 0x0000000D;  // DEVPROP_TYPE_GUID

// The property of the interface's device node, on the element the detail
// call gave.
bool ReadProperty(HDEVINFO set, SP_DEVINFO_DATA& element, const char* path, GUID& id) {
    DEVPROPTYPE type = 0;
    GUID value = {};
    DWORD size = 0;
    if (!Api().SetupDiGetDevicePropertyW(set, &element, &kContainerIdKey, &type, reinterpret_cast<PBYTE>(&value),
                                         sizeof(value), &size, 0)) {
        // One line per interface: a property that is not set is "none".
        const DWORD error = GetLastError();
        if (error == ERROR_NOT_FOUND) DiagTrace("container id of %s: none (its device node has none)", path);
        else DiagTraceError(error, "container id of %s: not readable", path);
        return false;
    }
    if (type != kTypeGuid || size != sizeof(value)) {
        DiagTrace("container id of %s: of type 0x%lx and %lu bytes, not a GUID", path, static_cast<unsigned long>(type),
                  static_cast<unsigned long>(size));
        return false;
    }
    id = value;
    return true;
}

}  // namespace

void FormatContainerId(const ContainerId& container, char (&text)[40]) {
    if (!container.known) {
        snprintf(text, sizeof(text), "none");
        return;
    }
    const GUID& g = container.id;
    snprintf(text, sizeof(text), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
             g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

bool SameContainer(const ContainerId& a, const ContainerId& b) {
    // An unknown id matches nothing, not even another unknown one, so two devices whose ids could
    // not be read are not taken for the same device.
    return a.known && b.known && memcmp(&a.id, &b.id, sizeof(GUID)) == 0;
}

namespace hid {

// The set is walked once for all the paths: SetupDiOpenDeviceInterface,
// which would find one path's element at once, is a stub under Wine.
void ReadContainerIds(const char* const* paths, int count, ContainerId* out) {
    for (int i = 0; i < count; ++i) out[i].known = false;
    if (count <= 0) return;
    DeviceInfoSet set(Api().SetupDiGetClassDevsA(&kHidInterfaceClass, nullptr, nullptr,
                                                 DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.Valid()) {
        DiagTraceError(GetLastError(), "container ids: SetupDiGetClassDevsA failed");
        return;
    }
    // Which paths the set lists: the others get their line at the end.
    MallocPtr<bool> listed(static_cast<bool*>(calloc(static_cast<size_t>(count), sizeof(bool))));
    int left = count;
    for (DWORD index = 0; left > 0; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof(interfaceData);
        if (!Api().SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &kHidInterfaceClass, index, &interfaceData))
            break;
        DWORD required = 0;
        Api().SetupDiGetDeviceInterfaceDetailA(set.Get(), &interfaceData, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        MallocPtr<SP_DEVICE_INTERFACE_DETAIL_DATA_A> detail(malloc(required));
        if (!detail) return;
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA element = {};
        element.cbSize = sizeof(element);
        if (!Api().SetupDiGetDeviceInterfaceDetailA(set.Get(), &interfaceData, detail.Get(), required, nullptr,
                                                    &element))
            continue;
        for (int i = 0; i < count; ++i) {
            if (!paths[i] || _stricmp(paths[i], detail->DevicePath) != 0) continue;
            out[i].known = ReadProperty(set.Get(), element, paths[i], out[i].id);
            if (listed) listed.Get()[i] = true;
            --left;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (paths[i] && !out[i].known && listed && !listed.Get()[i])
            DiagTrace("container id of %s: none (not listed among the present HID interfaces)", paths[i]);
    }
}

}  // namespace hid
}  // namespace qm
