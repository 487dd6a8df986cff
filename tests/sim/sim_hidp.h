// Devices described by their usages on the simulated bus, and hid.dll's
// report parser (HidP_GetButtonCaps, HidP_GetValueCaps, HidP_GetUsages,
// HidP_GetUsageValue, HidP_InitializeReportForID, HidP_SetUsages,
// HidP_UnsetUsages, HidP_SetUsageValue) served over that description.
//
//   sim::UsageDescription headset{0x0B, 0x05, {
//       {HidP_Input, 1, 0x0B, 0x20, 0},           // report 1 bit 0: Hook Switch
//       {HidP_Output, 2, 0x08, 0x18, 2}}};         // report 2 bit 2: LED Ring
//   sim::Device& d = bus.AddDevice(sim::UsageDevice({.path = ..., .vendorId = ...}, headset));
//
// Bit offsets count from the first byte after the report number, which every
// report has (0 on a device that numbers no reports), as the parser sees it.
// The parser's answers follow Windows': capabilities in reverse order of
// declaration; HIDP_STATUS_USAGE_NOT_FOUND for a usage the report type
// lacks, HIDP_STATUS_INCOMPATIBLE_REPORT_ID for one that only another report
// has, HIDP_STATUS_INVALID_REPORT_LENGTH unless the report is exactly the
// type's length, HIDP_STATUS_BUTTON_NOT_PRESSED when unsetting a button that
// is not set. Each function is counted and can be failed by name like the
// bus's own hid.dll functions (it then returns HIDP_STATUS_INTERNAL_ERROR),
// and hidden with Bus::HideExport.
#ifndef QMHOST_TESTS_SIM_SIM_HIDP_H
#define QMHOST_TESTS_SIM_SIM_HIDP_H

#include <windows.h>
#include <hidsdi.h>
#include <hidpi.h>

#include <memory>
#include <vector>

#include "sim/sim_bus.h"

namespace sim {

// One control, indicator or other field.
struct UsageField {
    HIDP_REPORT_TYPE type;
    unsigned char reportId;  // 0 on a device that numbers no reports
    unsigned short page;
    unsigned short usage;
    unsigned short bitOffset;
    unsigned short bitSize = 1;  // 1: a button; more: a value
    bool latched = false;        // declared with no preferred state
    bool value = false;          // a one-bit field declared as a value
    bool relative = false;       // declared relative
    bool constant = false;       // declared constant, with its usage all the same
};
// A field on page 0 is padding: it gives the report its length and has no
// capability.

struct UsageDescription {
    unsigned short page;   // the top-level collection
    unsigned short usage;
    std::vector<UsageField> fields;
};

// The report length of a type, report number included (0: none of it).
unsigned short ReportLength(const UsageDescription& description, HIDP_REPORT_TYPE type);
// Whether the description has an output report of that number.
bool DeclaresOutput(const UsageDescription& description, unsigned char reportId);

// `base` with the collection's usage and the report lengths of the
// description, which the bus then parses.
DeviceConfig UsageDevice(DeviceConfig base, const UsageDescription& description);

// ---- between the bus and the parser (not for tests) ----

// The parser function of that name, or null.
FARPROC HidPExport(const char* name);
// The capability counts of a described device into caps.
void FillUsageCaps(const UsageDescription* description, HIDP_CAPS* caps);
// Provided by the bus: the description behind preparsed data it handed out
// (false for data it does not know); whether the call of that name is to
// fail (counted, and checked for a call after hid.dll was unloaded); site is
// the library's code that called it.
bool PreparsedUsages(PHIDP_PREPARSED_DATA data, std::shared_ptr<const UsageDescription>* description);
bool HidCallFails(const char* name, const void* site);

}  // namespace sim

#endif  // QMHOST_TESTS_SIM_SIM_HIDP_H
