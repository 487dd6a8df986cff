// hid.dll's report descriptor parser, bound apart from the HID family's
// eleven entry points: a system without these functions keeps the whole
// family, and only what reads report layouts goes without them.
#ifndef QMHOST_HID_PARSER_H
#define QMHOST_HID_PARSER_H

#include <windows.h>
#include <hidsdi.h>
#include <hidpi.h>

#include "support/owners.h"

namespace qm {
namespace hid {

// In the order they are looked up.
struct ParserFunctions {
    BOOLEAN(NTAPI* GetPreparsedData)(HANDLE, PHIDP_PREPARSED_DATA*);
    BOOLEAN(NTAPI* FreePreparsedData)(PHIDP_PREPARSED_DATA);
    NTSTATUS(NTAPI* GetCaps)(PHIDP_PREPARSED_DATA, PHIDP_CAPS);
    NTSTATUS(NTAPI* GetButtonCaps)(HIDP_REPORT_TYPE, PHIDP_BUTTON_CAPS, PUSHORT, PHIDP_PREPARSED_DATA);
    NTSTATUS(NTAPI* GetValueCaps)(HIDP_REPORT_TYPE, PHIDP_VALUE_CAPS, PUSHORT, PHIDP_PREPARSED_DATA);
    NTSTATUS(NTAPI* GetUsages)(HIDP_REPORT_TYPE, USAGE, USHORT, PUSAGE, PULONG, PHIDP_PREPARSED_DATA, PCHAR, ULONG);
    NTSTATUS(NTAPI* GetUsageValue)(HIDP_REPORT_TYPE, USAGE, USHORT, USAGE, PULONG, PHIDP_PREPARSED_DATA, PCHAR,
                                   ULONG);
    NTSTATUS(NTAPI* InitializeReportForID)(HIDP_REPORT_TYPE, UCHAR, PHIDP_PREPARSED_DATA, PCHAR, ULONG);
    NTSTATUS(NTAPI* SetUsages)(HIDP_REPORT_TYPE, USAGE, USHORT, PUSAGE, PULONG, PHIDP_PREPARSED_DATA, PCHAR, ULONG);
    NTSTATUS(NTAPI* UnsetUsages)(HIDP_REPORT_TYPE, USAGE, USHORT, PUSAGE, PULONG, PHIDP_PREPARSED_DATA, PCHAR,
                                 ULONG);
    NTSTATUS(NTAPI* SetUsageValue)(HIDP_REPORT_TYPE, USAGE, USHORT, USAGE, ULONG, PHIDP_PREPARSED_DATA, PCHAR,
                                   ULONG);
};

// One hold on hid.dll of its own, with the parser's entry points.
class Parser {
public:
    Parser() = default;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Loads hid.dll and finds every entry point; false, holding nothing,
    // when the library or one of them is missing.
    bool Bind();
    void Reset();
    bool Bound() const { return static_cast<bool>(m_module); }
    // Valid while bound.
    const ParserFunctions& Fn() const { return m_functions; }

private:
    UniqueModule m_module;
    ParserFunctions m_functions = {};
};

// The preparsed data and capabilities of one interface. Must not outlive the
// parser it was read with.
class ParsedDescriptor {
public:
    ParsedDescriptor() = default;
    ~ParsedDescriptor() { Reset(); }
    ParsedDescriptor(ParsedDescriptor&& other) noexcept { *this = static_cast<ParsedDescriptor&&>(other); }
    ParsedDescriptor& operator=(ParsedDescriptor&& other) noexcept;
    ParsedDescriptor(const ParsedDescriptor&) = delete;
    ParsedDescriptor& operator=(const ParsedDescriptor&) = delete;

    // Opens the interface for queries only (no read or write access, so an
    // interface another process holds open still answers) and reads it.
    bool Read(const Parser& parser, const char* path);
    void Reset();

    explicit operator bool() const { return m_data != nullptr; }
    PHIDP_PREPARSED_DATA Data() const { return m_data; }
    const HIDP_CAPS& Caps() const { return m_caps; }
    const ParserFunctions& Fn() const { return *m_functions; }

private:
    const ParserFunctions* m_functions = nullptr;
    PHIDP_PREPARSED_DATA m_data = nullptr;
    HIDP_CAPS m_caps = {};
};

}  // namespace hid
}  // namespace qm

#endif  // QMHOST_HID_PARSER_H
