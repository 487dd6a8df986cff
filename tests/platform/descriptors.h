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

// The Jabra SPEAK 510 (0B0E:0420) as it describes itself
// (its descriptor as captured from a device), split at
// its three top-level collections as Windows presents them, each part after
// the global items in force where it starts.
//
// Collection 1: Consumer Control, input report 1 (eight media keys). In 2.
inline constexpr unsigned char kSpeak510Consumer[] = {
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x0C, 0x15, 0x00,
    0x25, 0x01, 0x09, 0xEA, 0x09, 0xE9, 0x09, 0xCD, 0x09, 0xB7, 0x09, 0xB5,
    0x09, 0xB6, 0x09, 0xB3, 0x09, 0xB4, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
    0xC0,
};
// Collection 2: the vendor's (0xFF00): report 2 of 33 bytes both ways, 4 and 5
// in, 5 out, features. In 33, out 33.
inline constexpr unsigned char kSpeak510Vendor[] = {
    0x05, 0x0C, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x85, 0x01, 0x95, 0x08,
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x09, 0x01, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x20, 0x92, 0x02, 0x01, 0x09,
    0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x20, 0x82, 0x02,
    0x01, 0x85, 0x05, 0x06, 0x20, 0xFF, 0x15, 0x00, 0x25, 0x01, 0x09, 0xEA,
    0x09, 0xE9, 0x09, 0xE2, 0x75, 0x01, 0x95, 0x03, 0x81, 0x07, 0x75, 0x01,
    0x95, 0x0D, 0x81, 0x01, 0x15, 0x00, 0x25, 0x01, 0x0A, 0xFB, 0xFF, 0x0A,
    0xFA, 0xFF, 0x75, 0x01, 0x95, 0x02, 0x91, 0x06, 0x75, 0x01, 0x95, 0x06,
    0x91, 0x01, 0x0A, 0xFF, 0xFF, 0x75, 0x01, 0x95, 0x01, 0xB1, 0x22, 0x75,
    0x01, 0x95, 0x07, 0xB1, 0x01, 0x85, 0x04, 0x06, 0x30, 0xFF, 0x15, 0x00,
    0x25, 0x01, 0x09, 0x20, 0x09, 0x97, 0x09, 0x2B, 0x09, 0x2A, 0x75, 0x01,
    0x95, 0x04, 0x81, 0x23, 0x09, 0x2F, 0x09, 0x21, 0x09, 0x24, 0x0A, 0xFD,
    0xFF, 0x09, 0x50, 0x75, 0x01, 0x95, 0x05, 0x81, 0x07, 0x0A, 0xFC, 0xFF,
    0x75, 0x01, 0x95, 0x01, 0x81, 0x23, 0x09, 0x06, 0xA1, 0x02, 0x19, 0xB0,
    0x29, 0xBB, 0x15, 0x00, 0x25, 0x0C, 0x75, 0x04, 0x95, 0x01, 0x81, 0x40,
    0xC0, 0x75, 0x01, 0x95, 0x02, 0x81, 0x01, 0x0A, 0xFF, 0xFF, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0xB1, 0x22, 0x75, 0x01, 0x95, 0x07,
    0xB1, 0x01, 0x06, 0x40, 0xFF, 0x15, 0x00, 0x25, 0x01, 0x09, 0x17, 0x09,
    0x1E, 0x09, 0x09, 0x09, 0x18, 0x09, 0x20, 0x09, 0x21, 0x09, 0x2A, 0x75,
    0x01, 0x95, 0x07, 0x91, 0x22, 0x06, 0x30, 0xFF, 0x15, 0x00, 0x25, 0x01,
    0x09, 0x9E, 0x75, 0x01, 0x95, 0x01, 0x91, 0x22, 0x75, 0x01, 0x95, 0x08,
    0x91, 0x01, 0xC0,
};
// Collection 3: Telephony Headset, report 3 both ways. In: Hook Switch and
// three line usages declared Constant, Variable, Absolute, No Preferred State
// (bits 0-3); Phone Mute, Flash, Redial, Speed Dial Constant, Variable,
// Relative (bits 4-7); a key pad, a button, padding. Out: LED Off-Hook,
// Speaker, Mute, Ring, Hold, Microphone, On-Line (bits 0-6), the Ringer (bit
// 7), a padding byte. In 3, out 3.
inline constexpr unsigned char kSpeak510Telephony[] = {
    0x06, 0x30, 0xFF, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x85, 0x04, 0x95,
    0x08, 0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x03, 0x05, 0x0B, 0x15,
    0x00, 0x25, 0x01, 0x09, 0x20, 0x09, 0x97, 0x09, 0x2B, 0x09, 0x2A, 0x75,
    0x01, 0x95, 0x04, 0x81, 0x23, 0x09, 0x2F, 0x09, 0x21, 0x09, 0x24, 0x09,
    0x50, 0x75, 0x01, 0x95, 0x04, 0x81, 0x07, 0x09, 0x06, 0xA1, 0x02, 0x19,
    0xB0, 0x29, 0xBB, 0x15, 0x00, 0x25, 0x0C, 0x75, 0x04, 0x95, 0x01, 0x81,
    0x40, 0xC0, 0x09, 0x07, 0x05, 0x09, 0x09, 0x01, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x95, 0x03, 0x81, 0x01, 0x05, 0x08,
    0x15, 0x00, 0x25, 0x01, 0x09, 0x17, 0x09, 0x1E, 0x09, 0x09, 0x09, 0x18,
    0x09, 0x20, 0x09, 0x21, 0x09, 0x2A, 0x75, 0x01, 0x95, 0x07, 0x91, 0x22,
    0x05, 0x0B, 0x15, 0x00, 0x25, 0x01, 0x09, 0x9E, 0x75, 0x01, 0x95, 0x01,
    0x91, 0x22, 0x75, 0x01, 0x95, 0x08, 0x91, 0x01, 0xC0,
};

