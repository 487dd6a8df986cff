/*
 * Answers hid.dll's HidP_ parser calls from a plain list of declared fields (a UsageDescription)
 * instead of real preparsed data. HidPExport hands out the entry points; each one first builds a
 * Call, which applies injected failures, finds the description behind the preparsed data and,
 * where a report is passed, checks its type and length. Fields and Find then pick the matching
 * fields, and the bit helpers read or change the report in place. UsageDevice and FillUsageCaps
 * give a device's config and caps their lengths and counts from the same list, so what a device
 * announces agrees with what the parser accepts.
 */
#include "sim/sim_hidp.h"

#include <string.h>

namespace sim {
namespace {

// A one-bit field counts as a button unless it is marked as a value; every wider field is a value.
// The button and value functions split the fields by this test alone, so no field shows up in
// both.
bool IsButton(const UsageField& f) { return f.bitSize == 1 && !f.value; }

// The fields of a type that pass `keep`, in reverse order of declaration.
template <typename Keep>
std::vector<const UsageField*> Fields(const UsageDescription& d, HIDP_REPORT_TYPE type, Keep keep) {
    std::vector<const UsageField*> out;
    for (auto it = d.fields.rbegin(); it != d.fields.rend(); ++it) {
        // A field with page 0 stays invisible to the parser functions, though ReportLength still
        // counts its bits. The pointers lead into d.fields, so the description must outlive the
        // result.
        if (it->type == type && it->page != 0 && keep(*it)) out.push_back(&*it);
    }
    return out;
}

// The main item's bits: variable, and constant, relative, no preferred state
// as declared.
USHORT BitField(const UsageField& f) {
    // Bit 1 is set for every field, so a plain absolute field gives 0x02, a relative one 0x06 and
    // a constant relative one 0x07.
    return static_cast<USHORT>(0x02 | (f.constant ? 0x01 : 0) | (f.relative ? 0x04 : 0) | (f.latched ? 0x20 : 0));
}

// Bit offsets start after the report-number byte, hence the 1 +. Bit 10 is bit 2 of report[2].
bool GetBit(const unsigned char* report, unsigned bit) { return (report[1 + bit / 8] >> (bit % 8)) & 1; }

void SetBit(unsigned char* report, unsigned bit, bool on) {
    unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
    if (on) report[1 + bit / 8] |= mask;
    else report[1 + bit / 8] &= static_cast<unsigned char>(~mask);
}

// Gathers the field lowest bit first, so it may straddle bytes: 4 bits at offset 6 take the top
// two bits of report[1], then the low two of report[2]. The result is not sign-extended, and bits
// past the 32nd are left out.
ULONG GetBits(const unsigned char* report, const UsageField& f) {
    ULONG v = 0;
    for (unsigned i = 0; i < f.bitSize && i < 32; ++i) v |= ULONG(GetBit(report, f.bitOffset + i)) << i;
    return v;
}

// Bits of v that the field has no room for are dropped without an error: 0x1F put into a 4-bit
// field stores 0xF. Neighbouring fields keep their bits.
void SetBits(unsigned char* report, const UsageField& f, ULONG v) {
    for (unsigned i = 0; i < f.bitSize && i < 32; ++i) SetBit(report, f.bitOffset + i, (v >> i) & 1);
}

// The prologue every parser function shares.
struct Call {
    // Shares ownership, so the field pointers taken from the description hold for as long as the
    // Call does.
    std::shared_ptr<const UsageDescription> d;
    NTSTATUS status = HIDP_STATUS_SUCCESS;

