// Why a report the stack read made no event, for the diagnostic trace
// (ReportOutcome::why): a support engineer reads these beside the bytes.
#ifndef QMHOST_STACKS_REPORT_REASONS_H
#define QMHOST_STACKS_REPORT_REASONS_H

#include "stacks/host_stack.h"
#include "stacks/telephony_layout.h"

namespace QM {

// A report of a layout read from the device's descriptor.
inline const char* WhyNoEvent(bool tracked, const ControlEvents& e, int callState) {
    if (!tracked) return "not a telephony control: the report carries none of the layout's";
    const bool changed = e.offHook || e.onHook || e.drop || e.mutePressed || e.muteSwitchedTo >= 0 || e.flash ||
                         e.holdPressed || e.redial;
    if (!changed) return "a repeat: no control changed";
    if (e.muteSwitchedTo >= 0 && !e.offHook && !e.onHook && !e.drop && !e.mutePressed && !e.flash &&
        !e.holdPressed && !e.redial)
        return "the mute switch moved to the state the client has";
    return callState == CallRinging  ? "the call state (ringing) takes no action on this control"
           : callState == CallActive ? "the call state (active) takes no action on this control"
           : callState == CallHeld   ? "the call state (held) takes no action on this control"
                                     : "the call state (idle) takes no action on this control";
}

inline const char* WhyNoEventIn(int callState) {
    return callState == CallRinging  ? "the call state (ringing) takes no action on it"
           : callState == CallActive ? "the call state (active) takes no action on it"
           : callState == CallHeld   ? "the call state (held) takes no action on it"
                                     : "the call state (idle) takes no action on it";
}

// Why the telephony stack passes over an interface whose layout it read
// (TelephonyLayout::Read false); null when it takes it.
inline const char* WhyLayoutUnusable(const TelephonyLayout& layout) {
    if (layout.Usable()) return nullptr;
    if (!layout.Read()) return "its descriptor cannot be read";
    const HIDP_CAPS& caps = layout.Caps();
    if (caps.UsagePage != kPageTelephony) return "its collection is not on the telephony page";
    const bool hook = layout.Input(kControlHookSwitch).present;
    if (caps.Usage == kTelephonyPhone && !hook) return "a Phone collection without Hook Switch";
    if (caps.Usage == kTelephonyHeadset && !hook) return "a Headset collection without Hook Switch";
    if (caps.Usage != kTelephonyHeadset && caps.Usage != kTelephonyPhone)
        return "its collection is neither Headset nor Phone";
    return "no input report";
}

}  // namespace QM

#endif  // QMHOST_STACKS_REPORT_REASONS_H
