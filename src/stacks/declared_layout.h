// A family's device that does not declare the family's own reports, driven
// by the reports its descriptor declares: the family's indicator reports are
// turned into the device's (TelephonyLayout builds them), and the device's
// telephony controls into the family's buttons. A device that declares the
// family's reports, or whose descriptor cannot be read, gets the family's
// bytes as they are.
#ifndef QMHOST_STACKS_DECLARED_LAYOUT_H
#define QMHOST_STACKS_DECLARED_LAYOUT_H

#include "hid/parser.h"
#include "qmhost/hid.h"
#include "stacks/host_stack.h"
#include "stacks/telephony_layout.h"

namespace QM {

const unsigned kCallIndicators = kIndicatorRing | kIndicatorOffHook | kIndicatorHold;
const unsigned kAllIndicators = kCallIndicators | kIndicatorMute;

class DeclaredLayout {
public:
    DeclaredLayout() = default;
    DeclaredLayout(const DeclaredLayout&) = delete;
    DeclaredLayout& operator=(const DeclaredLayout&) = delete;

    // The enumerating thread (Start's, then the reader's): the layout of an
    // interface that passed the family's telephony test, kept for Choose;
    // none when it cannot be read.
    void ReadCandidate(const char* path);
    // Under both of the family's locks: the chosen interface's layout, and
    // whether the family's reports stand (`table`: its report for each
    // indicator alone). A new device's controls start released.
    // `hold`: the family's report for its Hold light alone, if it has one;
    // the light is shown where the descriptor declares that report.
    void Choose(const DescribedIndicator* table, int rows, const DescribedIndicator* hold = nullptr);

    // Whether the family's reports are turned into the device's own.
    bool Drives() const { return m_drives; }
    // Whether the chosen device shows a held call with a light of its own,
    // and what it offers (CallActionBits): nothing where its descriptor
    // cannot be read.
    bool HoldLed() const { return m_holdLed; }
    unsigned Actions() const { return m_actions; }
    // Whether its input is read through the layout (Flash, Hold, Redial).
    bool Read() const { return m_layout.Read(); }

    // Under the devices lock (the record cannot change under it): the
    // indicators in `which` set to `values`, the others kept, and each of the
    // device's reports that holds one of them written. False when a write
    // fails or the device is missing (the rest is not written).
    bool Show(hid_device* device, unsigned which, unsigned values);
    // Under the state lock: what one of the device's input reports did to
    // its controls; false when it carries none of them.
    bool Track(const unsigned char* report, int size, ControlEvents* events) {
        return m_layout.Track(report, size, &m_controls, events);
    }
    // Under the state lock: the controls as a device shows the call, its
    // hook off in an active call, so that putting it down hangs up.
    void TakeControlsAsShown(bool offHook) { m_controls = offHook ? 1u << kControlHookSwitch : 0u; }

private:
    // Bound at the first interface read; outlives the layouts' preparsed data.
    qm::hid::Parser m_parser;
    TelephonyLayout m_candidate;
    TelephonyLayout m_layout;
    bool m_drives = false;
    bool m_holdLed = false;
    unsigned m_actions = 0;
    unsigned m_values = 0;         // under the devices lock
    unsigned char m_controls = 0;  // under the state lock
};

}  // namespace QM

#endif  // QMHOST_STACKS_DECLARED_LAYOUT_H
