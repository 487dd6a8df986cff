// What a device hands in is not trusted: reports of every length, strings
// that fill their buffers without a terminator, paths at and past every
// limit. Every copy must stay inside its buffer. Neither AddressSanitizer nor
// UBSan exists for i686 mingw, so the caller's buffers sit between guard
// bytes that must come back untouched, and the bytes inside a buffer but
// past what was delivered must stay as they were.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "hid_fixture.h"
#include "qmhost/hid.h"
#include "sim/sim_bus.h"

namespace {

using namespace hidtest;

// A buffer of n elements with guards on both sides; every element starts
// as the fill, so untouched parts can be told.
template <typename T>
class Guarded {
public:
    static const size_t kGuard = 32;
    static T Fill() { return static_cast<T>(0xA5A5); }

    explicit Guarded(size_t n) : m_n(n), m_memory(n + 2 * kGuard, Fill()) {}
    T* Data() { return m_memory.data() + kGuard; }
    const T* Data() const { return m_memory.data() + kGuard; }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (m_memory[i] != Fill() || m_memory[kGuard + m_n + i] != Fill()) return false;
        }
        return true;
    }
    // Elements [from, n) still hold the fill.
    bool UntouchedFrom(size_t from) const {
        for (size_t i = from; i < m_n; ++i) {
            if (Data()[i] != Fill()) return false;
        }
        return true;
    }

private:
    size_t m_n;
    std::vector<T> m_memory;
};

// ---- input reports of every length ----

// The caller's lengths tried against a device whose reports are l bytes.
std::vector<size_t> CallerLengths(size_t l) {
    std::set<size_t> lengths = {0, 1, 2, 63, 64, 65, 80, 100, l, l + 1};
    if (l > 0) lengths.insert(l - 1);
    return std::vector<size_t>(lengths.begin(), lengths.end());
}

sim::Report Pattern(size_t length, unsigned char first) {
    sim::Report r(length);
    for (size_t i = 0; i < length; ++i) r[i] = static_cast<unsigned char>(0x40 + i);
    if (length) r[0] = first;
    return r;
}

class ReportLengths : public HidBusTest, public ::testing::WithParamInterface<bool> {};

// For every input report length 0 to 80, numbered (first byte not 0) or
// not, and for every interesting caller length: the result counts what was
// delivered, never more than the caller's length, the bytes are the
// report's, and nothing outside them was written.
TEST_P(ReportLengths, EveryLengthStaysInsideTheCallersBuffer) {
    const bool numbered = GetParam();
    for (unsigned short l = 0; l <= 80; ++l) {
        SCOPED_TRACE("input report length " + std::to_string(l));
        sim::DeviceConfig c = Telephony(3, l, 3);
        c.path = sim::HidPath(0x0B0E, 0x0412, 3, l);
        sim::Device& d = bus.AddDevice(c);
        hid_device* device = Open(d);
        ASSERT_NE(device, nullptr);
        DeviceCloser closer(device);
        const sim::Report report = Pattern(l, numbered ? 0x05 : 0x00);
        // What the library may hand on: the report without a leading 0.
        const sim::Report payload =
            !numbered && !report.empty() ? sim::Report(report.begin() + 1, report.end()) : report;
        for (size_t length : CallerLengths(l)) {
            SCOPED_TRACE("caller length " + std::to_string(length));
            // Longer than the device's length: the driver cuts it.
            sim::Report sent = report;
            sent.resize(l + 7, 0x3C);
            d.PushInput(sent);
            Guarded<unsigned char> buffer(length);
            const int n = hid_read_timeout(device, buffer.Data(), length, 2000);
            const size_t expected = std::min(length, payload.size());
            ASSERT_EQ(n, static_cast<int>(expected));
            EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + expected, buffer.Data()));
            EXPECT_TRUE(buffer.UntouchedFrom(expected)) << "wrote past the report";
            ASSERT_TRUE(buffer.GuardsIntact()) << "wrote outside the caller's buffer";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportLengths, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Numbered" : "Unnumbered";
                         });