    // site: where the library called the parser function (the fault sweep
    // fails each site once).
    Call(const char* name, PHIDP_PREPARSED_DATA data, const void* site) {
        // Asked before any argument is looked at, so an injected failure wins over bad data.
        if (HidCallFails(name, site)) {
            status = HIDP_STATUS_INTERNAL_ERROR;
        } else if (!PreparsedUsages(data, &d)) {
            status = HIDP_STATUS_INVALID_PREPARSED_DATA;
        } else if (!d) {
            // A device described by its lengths alone has no fields.
            static const std::shared_ptr<const UsageDescription> kEmpty(new UsageDescription{0, 0, {}});
            // With no fields every report length is 0, so functions that take a report end in
            // HIDP_STATUS_INVALID_REPORT_LENGTH and the caps functions in
            // HIDP_STATUS_USAGE_NOT_FOUND.
            d = kEmpty;
        }
    }
    // Also checks the report: its type's whole length.
    Call(const char* name, PHIDP_PREPARSED_DATA data, HIDP_REPORT_TYPE type, PCHAR report, ULONG length,
         const void* site)
        : Call(name, data, site) {
        if (status != HIDP_STATUS_SUCCESS) return;
        // The length must match exactly; a longer buffer is refused too. That is what lets the
        // callers read byte 0 and any field's bits without bounds checks of their own. The test
        // for 0 is needed because a type without fields has length 0, which would otherwise match
        // an empty buffer.
        if (type != HidP_Input && type != HidP_Output && type != HidP_Feature) status = HIDP_STATUS_INVALID_REPORT_TYPE;
        else if (!report || length == 0 || length != ReportLength(*d, type)) status = HIDP_STATUS_INVALID_REPORT_LENGTH;
    }
};

// The field of that usage in the report, or why there is none.
const UsageField* Find(const UsageDescription& d, HIDP_REPORT_TYPE type, USAGE page, USAGE usage, bool button,
                       unsigned char reportId, NTSTATUS* status) {
    // Searches across all report ids first, so that a usage the device lacks can be told from one
    // that belongs to another report.
    auto all = Fields(d, type, [&](const UsageField& f) {
        return f.page == page && f.usage == usage && IsButton(f) == button;
    });
    if (all.empty()) {
        *status = HIDP_STATUS_USAGE_NOT_FOUND;
        return nullptr;
    }
    for (const UsageField* f : all) {
        // When one report declares a usage twice, the later declaration wins, since Fields runs
        // backwards. The status is left alone on success, so callers must start it at
        // HIDP_STATUS_SUCCESS.
        if (f->reportId == reportId) return f;
    }
    *status = HIDP_STATUS_INCOMPATIBLE_REPORT_ID;
    return nullptr;
}

NTSTATUS NTAPI SimHidP_GetButtonCaps(HIDP_REPORT_TYPE type, PHIDP_BUTTON_CAPS caps, PUSHORT length,
                                     PHIDP_PREPARSED_DATA data) {
    Call call("HidP_GetButtonCaps", data, __builtin_return_address(0));
    if (call.status != HIDP_STATUS_SUCCESS) return call.status;
    // A null array is accepted only with a length of 0.
    if (!length || (*length && !caps)) return HIDP_STATUS_NULL;
    auto fields = Fields(*call.d, type, IsButton);
    if (fields.empty()) {
        *length = 0;
        return HIDP_STATUS_USAGE_NOT_FOUND;
    }
    USHORT n = 0;
    for (const UsageField* f : fields) {
        // Fills what fits and stops. With three buttons and room for two, the caller gets two
        // entries, a length of 2 and HIDP_STATUS_BUFFER_TOO_SMALL; the length never tells how many
        // were needed.
        if (n == *length) break;
        HIDP_BUTTON_CAPS c = {};
        c.UsagePage = f->page;
        c.ReportID = f->reportId;
        c.BitField = BitField(*f);
        // Every field is reported as lying directly in the top-level collection. IsRange stays 0
        // from the initialiser, so NotRange is the half of the union to read.
        c.LinkUsage = call.d->usage;
        c.LinkUsagePage = call.d->page;
        c.IsAbsolute = !f->relative;
        c.NotRange.Usage = f->usage;
        c.NotRange.DataIndex = n;
        caps[n++] = c;
    }
    bool whole = n == fields.size();
    *length = n;
    return whole ? HIDP_STATUS_SUCCESS : HIDP_STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS NTAPI SimHidP_GetValueCaps(HIDP_REPORT_TYPE type, PHIDP_VALUE_CAPS caps, PUSHORT length,
                                    PHIDP_PREPARSED_DATA data) {
    Call call("HidP_GetValueCaps", data, __builtin_return_address(0));
    if (call.status != HIDP_STATUS_SUCCESS) return call.status;
    if (!length || (*length && !caps)) return HIDP_STATUS_NULL;
    // Takes whatever is not a button, including one-bit fields marked as values.
    auto fields = Fields(*call.d, type, [](const UsageField& f) { return !IsButton(f); });
    if (fields.empty()) {
        *length = 0;
        return HIDP_STATUS_USAGE_NOT_FOUND;
    }
    USHORT n = 0;
    for (const UsageField* f : fields) {
        if (n == *length) break;
        HIDP_VALUE_CAPS c = {};
        c.UsagePage = f->page;
        c.ReportID = f->reportId;
        c.BitField = BitField(*f);
        c.LinkUsage = call.d->usage;
        c.LinkUsagePage = call.d->page;
        c.IsAbsolute = !f->relative;
        c.BitSize = f->bitSize;
        c.ReportCount = 1;
        c.LogicalMin = 0;
        // 8 bits give 255. From 31 bits on the maximum is fixed, because LONG has 32 bits on
        // Windows and shifting 1L by 31 would overflow it.
        c.LogicalMax = f->bitSize >= 31 ? 0x7FFFFFFF : (1L << f->bitSize) - 1;
        c.NotRange.Usage = f->usage;
        c.NotRange.DataIndex = n;
        caps[n++] = c;
    }
    bool whole = n == fields.size();
    *length = n;
    return whole ? HIDP_STATUS_SUCCESS : HIDP_STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS NTAPI SimHidP_GetUsages(HIDP_REPORT_TYPE type, USAGE page, USHORT, PUSAGE list, PULONG length,
                                 PHIDP_PREPARSED_DATA data, PCHAR report, ULONG reportLength) {
    // The report is checked here, before r[0] is read below. The unnamed USHORT, the link
    // collection, is ignored.
    Call call("HidP_GetUsages", data, type, report, reportLength, __builtin_return_address(0));
    if (call.status != HIDP_STATUS_SUCCESS) return call.status;
    if (!length || (*length && !list)) return HIDP_STATUS_NULL;
    const unsigned char* r = reinterpret_cast<const unsigned char*>(report);
    auto onPage = Fields(*call.d, type, [&](const UsageField& f) { return IsButton(f) && f.page == page; });
    if (onPage.empty()) return HIDP_STATUS_USAGE_NOT_FOUND;
    std::vector<USAGE> pressed;
    // Tells a report with no button down, which succeeds with length 0, from a report that has no
    // buttons of this page.
    bool inReport = false;
    for (const UsageField* f : onPage) {
        if (f->reportId != r[0]) continue;
        inReport = true;
        if (GetBit(r, f->bitOffset)) pressed.push_back(f->usage);
    }
    if (!inReport) return HIDP_STATUS_INCOMPATIBLE_REPORT_ID;
    // Nothing is copied when the list is too short, and the length becomes the number needed:
    // three pressed with room for two gives 3. The caps functions differ here, as they fill part
    // of the array.
    if (pressed.size() > *length) {
        *length = static_cast<ULONG>(pressed.size());
        return HIDP_STATUS_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < pressed.size(); ++i) list[i] = pressed[i];
    *length = static_cast<ULONG>(pressed.size());
    return HIDP_STATUS_SUCCESS;
}

NTSTATUS NTAPI SimHidP_GetUsageValue(HIDP_REPORT_TYPE type, USAGE page, USHORT, USAGE usage, PULONG value,
                                     PHIDP_PREPARSED_DATA data, PCHAR report, ULONG reportLength) {
    Call call("HidP_GetUsageValue", data, type, report, reportLength, __builtin_return_address(0));
    if (call.status != HIDP_STATUS_SUCCESS) return call.status;
    if (!value) return HIDP_STATUS_NULL;
    const unsigned char* r = reinterpret_cast<const unsigned char*>(report);
    NTSTATUS status = HIDP_STATUS_SUCCESS;
    // Byte 0 of the report chooses which report's field is read, so the caller must have it set.
    const UsageField* f = Find(*call.d, type, page, usage, false, r[0], &status);
    if (!f) return status;
    *value = GetBits(r, *f);
    return HIDP_STATUS_SUCCESS;
}

NTSTATUS NTAPI SimHidP_InitializeReportForID(HIDP_REPORT_TYPE type, UCHAR reportId, PHIDP_PREPARSED_DATA data,
                                             PCHAR report, ULONG reportLength) {
    Call call("HidP_InitializeReportForID", data, type, report, reportLength, __builtin_return_address(0));
    if (call.status != HIDP_STATUS_SUCCESS) return call.status;
    // An id whose fields all have page 0 counts as not existing. The length checked by Call is
    // that of the type's longest report, whichever id is asked for.
    auto ofId = Fields(*call.d, type, [&](const UsageField& f) { return f.reportId == reportId; });
    if (ofId.empty()) return HIDP_STATUS_REPORT_DOES_NOT_EXIST;
    memset(report, 0, reportLength);
    // Must follow the memset. The set and get functions find their fields by this byte.
    report[0] = static_cast<CHAR>(reportId);
    return HIDP_STATUS_SUCCESS;
}

NTSTATUS SetOrUnset(const char* name, bool set, HIDP_REPORT_TYPE type, USAGE page, PUSAGE list, PULONG length,
                    PHIDP_PREPARSED_DATA data, PCHAR report, ULONG reportLength, const void* site) {
    Call call(name, data, type, report, reportLength, site);
    if (call.status != HIDP_STATUS_SUCCESS) return call.status;
    if (!length || (*length && !list)) return HIDP_STATUS_NULL;
    unsigned char* r = reinterpret_cast<unsigned char*>(report);
    for (ULONG i = 0; i < *length; ++i) {
        if (list[i] == 0) continue;  // the parser passes over zeros
        NTSTATUS status = HIDP_STATUS_SUCCESS;
        const UsageField* f = Find(*call.d, type, page, list[i], true, r[0], &status);
        // Releasing a button that is already up is an error, while pressing one that is already
        // down succeeds.
        if (f && !set && !GetBit(r, f->bitOffset)) status = HIDP_STATUS_BUTTON_NOT_PRESSED;
        // The usages before this one stay applied, and the length becomes the index of the one
        // that failed: if the second of three is unknown, the first is set, the third untouched
        // and the length is 1.
        if (status != HIDP_STATUS_SUCCESS) {
            *length = i;
            return status;
        }
        SetBit(r, f->bitOffset, set);
    }
    return HIDP_STATUS_SUCCESS;
}

NTSTATUS NTAPI SimHidP_SetUsages(HIDP_REPORT_TYPE type, USAGE page, USHORT, PUSAGE list, PULONG length,
                                 PHIDP_PREPARSED_DATA data, PCHAR report, ULONG reportLength) {
    // The return address is taken here and passed down, because inside SetOrUnset it would point
    // at this wrapper and not at the library's call.
    return SetOrUnset("HidP_SetUsages", true, type, page, list, length, data, report, reportLength,
                      __builtin_return_address(0));
}

NTSTATUS NTAPI SimHidP_UnsetUsages(HIDP_REPORT_TYPE type, USAGE page, USHORT, PUSAGE list, PULONG length,
                                   PHIDP_PREPARSED_DATA data, PCHAR report, ULONG reportLength) {
    return SetOrUnset("HidP_UnsetUsages", false, type, page, list, length, data, report, reportLength,
                      __builtin_return_address(0));
}

NTSTATUS NTAPI SimHidP_SetUsageValue(HIDP_REPORT_TYPE type, USAGE page, USHORT, USAGE usage, ULONG value,
                                     PHIDP_PREPARSED_DATA data, PCHAR report, ULONG reportLength) {
    Call call("HidP_SetUsageValue", data, type, report, reportLength, __builtin_return_address(0));
    if (call.status != HIDP_STATUS_SUCCESS) return call.status;
    unsigned char* r = reinterpret_cast<unsigned char*>(report);
    NTSTATUS status = HIDP_STATUS_SUCCESS;
    const UsageField* f = Find(*call.d, type, page, usage, false, r[0], &status);
    if (!f) return status;
    // A value too large for the field is cut to its low bits and the call still succeeds.
    SetBits(r, *f, value);
    return HIDP_STATUS_SUCCESS;
}

template <typename F>
FARPROC AsProc(F f) {
    // Going through void* avoids the compiler's warning about casts between unlike function types.
    // The caller must cast back to the exact signature before calling.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f));
}

}  // namespace

unsigned short ReportLength(const UsageDescription& description, HIDP_REPORT_TYPE type) {
    unsigned bits = 0;
    bool any = false;
    for (const UsageField& f : description.fields) {
        if (f.type != type) continue;
        any = true;
        // Uses the furthest end, not the sum of sizes, so gaps count and reports with different
        // ids share the longest length.
        unsigned end = f.bitOffset + f.bitSize;
        if (end > bits) bits = end;
    }
    // Rounds up to whole bytes and adds the report-number byte: fields ending at bit 11 give 1 + 2
    // = 3. A type without fields gives 0, not 1.
    return any ? static_cast<unsigned short>(1 + (bits + 7) / 8) : 0;
}

bool DeclaresOutput(const UsageDescription& description, unsigned char reportId) {
    for (const UsageField& f : description.fields) {
        // Fields with page 0 count here, unlike in the parser functions.
        if (f.type == HidP_Output && f.reportId == reportId) return true;
    }
    return false;
}

DeviceConfig UsageDevice(DeviceConfig base, const UsageDescription& description) {
    // Usage, lengths and fields given in base are overwritten; the rest of it is kept.
    base.usagePage = description.page;
    base.usage = description.usage;
    base.inputReportLength = ReportLength(description, HidP_Input);
    base.outputReportLength = ReportLength(description, HidP_Output);
    base.featureReportLength = ReportLength(description, HidP_Feature);
    // Keeps a copy, so the caller's description may go away afterwards.
    base.usages = std::make_shared<const UsageDescription>(description);
    return base;
}

void FillUsageCaps(const UsageDescription* d, HIDP_CAPS* caps) {
    // Without a description the caps are left as the caller filled them.
    if (!d) return;
    auto count = [&](HIDP_REPORT_TYPE type, bool buttons) {
        USHORT n = 0;
        for (const UsageField& f : d->fields) {
            // Must stay the same filter as in Fields, or the counts would no longer match the
            // entries that the caps functions return.
            if (f.type == type && f.page != 0 && IsButton(f) == buttons) ++n;
        }
        return n;
    };
    caps->NumberLinkCollectionNodes = 1;
    caps->NumberInputButtonCaps = count(HidP_Input, true);
    caps->NumberInputValueCaps = count(HidP_Input, false);
    caps->NumberOutputButtonCaps = count(HidP_Output, true);
    caps->NumberOutputValueCaps = count(HidP_Output, false);
    caps->NumberFeatureButtonCaps = count(HidP_Feature, true);
    caps->NumberFeatureValueCaps = count(HidP_Feature, false);
}

FARPROC HidPExport(const char* name) {
    static const struct {
        const char* name;
        FARPROC proc;
    } kExports[] = {
        {"HidP_GetButtonCaps", AsProc(SimHidP_GetButtonCaps)},
        {"HidP_GetValueCaps", AsProc(SimHidP_GetValueCaps)},
        {"HidP_GetUsages", AsProc(SimHidP_GetUsages)},
        {"HidP_GetUsageValue", AsProc(SimHidP_GetUsageValue)},
        {"HidP_InitializeReportForID", AsProc(SimHidP_InitializeReportForID)},
        {"HidP_SetUsages", AsProc(SimHidP_SetUsages)},
        {"HidP_UnsetUsages", AsProc(SimHidP_UnsetUsages)},
        {"HidP_SetUsageValue", AsProc(SimHidP_SetUsageValue)},
    };
    for (const auto& e : kExports) {
        // The match is exact and case-sensitive, and name must not be null. A name outside the
        // table, such as HidP_GetCaps, gives null.
        if (strcmp(e.name, name) == 0) return e.proc;
    }
    return nullptr;
}

}  // namespace sim
