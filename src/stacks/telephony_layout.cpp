/*
 * Turns the parsed descriptor of a HID collection into a map of call controls and indicator
 * lights, then uses it to decode input reports and build output reports. Read must come first: it
 * walks the parser's button and value lists, fills one slot per known control or light, and
 * allocates the buffers the later calls work in. Track calls Decode on an input report and
 * compares the result with the caller's bit masks to find what changed. BuildOutput sets the
 * lights in a stored report and returns a pointer to it. Decoding and building write to separate
 * buffers, so a caller may guard them with different locks.
 */
#include "stacks/telephony_layout.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

namespace QM {
namespace {

// Bits of a main item: bit 2 relative (a change, not a state); bit 5 no
// preferred state to go back to.
const USHORT kRelative = 0x04;
const USHORT kNoPreferredState = 0x20;

// Indexed by Control, like m_inputs and the state bits, so the order must match that enum: Take
// and Decode use one index for both the usage and the slot.
const unsigned short kControlUsages[kControlCount] = {kTelephonyHookSwitch, kTelephonyDrop,  kTelephonyPhoneMute,
                                                      kTelephonyFlash,      kTelephonyHold, kTelephonyRedial};

PCHAR AsReport(unsigned char* report) { return reinterpret_cast<PCHAR>(report); }

}  // namespace

// Read starts here, so nothing of an earlier device survives a failed read. The output ids are
// left alone: the zeroed count keeps them out of reach.
void TelephonyLayout::Reset() {
    m_descriptor.Reset();
    m_read = false;
    m_usable = false;
    m_numbered = false;
    for (ControlSlot& slot : m_inputs) slot = ControlSlot();
    m_ring = m_offHook = m_mute = m_hold = ControlSlot();
    m_found = qm::MallocPtr<FoundUsage>();
    m_foundCount = 0;
    m_foundCapacity = 0;
    m_foundComplete = true;
    m_maxInputUsages = 0;
    m_usages = qm::MallocPtr<USAGE>();
    m_input = qm::MallocPtr<unsigned char>();
    m_outputCount = 0;
    m_outputs = qm::MallocPtr<unsigned char>();
}

// Buffers change owner without being copied, so it cannot run out of memory. A field added to the
// class must be added here too, or a layout would mix the data of two devices.
void TelephonyLayout::Swap(TelephonyLayout& other) {
    std::swap(m_descriptor, other.m_descriptor);
    std::swap(m_read, other.m_read);
    std::swap(m_usable, other.m_usable);
    std::swap(m_numbered, other.m_numbered);
    std::swap(m_inputs, other.m_inputs);
    std::swap(m_ring, other.m_ring);
    std::swap(m_offHook, other.m_offHook);
    std::swap(m_mute, other.m_mute);
    std::swap(m_hold, other.m_hold);
    std::swap(m_found, other.m_found);
    std::swap(m_foundCount, other.m_foundCount);
    std::swap(m_foundCapacity, other.m_foundCapacity);
    std::swap(m_foundComplete, other.m_foundComplete);
    std::swap(m_maxInputUsages, other.m_maxInputUsages);
    std::swap(m_usages, other.m_usages);
    std::swap(m_input, other.m_input);
    std::swap(m_outputCount, other.m_outputCount);
    std::swap(m_outputIds, other.m_outputIds);
    std::swap(m_outputs, other.m_outputs);
}

// Lists the telephony and LED usages the collection declares, also those no slot takes. Running
// out of memory here only marks the list incomplete; the slots are filled by Take regardless.
void TelephonyLayout::Note(bool output, unsigned short page, unsigned short usage, unsigned char reportId,
                           bool isValue) {
    if (page != kPageTelephony && page != kPageLed) return;
    if (m_foundCount == m_foundCapacity) {
        // A collection may declare any number of usages (a key pad, a
        // range): the list grows, and without memory it ends where it is.
        const int capacity = m_foundCapacity ? m_foundCapacity * 2 : 32;
        // Capacity goes 32, 64, 128 and so on up to 1 << 24, where doubling stops, well before the
        // int could overflow. When realloc fails the old block is still valid and m_found still
        // owns it.
        void* grown = m_foundCapacity < (1 << 24) ? realloc(m_found.Get(), capacity * sizeof(FoundUsage)) : nullptr;
        if (!grown) {
            m_foundComplete = false;
            return;
        }
        // realloc has already freed or reused the old block, so the pointer is given up before the
        // new one is stored; freeing it again would corrupt the heap.
        m_found.Release();
        m_found = qm::MallocPtr<FoundUsage>(grown);
        m_foundCapacity = capacity;
    }
    m_found.Get()[m_foundCount++] = FoundUsage{output, page, usage, reportId, isValue};
}

// A usage declared twice keeps its last declaration, and as ReadCaps goes through buttons before
// values, a value replaces a button of the same usage.
void TelephonyLayout::Take(HIDP_REPORT_TYPE type, unsigned short page, unsigned short usage, unsigned char reportId,
                           bool isValue, USHORT bitField) {
    ControlSlot* slot = nullptr;
    if (type == HidP_Input && page == kPageTelephony) {
        for (int c = 0; c < kControlCount; ++c) {
            if (usage == kControlUsages[c]) slot = &m_inputs[c];
        }
    } else if (type == HidP_Output && page == kPageLed) {
        if (usage == kLedRing) slot = &m_ring;
        if (usage == kLedOffHook) slot = &m_offHook;
        if (usage == kLedMute) slot = &m_mute;
        if (usage == kLedHold) slot = &m_hold;
    }
    if (!slot) return;
    slot->present = true;
    slot->reportId = reportId;
    slot->isValue = isValue;
    // A bit field of 0x22 (absolute, no preferred state) is latched; 0x02 springs back and 0x26 is
    // relative, so neither is.
    slot->latched = (bitField & kNoPreferredState) != 0 && (bitField & kRelative) == 0;
}

// False means no memory or a parser error, which fails the whole read. A list the parser finds
// empty is no error.
bool TelephonyLayout::ReadCaps(HIDP_REPORT_TYPE type) {
    const HIDP_CAPS& caps = m_descriptor.Caps();
    const qm::hid::ParserFunctions& fn = m_descriptor.Fn();
    const bool output = type == HidP_Output;

    USHORT buttons = output ? caps.NumberOutputButtonCaps : caps.NumberInputButtonCaps;
    if (buttons) {
        qm::MallocPtr<HIDP_BUTTON_CAPS> list(calloc(buttons, sizeof(HIDP_BUTTON_CAPS)));
        if (!list) return false;
        USHORT n = buttons;
        NTSTATUS status = fn.GetButtonCaps(type, list.Get(), &n, m_descriptor.Data());
        if (status != HIDP_STATUS_SUCCESS && status != HIDP_STATUS_USAGE_NOT_FOUND) return false;
        // Only a successful call whose count fits the allocation is walked, so the loop stays
        // inside the list.
        if (status != HIDP_STATUS_SUCCESS || n > buttons) n = 0;
        for (USHORT i = 0; i < n; ++i) {
            const HIDP_BUTTON_CAPS& b = list.Get()[i];
            // One nonzero id is enough: the collection's reports then start with their id, which
            // Decode needs to know to place the bytes.
            if (b.ReportID) m_numbered = true;
            unsigned first = b.IsRange ? b.Range.UsageMin : b.NotRange.Usage;
            unsigned last = b.IsRange ? b.Range.UsageMax : b.NotRange.Usage;
            // The counter is wider than a usage on purpose: a 16-bit one would wrap at a range
            // ending in 0xFFFF and never leave the loop.
            for (unsigned u = first; u <= last && u <= 0xFFFF; ++u) {
                Note(output, b.UsagePage, static_cast<unsigned short>(u), b.ReportID, false);
                Take(type, b.UsagePage, static_cast<unsigned short>(u), b.ReportID, false, b.BitField);
                // Sizes the list Decode hands to GetUsages: a range of 0x20 to 0x2F adds 16.
                // Values are not counted, as Decode asks for each of them by usage.
                if (!output && b.UsagePage == kPageTelephony) ++m_maxInputUsages;
            }
        }
    }

    USHORT values = output ? caps.NumberOutputValueCaps : caps.NumberInputValueCaps;
    if (values) {
        qm::MallocPtr<HIDP_VALUE_CAPS> list(calloc(values, sizeof(HIDP_VALUE_CAPS)));
        if (!list) return false;
        USHORT n = values;
        NTSTATUS status = fn.GetValueCaps(type, list.Get(), &n, m_descriptor.Data());
        if (status != HIDP_STATUS_SUCCESS && status != HIDP_STATUS_USAGE_NOT_FOUND) return false;
        if (status != HIDP_STATUS_SUCCESS || n > values) n = 0;
        for (USHORT i = 0; i < n; ++i) {
            const HIDP_VALUE_CAPS& v = list.Get()[i];
            if (v.ReportID) m_numbered = true;
            unsigned first = v.IsRange ? v.Range.UsageMin : v.NotRange.Usage;
            unsigned last = v.IsRange ? v.Range.UsageMax : v.NotRange.Usage;
            for (unsigned u = first; u <= last && u <= 0xFFFF; ++u) {
                Note(output, v.UsagePage, static_cast<unsigned short>(u), v.ReportID, true);
                Take(type, v.UsagePage, static_cast<unsigned short>(u), v.ReportID, true, v.BitField);
            }
        }
    }
    return true;
}

// False does not always mean unread: a collection that was read but lacks what a call needs leaves
// m_read true and m_usable false, which lets a caller tell the two apart.
bool TelephonyLayout::Read(const qm::hid::Parser& parser, const char* path) {
    Reset();
    if (!m_descriptor.Read(parser, path)) return false;
    if (!ReadCaps(HidP_Input) || !ReadCaps(HidP_Output)) return false;
    const HIDP_CAPS& caps = m_descriptor.Caps();
    const qm::hid::ParserFunctions& fn = m_descriptor.Fn();

    // Each report that holds an indicator, starting from the parser's empty
    // report; a report the parser cannot build takes its indicators with it.
    const ULONG outputLength = caps.OutputReportByteLength;
    // Pointers, not copies, so that clearing `present` below takes the light out of the layout
    // itself.
    ControlSlot* indicators[4] = {&m_ring, &m_offHook, &m_mute, &m_hold};
    if (outputLength) {
        unsigned char ids[kMaxOutputs];
        int count = 0;
        // In order of report id, each once.
        for (ControlSlot* slot : indicators) {
            // A report shared by several lights is listed once. Four lights give at most four ids,
            // so kMaxOutputs must be no less than that.
            if (!slot->present || std::find(ids, ids + count, slot->reportId) != ids + count) continue;
            int at = count++;
            // Insertion from the end: with ids 2 and 5 held, a new 3 moves 5 up one place and
            // lands between them.
            for (; at > 0 && ids[at - 1] > slot->reportId; --at) ids[at] = ids[at - 1];
            ids[at] = slot->reportId;
        }
        // At least one block is asked for, since calloc of nothing may return null, which would
        // pass for a lack of memory.
        m_outputs = qm::MallocPtr<unsigned char>(calloc(count ? count : 1, outputLength));
        if (!m_outputs) return false;
        for (int i = 0; i < count; ++i) {
            // Placed by the reports kept so far, not by i, so a skipped report leaves no gap. If
            // ids 1, 2 and 3 are tried and 2 fails, 3 goes into the second block and
            // m_outputIds[1] is 3.
            unsigned char* report = m_outputs.Get() + static_cast<size_t>(m_outputCount) * outputLength;
            if (fn.InitializeReportForID(HidP_Output, ids[i], m_descriptor.Data(), AsReport(report), outputLength) ==
                HIDP_STATUS_SUCCESS) {
                m_outputIds[m_outputCount++] = ids[i];
                continue;
            }
            for (ControlSlot* slot : indicators) {
                if (slot->reportId == ids[i]) slot->present = false;
            }
        }
    } else {
        for (ControlSlot* slot : indicators) slot->present = false;
    }

    const ULONG inputLength = caps.InputReportByteLength;
    if (inputLength) {
        m_input = qm::MallocPtr<unsigned char>(calloc(inputLength, 1));
        m_usages = qm::MallocPtr<USAGE>(calloc(m_maxInputUsages ? m_maxInputUsages : 1, sizeof(USAGE)));
        if (!m_input || !m_usages) return false;
    }
    m_read = true;
    // Lights are not required: a headset with a hook switch and no indicator is still usable. The
    // output side then simply has no reports.
    m_usable = caps.UsagePage == kPageTelephony && (caps.Usage == kTelephonyHeadset || caps.Usage == kTelephonyPhone) &&
               m_inputs[kControlHookSwitch].present && inputLength > 0;
    return m_usable;
}

// Sets `carried` for each control the report contains, which keeps "off" apart from "not in this
// report". False when the report holds no known control or the parser rejects its buttons.
bool TelephonyLayout::Decode(const unsigned char* report, int size, ControlStates* states) {
    *states = ControlStates();
    const ULONG length = m_descriptor.Caps().InputReportByteLength;
    if (!m_read || size <= 0 || !m_input) return false;
    // The parser reads whole reports, report number first.
    unsigned char* whole = m_input.Get();
    memset(whole, 0, length);
    // Without report ids the device sends none, but the parser still expects a leading zero: 01 00
    // becomes 00 01 00, and whole[0] matches slots with id 0.
    const size_t offset = m_numbered ? 0 : 1;
    // A longer report is cut and a shorter one is padded by the zeros set above. The subtraction
    // cannot wrap, since m_input exists only when the length is at least 1.
    const size_t n = std::min<size_t>(static_cast<size_t>(size), length - offset);
    memcpy(whole + offset, report, n);

    const qm::hid::ParserFunctions& fn = m_descriptor.Fn();
    bool buttonsRead = false;
    ULONG pressed = 0;
    bool any = false;
    for (int c = 0; c < kControlCount; ++c) {
        const ControlSlot& slot = m_inputs[c];
        if (!slot.present || slot.reportId != whole[0]) continue;
        if (slot.isValue) {
            ULONG value = 0;
            // An unreadable value only leaves its own control uncarried, while a failed button
            // list below gives up the whole report.
            if (fn.GetUsageValue(HidP_Input, kPageTelephony, 0, kControlUsages[c], &value, m_descriptor.Data(),
                                 AsReport(whole), length) != HIDP_STATUS_SUCCESS)
                continue;
            states->on[c] = value != 0;
        } else {
            // One call returns all pressed telephony buttons, so it is made at the first button
            // control and its list serves the rest.
            if (!buttonsRead) {
                pressed = m_maxInputUsages;
                if (fn.GetUsages(HidP_Input, kPageTelephony, 0, m_usages.Get(), &pressed, m_descriptor.Data(),
                                 AsReport(whole), length) != HIDP_STATUS_SUCCESS)
                    return false;
                buttonsRead = true;
            }
            const USAGE* list = m_usages.Get();
            states->on[c] = std::find(list, list + pressed, kControlUsages[c]) != list + pressed;
        }
        states->carried[c] = true;
        any = true;
    }
    return any;
}

// `controls` is the state events are judged against, `reported` what the device last sent; with no
// `reported` they are one mask. Suppose a caller cleared the hook bit in `controls` while
// `reported` still has it: a report with the hook off again has not moved, so there is no lift.
// The next on-hook report only clears `reported`, and the lift after that gives offHook. A report
// that fails to decode changes neither mask.
bool TelephonyLayout::Track(const unsigned char* report, int size, unsigned char* controls, ControlEvents* events,
                            unsigned char* reported) {
    *events = ControlEvents();
    ControlStates states;
    if (!Decode(report, size, &states)) return false;
    unsigned char* last = reported ? reported : controls;
    // Only what changed is an event: a device repeats its state in every
    // report.
    bool rising[kControlCount], falling[kControlCount];
    for (int c = 0; c < kControlCount; ++c) {
        const unsigned char bit = static_cast<unsigned char>(1u << c);
        const bool before = (*controls & bit) != 0;
        const bool moved = states.carried[c] && states.on[c] != ((*last & bit) != 0);
        // A control that is not carried, or only repeats its last report, keeps the judged state
        // and so raises no event.
        const bool now = moved ? states.on[c] : before;
        rising[c] = now && !before;
        falling[c] = !now && before;
        if (now) *controls |= bit;
        else *controls &= static_cast<unsigned char>(~bit);
        if (states.carried[c] && states.on[c]) *last |= bit;
        else if (states.carried[c]) *last &= static_cast<unsigned char>(~bit);
    }
    events->offHook = rising[kControlHookSwitch];
    events->onHook = falling[kControlHookSwitch];
    // A latched Drop stays where each press leaves it: every change is one.
    events->drop = rising[kControlDrop] || (m_inputs[kControlDrop].latched && falling[kControlDrop]);
    // A momentary button counts on press and not on release; a latched one changes once per press,
    // so both directions count.
    auto pressed = [&](Control c) { return rising[c] || (m_inputs[c].latched && falling[c]); };
    events->flash = pressed(kControlFlash);
    events->holdPressed = pressed(kControlHold);
    events->redial = pressed(kControlRedial);
    // A latched mute is a switch with a position: 1 when it turns on, 0 when it turns off, and the
    // default is kept when it did not move. A momentary one can only ask for a toggle.
    if (m_inputs[kControlPhoneMute].latched) {
        if (rising[kControlPhoneMute] || falling[kControlPhoneMute]) events->muteSwitchedTo = rising[kControlPhoneMute];
    } else {
        events->mutePressed = rising[kControlPhoneMute];
    }
    return true;
}

// Tells whether this layout produces the same bytes as a table of known reports, lighting one
// indicator per row. An empty table, a row longer than the report or an indicator no report holds
// gives false.
bool TelephonyLayout::BuildsAs(const DescribedIndicator* table, int rows) {
    const size_t length = m_descriptor.Caps().OutputReportByteLength;
    bool all = rows > 0;
    for (int r = 0; r < rows && all; ++r) {
        const DescribedIndicator& row = table[r];
        if (row.size > length) {
            all = false;
            break;
        }
        int index = 0;
        while (index < m_outputCount && !OutputHolds(index, row.indicator)) ++index;
        size_t size = 0;
        const unsigned char* built = index < m_outputCount ? BuildOutput(index, row.indicator, &size) : nullptr;
        all = built && size == length && memcmp(built, row.bytes, row.size) == 0;
        // The row may be shorter than the report, but what follows must be zero: for a 2-byte row
        // in a 4-byte report, bytes 2 and 3 are checked.
        for (size_t i = row.size; all && i < size; ++i) all = built[i] == 0;
        // `built` points into the stored report, so the light is put out only after the
        // comparison, leaving that report with its indicators off.
        if (built) BuildOutput(index, 0, &size);
    }
    return all;
}

// Anything other than ring, off-hook or hold yields the mute slot. The slot may be absent, so
// `present` has to be checked.
const ControlSlot& TelephonyLayout::Output(Indicator i) const {
    return i == kIndicatorRing ? m_ring : i == kIndicatorOffHook ? m_offHook : i == kIndicatorHold ? m_hold : m_mute;
}

unsigned TelephonyLayout::Indicators() const {
    return (m_ring.present ? kIndicatorRing : 0u) | (m_offHook.present ? kIndicatorOffHook : 0u) |
           (m_mute.present ? kIndicatorMute : 0u) | (m_hold.present ? kIndicatorHold : 0u);
}

// One matching indicator of `which` is enough, and an empty mask matches nothing. `present` is
// tested as well because an undeclared slot still has some id in it.
bool TelephonyLayout::OutputHolds(int index, unsigned which) const {
    if (index < 0 || index >= m_outputCount) return false;
    const unsigned char id = m_outputIds[index];
    return ((which & kIndicatorRing) && m_ring.present && m_ring.reportId == id) ||
           ((which & kIndicatorOffHook) && m_offHook.present && m_offHook.reportId == id) ||
           ((which & kIndicatorMute) && m_mute.present && m_mute.reportId == id) ||
           ((which & kIndicatorHold) && m_hold.present && m_hold.reportId == id);
}

// A light declared as a value is written as 1 or 0; one declared as a button is added to or
// removed from the report's set of usages.
bool TelephonyLayout::SetIndicator(unsigned char* report, const ControlSlot& slot, unsigned short usage, bool on) {
    const ULONG length = m_descriptor.Caps().OutputReportByteLength;
    const qm::hid::ParserFunctions& fn = m_descriptor.Fn();
    if (slot.isValue) {
        return fn.SetUsageValue(HidP_Output, kPageLed, 0, usage, on ? 1 : 0, m_descriptor.Data(), AsReport(report),
                                length) == HIDP_STATUS_SUCCESS;
    }
    USAGE list[1] = {usage};
    ULONG n = 1;
    NTSTATUS status = on ? fn.SetUsages(HidP_Output, kPageLed, 0, list, &n, m_descriptor.Data(), AsReport(report), length)
                         : fn.UnsetUsages(HidP_Output, kPageLed, 0, list, &n, m_descriptor.Data(), AsReport(report),
                                          length);
    // Unsetting an indicator that is already off is no failure.
    return status == HIDP_STATUS_SUCCESS || (!on && status == HIDP_STATUS_BUTTON_NOT_PRESSED);
}

// `values` is the full state, not a change: a light of this report missing from it is turned off,
// and lights of other reports are ignored. The pointer leads into the layout's own buffer, so the
// bytes must be used before the same report is built again or the layout is reset. For an index
// out of range it returns null and leaves `length` untouched.
const unsigned char* TelephonyLayout::BuildOutput(int index, unsigned values, size_t* length) {
    if (index < 0 || index >= m_outputCount) return nullptr;
    const ULONG size = m_descriptor.Caps().OutputReportByteLength;
    unsigned char* report = m_outputs.Get() + static_cast<size_t>(index) * size;
    const unsigned char id = m_outputIds[index];
    const struct {
        const ControlSlot& slot;
        unsigned short usage;
        Indicator indicator;
    } kinds[] = {{m_ring, kLedRing, kIndicatorRing}, {m_offHook, kLedOffHook, kIndicatorOffHook},
                 {m_mute, kLedMute, kIndicatorMute}, {m_hold, kLedHold, kIndicatorHold}};
    for (const auto& k : kinds) {
        if (k.slot.present && k.slot.reportId == id) SetIndicator(report, k.slot, k.usage, (values & k.indicator) != 0);
    }
    *length = size;
    return report;
}

}  // namespace QM