// A SPEAK 810-like Jabra telephony collection that declares the family's own
// report 2: in, a button code byte of the vendor's and a reserved byte; out,
// LED Off-Hook, Mute, Ring in bits 0 to 2 and a reserved byte. In 3, out 3.
inline constexpr unsigned char kSpeak810Telephony[] = {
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
    0x05, 0x08,        //   Usage Page (LED)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x03,        //   Report Count (3)
    0x09, 0x17,        //   Usage (Off-Hook)
    0x09, 0x09,        //   Usage (Mute)
    0x09, 0x18,        //   Usage (Ring)
    0x91, 0x22,        //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x0D,        //   Report Count (13)
    0x91, 0x01,        //   Output (Constant): the rest and a reserved byte
    0xC0,              // End Collection
};

// A standard headset that shows a held call (a Poly layout). Input report
// 1: bit 0 Hook Switch (on/off), bits 1 to 3 Phone Mute, Flash and Redial
// (one-shots). Output report 2: LED bit 0 Mute, bit 1 Off-Hook, bit 2
// Ring, bit 3 Hold. In 2, out 2.
inline constexpr unsigned char kHoldingHeadset[] = {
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
    0x09, 0x21,        //   Usage (Flash)
    0x09, 0x24,        //   Usage (Redial)
    0x95, 0x03,        //   Report Count (3)
    0x81, 0x06,        //   Input (Data, Variable, Relative)
    0x95, 0x04,        //   Report Count (4)
    0x81, 0x01,        //   Input (Constant)
    0x85, 0x02,        //   Report ID (2)
    0x05, 0x08,        //   Usage Page (LED)
    0x95, 0x04,        //   Report Count (4)
    0x09, 0x09,        //   Usage (Mute)
    0x09, 0x17,        //   Usage (Off-Hook)
    0x09, 0x18,        //   Usage (Ring)
    0x09, 0x20,        //   Usage (Hold)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x95, 0x04,        //   Report Count (4)
    0x91, 0x01,        //   Output (Constant)
    0xC0,              // End Collection
};

// The SPEAK 810 as it declares Hold and Flash: report 2 both ways, the
// device's own code in the first byte with Flash in its bit 3, then a
// reserved byte; LED Off-Hook, Mute, Ring and Hold in bits 0 to 3. In 3,
// out 3.
inline constexpr unsigned char kSpeak810HoldTelephony[] = {
    0x05, 0x0B,        // Usage Page (Telephony)
    0x09, 0x05,        // Usage (Headset)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x02,        //   Report ID (2)
    0x06, 0x30, 0xFF,  //   Usage Page (vendor 0xFF30): the codes are the device's own
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0x07,        //   Logical Maximum (7)
    0x75, 0x03,        //   Report Size (3)
    0x95, 0x01,        //   Report Count (1)
    0x09, 0x20,        //   Usage (button code, low bits)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x05, 0x0B,        //   Usage Page (Telephony)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x09, 0x21,        //   Usage (Flash)
    0x81, 0x06,        //   Input (Data, Variable, Relative)
    0x06, 0x30, 0xFF,  //   Usage Page (vendor 0xFF30)
    0x25, 0x0F,        //   Logical Maximum (15)
    0x75, 0x04,        //   Report Size (4)
    0x09, 0x22,        //   Usage (button code, high bits)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x75, 0x08,        //   Report Size (8)
    0x81, 0x01,        //   Input (Constant): reserved byte
    0x05, 0x08,        //   Usage Page (LED)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x95, 0x04,        //   Report Count (4)
    0x09, 0x17,        //   Usage (Off-Hook)
    0x09, 0x09,        //   Usage (Mute)
    0x09, 0x18,        //   Usage (Ring)
    0x09, 0x20,        //   Usage (Hold)
    0x91, 0x22,        //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x0C,        //   Report Count (12)
    0x91, 0x01,        //   Output (Constant): the rest and a reserved byte
    0xC0,              // End Collection
};

}  // namespace platform

#endif  // QMHOST_TESTS_PLATFORM_DESCRIPTORS_H
