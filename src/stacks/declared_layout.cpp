#include "stacks/declared_layout.h"

namespace QM {

void DeclaredLayout::ReadCandidate(const char* path) {
    m_candidate.Reset();
    if (!m_parser.Bound() && !m_parser.Bind()) return;
    m_candidate.Read(m_parser, path);
}

void DeclaredLayout::Choose(const DescribedIndicator* table, int rows, const DescribedIndicator* hold) {
    m_layout.Swap(m_candidate);
    m_candidate.Reset();
    m_controls = 0;
    m_values = 0;
    // A layout that declares no telephony control and no indicator says
    // nothing about the family's reports (a code byte of the vendor's own):
    // they stand, as they do where the descriptor cannot be read.
    const bool declaresAny = m_layout.Indicators() != 0 || m_layout.Input(kControlHookSwitch).present ||
                             m_layout.Input(kControlDrop).present || m_layout.Input(kControlPhoneMute).present;
    m_drives = m_layout.Read() && declaresAny && !m_layout.BuildsAs(table, rows);
    if (m_drives) m_holdLed = (m_layout.Indicators() & kIndicatorHold) != 0;
    else m_holdLed = m_layout.Read() && hold && m_layout.BuildsAs(hold, 1);
    m_actions = (m_holdLed || (m_layout.Read() && m_layout.DeclaresHoldControl()) ? kCanHold : 0u) |
                (m_layout.Read() && m_layout.DeclaresRedial() ? kCanRedial : 0u);
}

bool DeclaredLayout::Show(hid_device* device, unsigned which, unsigned values) {
    m_values = (m_values & ~which) | (values & which);
    for (int i = 0; i < m_layout.OutputCount(); ++i) {
        if (!m_layout.OutputHolds(i, which)) continue;
        size_t length = 0;
        const unsigned char* report = m_layout.BuildOutput(i, m_values, &length);
        if (report && (!device || hid_write(device, report, length) < 0)) return false;
    }
    return true;
}

}  // namespace QM
