/*
 * Loads the report parsing functions of hid.dll into a table and uses them to read one interface's
 * preparsed data and capabilities. Bind must succeed before Read, which needs the device handle
 * only until it returns. A descriptor points at the parser's own table and frees its data through
 * it, so it must be reset before the parser is reset or bound again.
 */
#include "hid/parser.h"

#include <string.h>

#include <utility>

#include "hid/binding.h"
#include "support/platform.h"

namespace qm {
namespace hid {
namespace {

// Must follow the field order of ParserFunctions: the asserts compare only count and size, so
// swapped names would still compile.
const char* const kParserEntryPoints[] = {
    "HidD_GetPreparsedData", "HidD_FreePreparsedData", "HidP_GetCaps",
    "HidP_GetButtonCaps",    "HidP_GetValueCaps",      "HidP_GetUsages",
    "HidP_GetUsageValue",    "HidP_InitializeReportForID", "HidP_SetUsages",
    "HidP_UnsetUsages",      "HidP_SetUsageValue",
};
const size_t kParserEntryCount = sizeof(kParserEntryPoints) / sizeof(kParserEntryPoints[0]);
static_assert(kParserEntryCount == sizeof(ParserFunctions) / sizeof(FARPROC), "one name per entry point");

}  // namespace

bool Parser::Bind() {
    Reset();
    // From the system directory, as the family's binding loads it.
    UniqueModule module(LoadSystemLibrary("hid.dll"));
    if (!module) return false;
    FARPROC found[kParserEntryCount];
    if (FindEntryPoints(module.Get(), kParserEntryPoints, kParserEntryCount, found) >= 0) return false;
    static_assert(sizeof(ParserFunctions) == sizeof(found), "ParserFunctions holds only the entry points");
    memcpy(&m_functions, found, sizeof(found));
    // Moved in last, so Bound turns true only with a full table; an earlier return leaves the
    // parser empty.
    m_module = std::move(module);
    return true;
}

void Parser::Reset() {
    m_functions = ParserFunctions();
    m_module.Reset();
}

ParsedDescriptor& ParsedDescriptor::operator=(ParsedDescriptor&& other) noexcept {
    if (this != &other) {
        Reset();
        m_functions = std::exchange(other.m_functions, nullptr);
        m_data = std::exchange(other.m_data, nullptr);
        m_caps = other.m_caps;
    }
    return *this;
}

bool ParsedDescriptor::Read(const Parser& parser, const char* path) {
    Reset();
    if (!parser.Bound() || !path) return false;
    UniqueHandle device(Api().CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                          nullptr));
    if (!device) return false;
    const ParserFunctions& fn = parser.Fn();
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!fn.GetPreparsedData(device.Get(), &data) || !data) return false;
    // Both members are set before GetCaps so that Reset can free the data if it fails.
    m_functions = &fn;
    m_data = data;
    if (fn.GetCaps(m_data, &m_caps) != HIDP_STATUS_SUCCESS) {
        Reset();
        return false;
    }
    return true;
}

void ParsedDescriptor::Reset() {
    // m_functions is set whenever m_data is, so one test covers both.
    if (m_data) m_functions->FreePreparsedData(m_data);
    m_data = nullptr;
    m_functions = nullptr;
    m_caps = HIDP_CAPS();
}

}  // namespace hid
}  // namespace qm
