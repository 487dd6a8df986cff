// qmhostctl devices: the HID interfaces that qmhost.dll enumerates, and the
// stack that would take each.
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <vector>

#include "hid/container_id.h"
#include "hid/parser.h"
#include "qmhost/hid.h"
#include "stacks/families.h"
#include "stacks/report_reasons.h"
#include "stacks/telephony_layout.h"
#include "text.h"

namespace {

// GetProcAddress returns an untyped address, so these must match the exported functions in
// parameters and calling convention; the compiler cannot check it.
typedef hid_device_info*(QMHOST_CALL* EnumerateFn)(unsigned short, unsigned short);
typedef void(QMHOST_CALL* FreeEnumerationFn)(hid_device_info*);

int BadArgument(const char* message, const char* detail) {
    PrintError("qmhostctl: devices: %s%s (see qmhostctl --help)\n", message, detail);
    return 2;
}

// A 16-bit id in hexadecimal, with or without "0x".
bool ParseId(const char* text, unsigned short* id) {
    // strtoul itself would skip a leading space and accept a sign: with the 32-bit unsigned long
    // of Windows, "-FFFFFFFF" would wrap to 1 and pass the range check.
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = strtoul(text, &end, 16);
    // Rejects overflow, text without digits, trailing characters as in "12G4", and values above 16
    // bits such as "10000", which is 65536. On failure *id keeps its value.
    if (errno || end == text || *end || value > 0xFFFF) return false;
    *id = static_cast<unsigned short>(value);
    return true;
}

// The family by vendor, then the role by the family's interface rule, or
// why none takes it.
std::string StackFor(const hid_device_info& d) {
    // "Telephony" names the telephony stack alone (the line after this one):
    // a vendor stack's interface on the telephony page is its call-control one.
    const QM::FamilyInfo* f = QM::FamilyOfVendor(d.vendor_id);
    char why[128];
    if (!f) {
        snprintf(why, sizeof(why), "none (vendor %04X is no family's)", d.vendor_id);
        return why;
    }
    const std::string family = f->name;
    if (d.usage_page == 0xFF00) return family + ", as its vendor-page interface";
    if (d.usage_page != 0x000B) {
        snprintf(why, sizeof(why), "none (%s takes usage pages 000B and FF00, this is %04X)", f->name, d.usage_page);
        return why;
    }
    if (f->telephonyRule == QM::kRuleTwoByteInput) {
        if (d.input_report_length == 2) return family + ", as its call-control interface";
        snprintf(why, sizeof(why), "none (%s's call-control input report is 2 bytes, this one %u)", f->name,
                 d.input_report_length);
        return why;
    }
    if (d.usage == 0x0005) return family + ", as its call-control interface";
    snprintf(why, sizeof(why), "none (%s takes the Headset collection, usage 0005; this is %04X)", f->name, d.usage);
    return why;
}

// Needs the page as well as the usage, since numbers repeat across pages: 0x20 is "Hook Switch" on
// 0x0B and "LED Hold" on 0x08. Returns null for a pair outside the table, and the caller then
// prints the numbers.
const char* UsageName(unsigned short page, unsigned short usage) {
    static const struct {
        unsigned short page, usage;
        const char* name;
    } kNames[] = {
        {0x0B, 0x20, "Hook Switch"}, {0x0B, 0x21, "Flash"},    {0x0B, 0x24, "Redial"},
        {0x0B, 0x26, "Drop"},        {0x0B, 0x2F, "Phone Mute"}, {0x08, 0x09, "LED Mute"},
        {0x08, 0x17, "LED Off-Hook"}, {0x08, 0x18, "LED Ring"}, {0x08, 0x20, "LED Hold"},
        {0x08, 0x21, "LED Microphone"},
    };
    for (const auto& n : kNames) {
        if (n.page == page && n.usage == usage) return n.name;
    }
    return nullptr;
}

// The telephony and LED usages the interface's descriptor declares (read
// with hid.dll's parser in this process), and whether the telephony stack
// would take the interface.
void PrintTelephonyUsages(const qm::hid::Parser& parser, const hid_device_info& d) {
    if (!parser.Bound()) {
        Print("  telephony usages: unknown (hid.dll's parser is missing)\n");
        return;
    }
    QM::TelephonyLayout layout;
    bool takes = layout.Read(parser, d.path);
    // Every usage the layout holds, on the telephony and LED pages.
    for (int direction = 0; direction < 2; ++direction) {
        std::string list;
        for (int i = 0; i < layout.FoundCount(); ++i) {
            const QM::FoundUsage& u = layout.Found(i);
            if (u.output != (direction == 1)) continue;
            char text[64];
            const char* name = UsageName(u.page, u.usage);
            if (name) snprintf(text, sizeof(text), "%s", name);
            else snprintf(text, sizeof(text), "0x%02X:0x%02X", u.page, u.usage);
            list += list.empty() ? "" : ", ";
            list += text;
            snprintf(text, sizeof(text), " (report %u%s)", u.reportId, u.isValue ? ", value" : "");
            list += text;
        }
        Print("  telephony %s: %s\n", direction ? "outputs" : "inputs", list.empty() ? "none" : list.c_str());
    }
    if (takes) {
        Print("  telephony stack: would take it (without a device choice, the last such interface is taken)\n");
    } else if (d.usage_page == 0x000B && d.usage != 0x0005 && d.usage != 0x0001) {
        Print("  telephony stack: passes it over: usage %04X is neither Headset nor Phone\n", d.usage);
    } else {
        Print("  telephony stack: passes it over: %s\n", QM::WhyLayoutUnusable(layout));
    }
}

std::string Quoted(const wchar_t* text) { return text ? "\"" + Utf8(text) + "\"" : "(none)"; }

HMODULE LoadQmhost() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    char* slash = n ? strrchr(path, '\\') : nullptr;
    HMODULE module = nullptr;
    // sizeof counts the terminator, so the name needs 12 bytes from the backslash on, and the
    // backslash may stand at offset 248 at most in the 260-byte buffer.
    if (slash && static_cast<size_t>(slash - path) + sizeof("\\qmhost.dll") <= sizeof(path)) {
        strcpy(slash, "\\qmhost.dll");
        module = LoadLibraryA(path);
    }
    // Without a DLL beside the program, the bare name leaves the choice of folder to the system's
    // search order.
    return module ? module : LoadLibraryA("qmhost.dll");
}

}  // namespace