// A device that claims no input report at all: reads deliver nothing and
// write nothing.
TEST_F(HidBusTest, ADeviceWithoutInputReportsDeliversNothing) {
    sim::Device& d = bus.AddDevice(Telephony(3, 0, 0));
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    d.PushInput(Pattern(40, 0x05));
    Guarded<unsigned char> buffer(64);
    EXPECT_EQ(hid_read_timeout(device, buffer.Data(), 64, 2000), 0);
    EXPECT_TRUE(buffer.UntouchedFrom(0));
    EXPECT_TRUE(buffer.GuardsIntact());
    const unsigned char report[] = {0x02, 0x01};
    EXPECT_EQ(hid_write(device, report, sizeof(report)), 2) << "no output length: sent as it is";
}

// Output reports of every length against every output report length: the
// filled copy is exactly the device's length, the caller's bytes first.
TEST_F(HidBusTest, WritesOfEveryLengthFillToTheDevicesLength) {
    for (unsigned short out = 0; out <= 80; out += 1) {
        sim::DeviceConfig c = Telephony(3, 3, out);
        c.path = sim::HidPath(0x0B0E, 0x0412, 3, out);
        sim::Device& d = bus.AddDevice(c);
        hid_device* device = Open(d);
        ASSERT_NE(device, nullptr);
        DeviceCloser closer(device);
        for (size_t length : {size_t(0), size_t(1), size_t(out ? out - 1 : 0), size_t(out), size_t(out + 1)}) {
            SCOPED_TRACE("output length " + std::to_string(out) + ", write of " + std::to_string(length));
            d.ClearWrites();
            const sim::Report data = Pattern(length, 0x02);
            const int n = hid_write(device, data.data(), data.size());
            const size_t sent = std::max<size_t>(length, out);
            if (sent == 0) continue;  // nothing to send: what the system says is its own
            ASSERT_EQ(n, static_cast<int>(sent));
            ASSERT_EQ(d.Writes().size(), 1u);
            sim::Report expected = data;
            expected.resize(sent, 0x00);
            EXPECT_EQ(d.Writes()[0], expected);
        }
    }
}

// ---- device strings ----

struct StringOp {
    const char* name;
    int (*get)(hid_device*, wchar_t*, size_t);
};

void PrintTo(const StringOp& op, std::ostream* os) { *os << op.name; }

int IndexedTwo(hid_device* device, wchar_t* string, size_t maxlen) {
    return hid_get_indexed_string(device, 2, string, maxlen);
}

const StringOp kStringOps[] = {
    {"Manufacturer", hid_get_manufacturer_string},
    {"Product", hid_get_product_string},
    {"Serial", hid_get_serial_number_string},
    {"Indexed", IndexedTwo},
};

class DeviceStrings : public HidBusTest, public ::testing::WithParamInterface<StringOp> {};

