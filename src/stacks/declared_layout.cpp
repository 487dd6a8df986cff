#include "stacks/declared_layout.h"

#include "stacks/machinery.h"

namespace QM {

void WriteIndicators(TelephonyLayout& layout, hid_device* device, unsigned which, unsigned values) {
    for (int i = 0; i < layout.OutputCount(); ++i) {
        if (!layout.OutputHolds(i, which)) continue;
        size_t length = 0;
        const unsigned char* report = layout.BuildOutput(i, values, &length);
        if (report) StackMachinery::Write(device, report, length);
    }
}

void DeclaredLayout::ReadCandidate(const char* path) {
    m_candidate.Reset();
    if (!m_parser.Bound() && !m_parser.Bind()) return;
    m_candidate.Read(m_parser, path);
}

void DeclaredLayout::Choose(const DescribedIndicator* table, int rows) {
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
}

void DeclaredLayout::Show(hid_device* device, unsigned which, unsigned values) {
    m_values = (m_values & ~which) | (values & which);
    WriteIndicators(m_layout, device, which, m_values);
}

}  // namespace QM
