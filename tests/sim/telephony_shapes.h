// Telephony devices described by their usages for the simulated bus: the
// telephony stack's tests and the kit's telephony families.
#ifndef QMHOST_TESTS_SIM_TELEPHONY_SHAPES_H
#define QMHOST_TESTS_SIM_TELEPHONY_SHAPES_H

#include "sim/sim_bus.h"
#include "sim/sim_hidp.h"

namespace telephonytest {

const unsigned short kTelephony = 0x0B, kLed = 0x08, kVendorPage = 0xFF00;
const unsigned short kHeadset = 0x05, kPhone = 0x01;
const unsigned short kHook = 0x20, kDrop = 0x26, kPhoneMute = 0x2F;
const unsigned short kLedMute = 0x09, kLedOffHook = 0x17, kLedRing = 0x18, kLedHold = 0x20, kLedMicrophone = 0x21;
const unsigned short kFlash = 0x21, kHoldButton = 0x23, kRedial = 0x24;

inline sim::UsageField In(unsigned char id, unsigned short page, unsigned short usage, unsigned short bit,
                          bool latched = false) {
    return {HidP_Input, id, page, usage, bit, 1, latched};
}
inline sim::UsageField Out(unsigned char id, unsigned short page, unsigned short usage, unsigned short bit) {
    return {HidP_Output, id, page, usage, bit};
}
inline sim::UsageField InValue(unsigned char id, unsigned short page, unsigned short usage, unsigned short bit,
                               unsigned short size) {
    return {HidP_Input, id, page, usage, bit, size, false, true};
}
inline sim::UsageField OutValue(unsigned char id, unsigned short page, unsigned short usage, unsigned short bit,
                                unsigned short size) {
    return {HidP_Output, id, page, usage, bit, size, false, true};
}

// A standard headset: report 1 in, Hook Switch and Phone Mute; report 2 out,
// the Mute, Off-Hook and Ring indicators (the layout of Wine's own test).
inline sim::UsageDescription StandardHeadset() {
    return {kTelephony, kHeadset,
            {In(1, kTelephony, kHook, 0), In(1, kTelephony, kPhoneMute, 1), Out(2, kLed, kLedMute, 0),
             Out(2, kLed, kLedOffHook, 1), Out(2, kLed, kLedRing, 2)}};
}

// A speakerphone that numbers no reports and keeps other bits around its own.
inline sim::UsageDescription UnnumberedSpeakerphone() {
    return {kTelephony, kPhone,
            {In(0, kVendorPage, 0x01, 0), In(0, kTelephony, kHook, 1), In(0, kTelephony, kDrop, 2),
             In(0, kTelephony, kPhoneMute, 3), Out(0, kLed, kLedRing, 4), Out(0, kLed, kLedOffHook, 5),
             Out(0, kLed, kLedMute, 8)}};
}

// A field declared with main-item bits: constant, relative, no preferred state.
inline sim::UsageField Declared(HIDP_REPORT_TYPE type, unsigned char id, unsigned short page, unsigned short usage,
                                unsigned short bit, bool constant, bool relative, bool latched) {
    sim::UsageField f = {type, id, page, usage, bit, 1, latched};
    f.constant = constant;
    f.relative = relative;
    return f;
}
// Padding up to the end of `bits` bits.
inline sim::UsageField Pad(HIDP_REPORT_TYPE type, unsigned char id, unsigned short bits) {
    return {type, id, 0, 0, static_cast<unsigned short>(bits - 1)};
}

// The Jabra SPEAK 510's telephony collection, from its descriptor (the third
// of its three top-level collections). Report 3 both ways, 3 bytes. In:
// Hook Switch and three line usages, Constant, Variable, Absolute, No
// Preferred State (a switch); Phone Mute, Flash, Redial and Speed Dial,
// Constant, Variable, Relative; then a key pad, a button and padding. Out:
// LED Off-Hook, Speaker, Mute, Ring, Hold, Microphone, On-Line and the
// Ringer, then a padding byte.
inline sim::UsageDescription Speak510Telephony() {
    const unsigned short kLedSpeaker = 0x1E, kLedHold = 0x20, kLedOnLine = 0x2A, kRinger = 0x9E;
    std::vector<sim::UsageField> f;
    const unsigned short switches[4] = {kHook, 0x97, 0x2B, 0x2A};
    for (unsigned short i = 0; i < 4; ++i) f.push_back(Declared(HidP_Input, 3, kTelephony, switches[i], i, true, false, true));
    const unsigned short oneShots[4] = {kPhoneMute, 0x21, 0x24, 0x50};
    for (unsigned short i = 0; i < 4; ++i)
        f.push_back(Declared(HidP_Input, 3, kTelephony, oneShots[i], 4 + i, true, true, false));
    f.push_back({HidP_Input, 3, kTelephony, 0xB0, 8, 4, false, true});  // the key pad, as a value here
    f.push_back(In(3, 0x09, 0x01, 12));
    f.push_back(Pad(HidP_Input, 3, 16));
    const unsigned short leds[7] = {kLedOffHook, kLedSpeaker, kLedMute, kLedRing, kLedHold, kLedMicrophone, kLedOnLine};
    for (unsigned short i = 0; i < 7; ++i) f.push_back(Declared(HidP_Output, 3, kLed, leds[i], i, false, false, true));
    f.push_back(Declared(HidP_Output, 3, kTelephony, kRinger, 7, false, false, true));
    f.push_back(Pad(HidP_Output, 3, 16));
    return {kTelephony, kHeadset, f};
}

// A SPEAK 810-like telephony collection that declares the Jabra family's
// own report 2, 3 bytes both ways: a button code byte of the vendor's, and
// LED Off-Hook, Mute and Ring in bits 0 to 2.
inline sim::UsageDescription Speak810Telephony() {
    return {kTelephony, kHeadset,
            {InValue(2, 0xFF30, 0x20, 0, 8), Pad(HidP_Input, 2, 16), Out(2, kLed, kLedOffHook, 0),
             Out(2, kLed, kLedMute, 1), Out(2, kLed, kLedRing, 2), Pad(HidP_Output, 2, 16)}};
}

// A standard headset that shows a held call (a Poly or Yealink layout): the
// standard headset's reports with Flash (bit 2) and Redial (bit 3) in, Hold
// (bit 3) out; and in report 3 a Hold button that latches (bit 0).
inline sim::UsageDescription HoldingHeadset() {
    return {kTelephony, kHeadset,
            {In(1, kTelephony, kHook, 0), In(1, kTelephony, kPhoneMute, 1), In(1, kTelephony, kFlash, 2),
             In(1, kTelephony, kRedial, 3), In(3, kTelephony, kHoldButton, 0, true), Out(2, kLed, kLedMute, 0),
             Out(2, kLed, kLedOffHook, 1), Out(2, kLed, kLedRing, 2), Out(2, kLed, kLedHold, 3)}};
}

// The SPEAK 810's telephony collection as it declares Hold and Flash: the
// family's report 2, its vendor code byte with Flash in bit 3, LED Hold in
// bit 3 beside Off-Hook, Mute and Ring.
inline sim::UsageDescription Speak810HoldTelephony() {
    return {kTelephony, kHeadset,
            {InValue(2, 0xFF30, 0x20, 0, 3), In(2, kTelephony, kFlash, 3), InValue(2, 0xFF30, 0x21, 4, 4),
             Pad(HidP_Input, 2, 16), Out(2, kLed, kLedOffHook, 0), Out(2, kLed, kLedMute, 1), Out(2, kLed, kLedRing, 2),
             Out(2, kLed, kLedHold, 3), Pad(HidP_Output, 2, 16)}};
}

// Logitech's separate style as its descriptor declares it: input report 8,
// Hook Switch bit 0, Drop bit 1, Flash bit 2, Redial bit 3, Phone Mute bit
// 4; one report per LED, named after its usage (09 Mute, 17 Off-Hook, 18
// Ring, 20 Hold), the LED in bit 0.
inline sim::UsageDescription LogitechSeparateTelephony() {
    return {kTelephony, kHeadset,
            {In(8, kTelephony, kHook, 0), In(8, kTelephony, kDrop, 1), In(8, kTelephony, kFlash, 2),
             In(8, kTelephony, kRedial, 3), In(8, kTelephony, kPhoneMute, 4), Pad(HidP_Input, 8, 8),
             Out(0x09, kLed, kLedMute, 0), Pad(HidP_Output, 0x09, 8), Out(0x17, kLed, kLedOffHook, 0),
             Pad(HidP_Output, 0x17, 8), Out(0x18, kLed, kLedRing, 0), Pad(HidP_Output, 0x18, 8),
             Out(0x20, kLed, kLedHold, 0), Pad(HidP_Output, 0x20, 8)}};
}

inline sim::DeviceConfig Interface(unsigned short vendor, unsigned short product, int number, int instance = 0) {
    return {.path = sim::HidPath(vendor, product, number, instance), .vendorId = vendor, .productId = product};
}

}  // namespace telephonytest

#endif  // QMHOST_TESTS_SIM_TELEPHONY_SHAPES_H
