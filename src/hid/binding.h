// The process-wide binding to the system HID library, held by count: each
// successful hid_init, each open device and each enumeration or open in
// progress keeps "hid.dll" loaded; it is released when nothing holds it.
#ifndef QMHOST_HID_BINDING_H
#define QMHOST_HID_BINDING_H

#include <windows.h>
#include <hidsdi.h>
#include <hidpi.h>

namespace qm {
namespace hid {

// The eleven entry points, in the order they are looked up.
struct Functions {
    BOOLEAN(NTAPI* GetAttributes)(HANDLE, PHIDD_ATTRIBUTES);
    BOOLEAN(NTAPI* GetSerialNumberString)(HANDLE, PVOID, ULONG);
    BOOLEAN(NTAPI* GetManufacturerString)(HANDLE, PVOID, ULONG);
    BOOLEAN(NTAPI* GetProductString)(HANDLE, PVOID, ULONG);
    BOOLEAN(NTAPI* SetFeature)(HANDLE, PVOID, ULONG);
    BOOLEAN(NTAPI* GetFeature)(HANDLE, PVOID, ULONG);
    BOOLEAN(NTAPI* GetIndexedString)(HANDLE, ULONG, PVOID, ULONG);
    BOOLEAN(NTAPI* GetPreparsedData)(HANDLE, PHIDP_PREPARSED_DATA*);
    BOOLEAN(NTAPI* FreePreparsedData)(PHIDP_PREPARSED_DATA);
    NTSTATUS(NTAPI* GetCaps)(PHIDP_PREPARSED_DATA, PHIDP_CAPS);
    BOOLEAN(NTAPI* SetNumInputBuffers)(HANDLE, ULONG);
};

// hid_init's holds, which hid_exit drops, are kept apart from the holds of
// devices and calls in progress, so a stray hid_exit cannot unload the
// library under an open device.
enum class HoldKind { Init, Use };

// Looks up names[0..count) in module into found, in order: the index of the
// first one missing, or -1 when all are there.
int FindEntryPoints(HMODULE module, const char* const* names, size_t count, FARPROC* found);

// True when the binding is in place and a hold of that kind was taken.
bool AcquireBinding(HoldKind kind);
// Drops one hold of that kind, if there is one.
void ReleaseBinding(HoldKind kind);
// The entry points; valid while the caller keeps a hold.
const Functions& Hid();

// One Use hold, for a device's life or a call's duration.
class BindingHold {
public:
    BindingHold() = default;
    ~BindingHold() { Reset(); }
    BindingHold(const BindingHold&) = delete;
    BindingHold& operator=(const BindingHold&) = delete;

    bool Acquire() {
        if (!m_held) m_held = AcquireBinding(HoldKind::Use);
        return m_held;
    }
    void Reset() {
        if (m_held) ReleaseBinding(HoldKind::Use);
        m_held = false;
    }

private:
    bool m_held = false;
};

// Preparsed data of one device; freed through the binding.
class PreparsedData {
public:
    PreparsedData() = default;
    ~PreparsedData() {
        if (m_data) Hid().FreePreparsedData(m_data);
    }
    PreparsedData(const PreparsedData&) = delete;
    PreparsedData& operator=(const PreparsedData&) = delete;

    bool Read(HANDLE device) {
        PHIDP_PREPARSED_DATA data = nullptr;
        if (!Hid().GetPreparsedData(device, &data)) return false;
        m_data = data;
        return true;
    }
    // HidP_GetCaps succeeds only with HIDP_STATUS_SUCCESS.
    bool Caps(HIDP_CAPS* caps) const { return Hid().GetCaps(m_data, caps) == HIDP_STATUS_SUCCESS; }

private:
    PHIDP_PREPARSED_DATA m_data = nullptr;
};

}  // namespace hid
}  // namespace qm

#endif  // QMHOST_HID_BINDING_H
