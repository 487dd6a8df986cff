// Where a standard telephony device keeps its call controls and indicators,
// read from the device's own report descriptor through hid.dll's parser.
#ifndef QMHOST_STACKS_TELEPHONY_LAYOUT_H
#define QMHOST_STACKS_TELEPHONY_LAYOUT_H

#include <stddef.h>

#include "hid/parser.h"
#include "support/owners.h"

namespace QM {

// HID Usage Tables: the Telephony Device page and the LED page.
enum : unsigned short {
    kPageTelephony = 0x0B,
    kTelephonyPhone = 0x01,
    kTelephonyHeadset = 0x05,
    kTelephonyHookSwitch = 0x20,
    kTelephonyFlash = 0x21,
    kTelephonyHold = 0x23,
    kTelephonyRedial = 0x24,
    kTelephonyDrop = 0x26,
    kTelephonyPhoneMute = 0x2F,
    kPageLed = 0x08,
    kLedMute = 0x09,
    kLedOffHook = 0x17,
    kLedRing = 0x18,
    kLedHold = 0x20,
    kLedMicrophone = 0x21,
};

// One control or indicator as the descriptor declares it.
struct ControlSlot {
    bool present = false;
    unsigned char reportId = 0;
    bool isValue = false;  // a value field rather than a one-bit button
    // Absolute with "no preferred state": an on/off switch that stays where
    // it is put, not a button that springs back.
    bool latched = false;
};

// The indicators' values, one bit each.
enum Indicator : unsigned {
    kIndicatorRing = 1u << 0,
    kIndicatorOffHook = 1u << 1,
    kIndicatorMute = 1u << 2,
    kIndicatorHold = 1u << 3,
};

// One input report's controls: which the report carries and their state.
enum Control {
    kControlHookSwitch = 0,
    kControlDrop = 1,
    kControlPhoneMute = 2,
    kControlFlash = 3,
    kControlHold = 4,
    kControlRedial = 5,
};
const int kControlCount = 6;
struct ControlStates {
    bool carried[kControlCount] = {};
    bool on[kControlCount] = {};
};

// What one input report did to the controls, from their last reported
// states. The Hook Switch is a state whatever its kind (off-hook, on-hook);
// a Drop is pressed on its rising edge, or on every change when latched; a
// Phone Mute is pressed on its rising edge, and a latched one is a switch
// that says which state it was put in. Flash, Hold and Redial are pressed
// as Drop is.
struct ControlEvents {
    bool offHook = false;
    bool onHook = false;
    bool drop = false;
    bool mutePressed = false;
    int muteSwitchedTo = -1;  // a latched Phone Mute that changed: 1 on, 0 off
    bool flash = false;
    bool holdPressed = false;
    bool redial = false;

    bool HoldAsked() const { return flash || holdPressed; }

    // Whether the client's mute (muted or not) is to change: a press
    // toggles it; a switch put in the state the client already has is no
    // event.
    bool MuteFlips(bool muted) const { return mutePressed || (muteSwitchedTo >= 0 && (muteSwitchedTo == 1) != muted); }
};

// A family's output report for one indicator alone, as it writes it.
struct DescribedIndicator {
    unsigned indicator;  // an Indicator
    unsigned char bytes[3];
    size_t size;
};

// A usage found on the telephony or LED page, for display.
struct FoundUsage {
    bool output;
    unsigned short page;
    unsigned short usage;
    unsigned char reportId;
    bool isValue;
};

class TelephonyLayout {
public:
    TelephonyLayout() = default;
    TelephonyLayout(const TelephonyLayout&) = delete;
    TelephonyLayout& operator=(const TelephonyLayout&) = delete;

    // Reads the interface at path. False when it cannot be read or is not a
    // telephony headset or phone whose input carries Hook Switch (the
    // layout then still shows what was found, for display).
    bool Read(const qm::hid::Parser& parser, const char* path);
    void Reset();
    bool Usable() const { return m_usable; }