// argv holds the arguments after "devices".
int Devices(int argc, char** argv) {
    unsigned short vendorId = 0;
    unsigned short productId = 0;
    for (int i = 0; i < argc; i += 2) {
        bool vid = strcmp(argv[i], "--vid") == 0;
        if (!vid && strcmp(argv[i], "--pid") != 0) return BadArgument("unknown argument ", argv[i]);
        if (i + 1 >= argc) return BadArgument("missing value for ", argv[i]);
        if (!ParseId(argv[i + 1], vid ? &vendorId : &productId))
            return BadArgument("not a 16-bit hexadecimal id: ", argv[i + 1]);
    }

    HMODULE module = LoadQmhost();
    if (!module) {
        PrintError("qmhostctl: cannot load qmhost.dll (error %lu)\n", GetLastError());
        return 1;
    }
    EnumerateFn enumerate =
        reinterpret_cast<EnumerateFn>(reinterpret_cast<void*>(GetProcAddress(module, "hid_enumerate")));
    FreeEnumerationFn freeEnumeration =
        reinterpret_cast<FreeEnumerationFn>(reinterpret_cast<void*>(GetProcAddress(module, "hid_free_enumeration")));
    if (!enumerate || !freeEnumeration) {
        PrintError("qmhostctl: qmhost.dll lacks hid_enumerate or hid_free_enumeration\n");
        FreeLibrary(module);
        return 1;
    }

    qm::hid::Parser parser;
    parser.Bind();
    hid_device_info* list = enumerate(vendorId, productId);
    int count = 0;
    for (hid_device_info* d = list; d; d = d->next) ++count;
    Print("%d HID interface%s", count, count == 1 ? "" : "s");
    if (vendorId || productId) Print(" (vendor %04X, product %04X; 0 is any)", vendorId, productId);
    Print(":\n");
    // Read by the library's own code (linked in), as a stack reads them.
    std::vector<const char*> paths;
    for (hid_device_info* d = list; d; d = d->next) paths.push_back(d->path);
    std::vector<qm::ContainerId> containers(paths.size());
    if (!paths.empty()) qm::hid::ReadContainerIds(paths.data(), static_cast<int>(paths.size()), containers.data());
    size_t index = 0;
    for (hid_device_info* d = list; d; d = d->next, ++index) {
        Print("%s\n", d->path);
        Print("  vendor 0x%04X  product 0x%04X  release 0x%04X\n", d->vendor_id, d->product_id, d->release_number);
        Print("  usage page 0x%04X  usage 0x%04X  interface %d\n", d->usage_page, d->usage, d->interface_number);
        Print("  input report %u bytes  output report %u bytes\n", d->input_report_length, d->output_report_length);
        Print("  manufacturer %s\n", Quoted(d->manufacturer_string).c_str());
        Print("  product %s\n", Quoted(d->product_string).c_str());
        Print("  serial %s\n", Quoted(d->serial_number).c_str());
        char container[40];
        qm::FormatContainerId(containers[index], container);
        Print("  container id %s\n", container);
        Print("  vendor stack: %s\n", StackFor(*d).c_str());
        PrintTelephonyUsages(parser, *d);
    }
    freeEnumeration(list);
    FreeLibrary(module);
    return 0;
}
