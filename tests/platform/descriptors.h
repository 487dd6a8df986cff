// Report descriptors of the test devices, one top-level collection each (a
// device's telephony and vendor collections are separate devices, as Windows
// presents them). Lengths below count the report-number byte, as HidP_GetCaps
// gives them.
//
// Header only, no dependency: the telephony stack's tests take the standard
// headset from here.
#ifndef QMHOST_TESTS_PLATFORM_DESCRIPTORS_H
#define QMHOST_TESTS_PLATFORM_DESCRIPTORS_H

#include <stddef.h>

namespace platform {

struct Descriptor {
    const unsigned char* bytes;
    size_t size;
};

template <size_t N>
constexpr Descriptor MakeDescriptor(const unsigned char (&bytes)[N]) {
    return {bytes, N};
}

// Jabra telephony collection (Telephony page, Headset). Report 2 both ways:
// a button or indicator code in the first data byte, compared whole by the
// stack, and a reserved byte. In 3, out 3.
inline constexpr unsigned char kJabraTelephony[] = {
    0x05, 0x0B,        // Usage Page (Telephony)
    0x09, 0x05,        // Usage (Headset)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x02,        //   Report ID (2)
    0x06, 0x30, 0xFF,  //   Usage Page (vendor 0xFF30): the codes are the device's own
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x09, 0x20,        //   Usage (button code)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x81, 0x01,        //   Input (Constant): reserved byte
    0x09, 0x21,        //   Usage (indicator code)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x91, 0x01,        //   Output (Constant): reserved byte
    0xC0,              // End Collection
};

// Jabra vendor collection: unnumbered 63-byte reports both ways. In 64, out 64.
inline constexpr unsigned char kJabraVendor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x3F,        //   Report Count (63)
    0x09, 0x02,        //   Usage (2)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x03,        //   Usage (3)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// Logitech telephony collection, bitmask style (product 0x084C): input report
// 8, a flag byte of eight telephony buttons (bit 0 Hook Switch, bit 4 Phone
// Mute); output report 0x31, the LED bits Mute, Off-Hook, Ring together.
// In 2, out 2.
inline constexpr unsigned char kLogitechBitmaskTelephony[] = {
    0x05, 0x0B,        // Usage Page (Telephony)
    0x09, 0x05,        // Usage (Headset)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x08,        //   Report ID (8)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x09, 0x20,        //   Usage (Hook Switch)
    0x09, 0x21,        //   Usage (Flash)
    0x09, 0x22,        //   Usage (Feature)
    0x09, 0x23,        //   Usage (Hold)
    0x09, 0x2F,        //   Usage (Phone Mute)
    0x09, 0x24,        //   Usage (Redial)
    0x09, 0x25,        //   Usage (Transfer)
    0x09, 0x26,        //   Usage (Drop)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x85, 0x31,        //   Report ID (0x31)
    0x05, 0x08,        //   Usage Page (LED)
    0x95, 0x03,        //   Report Count (3)
    0x09, 0x09,        //   Usage (Mute)
    0x09, 0x17,        //   Usage (Off-Hook)
    0x09, 0x18,        //   Usage (Ring)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x95, 0x05,        //   Report Count (5)
    0x91, 0x01,        //   Output (Constant)
    0xC0,              // End Collection
};

// Logitech telephony collection, separate-report style (every other product):
// input report 8 as above; one output report per LED, numbered after its
// usage (0x09 Mute, 0x17 Off-Hook, 0x18 Ring, 0x20 Hold). In 2, out 2.
inline constexpr unsigned char kLogitechSeparateTelephony[] = {
    0x05, 0x0B,        // Usage Page (Telephony)
    0x09, 0x05,        // Usage (Headset)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x08,        //   Report ID (8)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x08,        //   Report Count (8)
    0x09, 0x20,        //   Usage (Hook Switch)
    0x09, 0x21,        //   Usage (Flash)
    0x09, 0x22,        //   Usage (Feature)
    0x09, 0x23,        //   Usage (Hold)
    0x09, 0x2F,        //   Usage (Phone Mute)
    0x09, 0x24,        //   Usage (Redial)
    0x09, 0x25,        //   Usage (Transfer)
    0x09, 0x26,        //   Usage (Drop)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x05, 0x08,        //   Usage Page (LED)
    0x95, 0x01,        //   Report Count (1)
    0x85, 0x09,        //   Report ID (0x09)
    0x09, 0x09,        //   Usage (Mute)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x95, 0x07,        //   Report Count (7)
    0x91, 0x01,        //   Output (Constant)
    0x95, 0x01,        //   Report Count (1)
    0x85, 0x17,        //   Report ID (0x17)
    0x09, 0x17,        //   Usage (Off-Hook)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x95, 0x07,        //   Report Count (7)
    0x91, 0x01,        //   Output (Constant)
    0x95, 0x01,        //   Report Count (1)
    0x85, 0x18,        //   Report ID (0x18)
    0x09, 0x18,        //   Usage (Ring)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x95, 0x07,        //   Report Count (7)
    0x91, 0x01,        //   Output (Constant)
    0x95, 0x01,        //   Report Count (1)
    0x85, 0x20,        //   Report ID (0x20)
    0x09, 0x20,        //   Usage (Hold)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x95, 0x07,        //   Report Count (7)
    0x91, 0x01,        //   Output (Constant)
    0xC0,              // End Collection
};

// Logitech vendor collection: report 0x11 with 19 bytes both ways. In 20, out 20.
inline constexpr unsigned char kLogitechVendor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
    0x09, 0x02,        // Usage (2)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x11,        //   Report ID (0x11)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x13,        //   Report Count (19)
    0x09, 0x02,        //   Usage (2)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x02,        //   Usage (2)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// Revolabs telephony collection (Telephony page, Phone): input report 2 with
// one code byte, no output. In 2, out 0.
inline constexpr unsigned char kRevolabsTelephony[] = {
    0x05, 0x0B,        // Usage Page (Telephony)
    0x09, 0x01,        // Usage (Phone)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x02,        //   Report ID (2)
    0x06, 0x31, 0xFF,  //   Usage Page (vendor 0xFF31): the codes are the device's own
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x09, 0x20,        //   Usage (button code)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// Revolabs vendor collection: report 2 with one byte both ways, and feature
// report 3 with four bytes. In 2, out 2, feature 5.
inline constexpr unsigned char kRevolabsVendor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x85, 0x02,        //   Report ID (2)
    0x95, 0x01,        //   Report Count (1)
    0x09, 0x02,        //   Usage (2)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x02,        //   Usage (2)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x85, 0x03,        //   Report ID (3)
    0x95, 0x04,        //   Report Count (4)
    0x09, 0x03,        //   Usage (3)
    0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// A standard telephony headset (Telephony page, Headset). Input report 1:
// bit 0 Hook Switch (on/off), bit 1 Phone Mute, bit 2 Drop (one-shots).
// Output report 2: LED bit 0 Mute, bit 1 Off-Hook, bit 2 Ring. In 2, out 2.
inline constexpr unsigned char kStandardHeadset[] = {
    0x05, 0x0B,        // Usage Page (Telephony)
    0x09, 0x05,        // Usage (Headset)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x01,        //   Report Count (1)
    0x09, 0x20,        //   Usage (Hook Switch)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x2F,        //   Usage (Phone Mute)
    0x09, 0x26,        //   Usage (Drop)
    0x95, 0x02,        //   Report Count (2)
    0x81, 0x06,        //   Input (Data, Variable, Relative)
    0x95, 0x05,        //   Report Count (5)
    0x81, 0x01,        //   Input (Constant)
    0x85, 0x02,        //   Report ID (2)
    0x05, 0x08,        //   Usage Page (LED)
    0x95, 0x03,        //   Report Count (3)
    0x09, 0x09,        //   Usage (Mute)
    0x09, 0x17,        //   Usage (Off-Hook)
    0x09, 0x18,        //   Usage (Ring)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x95, 0x05,        //   Report Count (5)
    0x91, 0x01,        //   Output (Constant)
    0xC0,              // End Collection
};

}  // namespace platform

#endif  // QMHOST_TESTS_PLATFORM_DESCRIPTORS_H