// Strings of several lengths, read with every maxlen from 1 to past their
// end: the driver fills a short buffer without a terminator, the library
// still ends the string inside it and writes nothing past maxlen.
TEST_P(DeviceStrings, FillTheirBufferAndStayTerminatedInsideIt) {
    const StringOp& op = GetParam();
    int instance = 0;
    for (size_t textLength : {size_t(0), size_t(1), size_t(31), size_t(126), size_t(255), size_t(600)}) {
        std::wstring text;
        for (size_t i = 0; i < textLength; ++i) text += static_cast<wchar_t>(L'A' + i % 26);
        sim::DeviceConfig c = Telephony();
        c.path = sim::HidPath(0x0B0E, 0x0412, 3, ++instance);
        c.manufacturer = c.product = c.serial = text.c_str();
        sim::Device& d = bus.AddDevice(c);
        d.SetIndexedString(2, text.c_str());
        hid_device* device = Open(d);
        ASSERT_NE(device, nullptr);
        DeviceCloser closer(device);
        for (size_t maxlen = 1; maxlen <= textLength + 3; ++maxlen) {
            if (maxlen > 40 && maxlen + 3 < textLength) maxlen = textLength - 3;  // the middle says nothing new
            SCOPED_TRACE("text of " + std::to_string(textLength) + ", maxlen " + std::to_string(maxlen));
            Guarded<wchar_t> buffer(maxlen);
            ASSERT_EQ(op.get(device, buffer.Data(), maxlen), 0);
            ASSERT_TRUE(buffer.GuardsIntact()) << "wrote past maxlen";
            const wchar_t* end = std::find(buffer.Data(), buffer.Data() + maxlen, L'\0');
            ASSERT_NE(end, buffer.Data() + maxlen) << "no terminator inside the buffer";
            EXPECT_EQ(std::wstring(buffer.Data()), text.substr(0, std::min(textLength, maxlen - 1)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, DeviceStrings, ::testing::ValuesIn(kStringOps),
                         [](const ::testing::TestParamInfo<StringOp>& info) { return info.param.name; });

// The enumeration reads each string into 512 characters of its own: a
// string that fills them, or runs past, is cut and ended at 511.
TEST_F(HidBusTest, EnumeratedStringsAtTheBufferLimitAreCutAndEnded) {
    const size_t kLengths[] = {0, 510, 511, 512, 513, 4000};
    std::vector<std::wstring> texts;
    for (size_t i = 0; i < sizeof(kLengths) / sizeof(kLengths[0]); ++i) {
        texts.push_back(std::wstring(kLengths[i], static_cast<wchar_t>(L'a' + i)));
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        sim::DeviceConfig c = Telephony();
        c.path = sim::HidPath(0x0B0E, 0x0412, 3, static_cast<int>(i));
        c.manufacturer = c.product = c.serial = texts[i].c_str();
        bus.AddDevice(c);
    }
    hid_device_info* list = hid_enumerate(0, 0);
    size_t i = 0;
    for (hid_device_info* d = list; d; d = d->next, ++i) {
        ASSERT_LT(i, texts.size());
        const std::wstring expected = texts[i].substr(0, std::min<size_t>(texts[i].size(), 511));
        for (const wchar_t* s : {d->serial_number, d->manufacturer_string, d->product_string}) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(std::wstring(s), expected) << "string " << i;
        }
    }
    EXPECT_EQ(i, texts.size());
    hid_free_enumeration(list);
}

// ---- paths ----

std::string LongPath(size_t length, const std::string& tail = "") {
    std::string path = "\\\\?\\hid#vid_0b0e&pid_0412&mi_03#";
    std::string end = tail + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    if (path.size() + end.size() < length) path += std::string(length - path.size() - end.size(), 'p');
    return path + end;
}

struct PathCase {
    const char* name;
    std::string path;
    int interfaceNumber;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const std::string kHead = "\\\\?\\hid#vid_0b0e&pid_0412";

const PathCase kPaths[] = {
    {"MarkerAtTheVeryEnd", kHead + "#7&1&0&0000&mi_", -1},
    {"MarkerThenNonHex", kHead + "&mi_zz#7&1#{4d1e55b2}", -1},
    {"MarkerThenSeparator", kHead + "&mi_#&mi_04#7&1", -1},
    {"MarkerThenSpaceAndDigits", kHead + "&mi_ 7#7&1", 7},
    {"MarkerThenSign", kHead + "&mi_-2#7&1", -2},
    {"MarkerThenHexPrefix", kHead + "&mi_0x1f#7&1", 31},
    {"LargestNumber", kHead + "&mi_7fffffff#7&1", 0x7FFFFFFF},
    {"NumberPastTheLargest", kHead + "&mi_123456789abcdef#7&1", 0x7FFFFFFF},
    {"NumberPastTheSmallest", kHead + "&mi_-123456789abcdef#7&1", INT_MIN},
    {"LongRunOfZeros", kHead + "&mi_" + std::string(5000, '0') + "c#7&1", 12},
    {"Path259", LongPath(259), 3},
    {"Path260", LongPath(260), 3},
    {"Path261", LongPath(261), 3},
    {"Path4096", LongPath(4096), 3},
    {"Path65536", LongPath(65536), 3},
    {"Path1M", LongPath(1 << 20), 3},
};

class Paths : public HidBusTest, public ::testing::WithParamInterface<PathCase> {};

// The record carries the whole path, the interface number is read within
// it, and the path opens the device.
TEST_P(Paths, AreCopiedWholeAndParsedInBounds) {
    const PathCase& p = GetParam();
    sim::DeviceConfig c = Telephony();
    c.path = p.path;
    sim::Device& d = bus.AddDevice(c);
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(strlen(list->path), p.path.size());
    EXPECT_EQ(list->path, p.path);
    EXPECT_EQ(list->interface_number, p.interfaceNumber);
    hid_device* device = hid_open_path(list->path);
    hid_free_enumeration(list);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(d.OpenHandles(), 1);
    hid_close(device);
}

INSTANTIATE_TEST_SUITE_P(Cases, Paths, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

}  // namespace