    // Swaps two layouts whole (no allocation).
    void Swap(TelephonyLayout& other);

    // An input report as the HID family hands it over (without a leading
    // report number 0 on a device that numbers no reports). False when it
    // carries none of the three controls.
    bool Decode(const unsigned char* report, int size, ControlStates* states);
    // Decodes and judges against `controls`, the controls' last states (one
    // bit per Control), which it updates. False when the report carries
    // none of them. With `reported`, the states the device last reported,
    // kept apart from `controls` (which may have been set to what the
    // device is shown): only a control the device moved is judged, so a
    // report that repeats a state after it was re-judged changes nothing.
    bool Track(const unsigned char* report, int size, unsigned char* controls, ControlEvents* events,
               unsigned char* reported = nullptr);
    // Whether the descriptor was read (its caps and reports known), usable
    // or not.
    bool Read() const { return m_read; }

    // The output reports that hold any indicator in `which`, in order of
    // report id: index < OutputCount(). Building one sets its indicators
    // to `values` and keeps every other usage of the report as it was.
    int OutputCount() const { return m_outputCount; }
    bool OutputHolds(int index, unsigned which) const;
    const unsigned char* BuildOutput(int index, unsigned values, size_t* length);
    // Indicators the device declares.
    unsigned Indicators() const;
    // Whether it declares Flash or Hold (hold can be asked on it), and
    // Redial.
    bool DeclaresHoldControl() const { return m_inputs[kControlFlash].present || m_inputs[kControlHold].present; }
    bool DeclaresRedial() const { return m_inputs[kControlRedial].present; }
    // Whether the device's own report for each indicator alone is the
    // family's bytes (zeros after them up to the report's length), for every
    // row of the table. Leaves every indicator off.
    bool BuildsAs(const DescribedIndicator* table, int rows);

    const ControlSlot& Input(Control c) const { return m_inputs[c]; }
    const ControlSlot& Output(Indicator i) const;
    const HIDP_CAPS& Caps() const { return m_descriptor.Caps(); }
    bool NumbersReports() const { return m_numbered; }
    // Every usage the collection declares on those pages, for display;
    // FoundComplete is false when memory ran out before the last.
    int FoundCount() const { return m_foundCount; }
    const FoundUsage& Found(int i) const { return m_found.Get()[i]; }
    bool FoundComplete() const { return m_foundComplete; }

private:
    static const int kMaxOutputs = 4;

    bool ReadCaps(HIDP_REPORT_TYPE type);
    void Note(bool output, unsigned short page, unsigned short usage, unsigned char reportId, bool isValue);
    void Take(HIDP_REPORT_TYPE type, unsigned short page, unsigned short usage, unsigned char reportId, bool isValue,
              USHORT bitField);
    bool SetIndicator(unsigned char* report, const ControlSlot& slot, unsigned short usage, bool on);

    qm::hid::ParsedDescriptor m_descriptor;
    bool m_read = false;
    bool m_usable = false;
    bool m_numbered = false;
    ControlSlot m_inputs[kControlCount];
    ControlSlot m_ring, m_offHook, m_mute, m_hold;
    qm::MallocPtr<FoundUsage> m_found;
    int m_foundCount = 0;
    int m_foundCapacity = 0;
    bool m_foundComplete = true;

    // Telephony buttons of the input, the most HidP_GetUsages can list.
    ULONG m_maxInputUsages = 0;
    qm::MallocPtr<USAGE> m_usages;
    // A whole input report, as the parser reads it.
    qm::MallocPtr<unsigned char> m_input;
    // The last value of each output report, which the next one keeps.
    int m_outputCount = 0;
    unsigned char m_outputIds[kMaxOutputs] = {};
    qm::MallocPtr<unsigned char> m_outputs;
};

}  // namespace QM

#endif  // QMHOST_STACKS_TELEPHONY_LAYOUT_H
