// The exported hid_* family of the shipped qmhost.dll against test devices of
// the platform's own HID stack: enumeration, opens, reads, writes, feature
// reports and strings, parsed by the real hid.dll.
#include <wchar.h>

#include "platform/platform_fixture.h"

namespace {

using platform::Env;
using platform::Report;

struct Expected {
    platform::DeviceConfig config;
    unsigned short usagePage, usage;
    int interfaceNumber;
    unsigned short inputLength, outputLength;
};

std::vector<Expected> Catalogue() {
    return {
        {platform::JabraTelephony(), 0x000B, 0x0005, 3, 3, 3},
        {platform::JabraVendor(), 0xFF00, 0x0001, 3, 64, 64},
        {platform::LogitechTelephony(0x084C), 0x000B, 0x0005, 2, 2, 2},
        {platform::LogitechVendor(0x084C), 0xFF00, 0x0002, 2, 20, 20},
        {platform::RevolabsTelephony(), 0x000B, 0x0001, 3, 2, 0},
        {platform::RevolabsVendor(), 0xFF00, 0x0001, 3, 2, 2},
        {platform::StandardHeadset(), 0x000B, 0x0005, 0, 2, 2},
    };
}

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) out += static_cast<char>(*text);
    return out;
}

class Hid : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Env().dll.hid_init(), 0); }
    void TearDown() override {
        for (hid_device* d : opened) Env().dll.hid_close(d);
        EXPECT_EQ(Env().dll.hid_exit(), 0);
    }

    hid_device* Open(const platform::DeviceConfig& config) {
        std::string path = platform::InterfacePath(config.instanceId);
        EXPECT_FALSE(path.empty());
        hid_device* d = Env().dll.hid_open_path(path.c_str());
        EXPECT_NE(d, nullptr) << path;
        if (d) opened.push_back(d);
        return d;
    }

    // A read that waits long enough for any injected report.
    Report Read(hid_device* d, size_t length = 64) {
        std::vector<unsigned char> buffer(length);
        int n = Env().dll.hid_read_timeout(d, buffer.data(), buffer.size(), platform::kWaitMs);
        EXPECT_GE(n, 0) << Narrow(Env().dll.hid_error(d));
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }

    std::vector<hid_device*> opened;
};

TEST_F(Hid, EnumerationListsEveryCollectionWithItsFields) {
    hid_device_info* list = Env().dll.hid_enumerate(0, 0);
    for (const Expected& e : Catalogue()) {
        SCOPED_TRACE(platform::Hex({static_cast<unsigned char>(e.config.vendorId >> 8)}) + " " +
                     std::string(e.config.instanceId.begin(), e.config.instanceId.end()));
        std::string path = platform::InterfacePath(e.config.instanceId);
        const hid_device_info* found = nullptr;
        for (const hid_device_info* d = list; d; d = d->next) {
            if (d->path && _stricmp(d->path, path.c_str()) == 0) found = d;
        }
        ASSERT_NE(found, nullptr) << path;
        EXPECT_EQ(found->vendor_id, e.config.vendorId);
        EXPECT_EQ(found->product_id, e.config.productId);
        EXPECT_EQ(found->release_number, e.config.versionNumber);
        EXPECT_EQ(found->usage_page, e.usagePage);
        EXPECT_EQ(found->usage, e.usage);
        EXPECT_EQ(found->interface_number, e.interfaceNumber);
        EXPECT_EQ(found->input_report_length, e.inputLength);
        EXPECT_EQ(found->output_report_length, e.outputLength);
        EXPECT_EQ(Narrow(found->manufacturer_string), std::string(e.config.manufacturer.begin(), e.config.manufacturer.end()));
        EXPECT_EQ(Narrow(found->product_string), std::string(e.config.product.begin(), e.config.product.end()));
        if (e.config.serial.empty()) {
            EXPECT_EQ(found->serial_number, nullptr);
        } else {
            EXPECT_EQ(Narrow(found->serial_number), std::string(e.config.serial.begin(), e.config.serial.end()));
        }
    }
    Env().dll.hid_free_enumeration(list);
}

TEST_F(Hid, EnumerationFiltersByIds) {
    struct Case {
        unsigned short vendorId, productId;
        size_t count;
    };
    const Case cases[] = {
        {0x0B0E, 0, 2}, {0x0B0E, 0x0422, 2}, {0, 0x0422, 2}, {0x0B0E, 0x0423, 0}, {0x046D, 0x084C, 2}, {0x2ABF, 0, 2},
    };
    for (const Case& c : cases) {
        hid_device_info* list = Env().dll.hid_enumerate(c.vendorId, c.productId);
        size_t count = 0;
        for (const hid_device_info* d = list; d; d = d->next) {
            ++count;
            if (c.vendorId) {
                EXPECT_EQ(d->vendor_id, c.vendorId);
            }
            if (c.productId) {
                EXPECT_EQ(d->product_id, c.productId);
            }
        }
        EXPECT_EQ(count, c.count) << std::hex << c.vendorId << ":" << c.productId;
        Env().dll.hid_free_enumeration(list);
    }
}

TEST_F(Hid, OpenByIdsAndSerialAndByPath) {
    hid_device* d = Env().dll.hid_open(0x2ABF, 0x0505, L"FLX500-7");
    ASSERT_NE(d, nullptr);
    opened.push_back(d);
    EXPECT_EQ(Env().dll.hid_open(0x2ABF, 0x0505, L"FLX500-8"), nullptr);
    EXPECT_EQ(Env().dll.hid_open(0x2ABF, 0x0506, nullptr), nullptr);
    // Without a serial, the first collection of the ids; the logitech one has no serial at all.
    d = Env().dll.hid_open(0x046D, 0x084C, nullptr);
    ASSERT_NE(d, nullptr);
    opened.push_back(d);
    EXPECT_EQ(Env().dll.hid_open(0x046D, 0x084C, L"x"), nullptr);
    EXPECT_EQ(Env().dll.hid_open_path("\\\\?\\hid#vid_0b0e&pid_0422&mi_03&col09#0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"),
              nullptr);
}

// hidclass keeps a queue for each open handle: every handle gets its own copy
// of each report, and a handle gets only what came while it was open (so on
// Windows; the simulated bus has one queue per device instead).
TEST_F(Hid, EachHandleGetsEveryReportSentWhileItIsOpen) {
    const std::wstring key = platform::JabraTelephony().instanceId;
    hid_device* a = Open(platform::JabraTelephony());
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(Env().control.Inject(key, {0x02, 0x01, 0x00}));
    // Only a was open for the first report: the driver has given it to hidclass.
    ASSERT_TRUE(platform::WaitFor([&] { return Env().control.ReadsPending(key) > 0; }, platform::kWaitMs));
    hid_device* b = Open(platform::JabraTelephony());
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(Env().control.Inject(key, {0x02, 0x10, 0x00}));
    EXPECT_EQ(Read(a), (Report{0x02, 0x01, 0x00}));
    EXPECT_EQ(Read(a), (Report{0x02, 0x10, 0x00}));
    EXPECT_EQ(Read(b), (Report{0x02, 0x10, 0x00}));
    unsigned char buffer[64];
    EXPECT_EQ(Env().dll.hid_read_timeout(b, buffer, sizeof(buffer), 200), 0);
}

TEST_F(Hid, ReadsNumberedAndUnnumberedReportsInOrder) {
    platform::DeviceConfig telephony = platform::JabraTelephony();
    platform::DeviceConfig vendor = platform::JabraVendor();
    hid_device* t = Open(telephony);
    hid_device* v = Open(vendor);
    ASSERT_TRUE(t && v);
    unsigned char buffer[64];

    // Nothing sent: a limited read times out, a non-blocking one returns at once.
    EXPECT_EQ(Env().dll.hid_read_timeout(t, buffer, sizeof(buffer), 50), 0);
    EXPECT_EQ(Env().dll.hid_set_nonblocking(t, 1), 0);
    EXPECT_EQ(Env().dll.hid_read(t, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(Env().dll.hid_set_nonblocking(t, 0), 0);

    // Sent before the read: the stack keeps them, in order.
    for (unsigned char code : {0x01, 0x07, 0x10}) {
        ASSERT_TRUE(Env().control.Inject(telephony.instanceId, {0x02, code, 0x00}));
    }
    EXPECT_EQ(Read(t), (Report{0x02, 0x01, 0x00}));
    EXPECT_EQ(Read(t), (Report{0x02, 0x07, 0x00}));
    EXPECT_EQ(Read(t, 2), (Report{0x02, 0x10}));  // cut to the caller's buffer

    // A device without report ids: the 0 in front is not the caller's.
    Report data(63);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(0xA0 + i);
    ASSERT_TRUE(Env().control.Inject(vendor.instanceId, data));
    EXPECT_EQ(Read(v), data);
}

TEST_F(Hid, WritesReachTheDeviceAsWritten) {
    platform::DeviceConfig telephony = platform::JabraTelephony();
    platform::DeviceConfig vendor = platform::JabraVendor();
    hid_device* t = Open(telephony);
    hid_device* v = Open(vendor);
    ASSERT_TRUE(t && v);
    Env().control.Take(telephony.instanceId);
    Env().control.Take(vendor.instanceId);

    // Windows counts the whole report, its number included.
    const unsigned char full[3] = {0x02, 0x05, 0x00};
    EXPECT_EQ(Env().dll.hid_write(t, full, sizeof(full)), 3);
    // A short report is filled up with zeros to the device's length (the
    // stack itself refuses it: error 87).
    const unsigned char shortReport[2] = {0x02, 0x04};
    EXPECT_EQ(Env().dll.hid_write(t, shortReport, sizeof(shortReport)), 3);
    // A longer one is cut to the report's length by Wine's stack.
    const unsigned char longer[5] = {0x02, 0x03, 0x00, 0x07, 0x08};
    EXPECT_EQ(Env().dll.hid_write(t, longer, sizeof(longer)), 3);
    EXPECT_EQ(Env().control.Take(telephony.instanceId),
              (std::vector<platform::Record>{platform::Output({0x02, 0x05, 0x00}), platform::Output({0x02, 0x04, 0x00}),
                                             platform::Output({0x02, 0x03, 0x00})}));

    // Without report ids the leading 0 is the report number, not data.
    unsigned char unnumbered[64] = {0x00, 0x11, 0x22};
    EXPECT_EQ(Env().dll.hid_write(v, unnumbered, sizeof(unnumbered)), 64);
    Report expected(63, 0);
    expected[0] = 0x11;
    expected[1] = 0x22;
    EXPECT_EQ(Env().control.Take(vendor.instanceId), (std::vector<platform::Record>{platform::Output(expected)}));
}

TEST_F(Hid, FeatureReportsBothWays) {
    platform::DeviceConfig vendor = platform::RevolabsVendor();
    hid_device* d = Open(vendor);
    ASSERT_NE(d, nullptr);
    Env().control.Take(vendor.instanceId);

    ASSERT_TRUE(Env().control.SetFeatureReply(vendor.instanceId, {0x03, 0x11, 0x22, 0x33, 0x44}));
    unsigned char buffer[5] = {0x03};
    // The count includes the report number, as on Windows.
    EXPECT_EQ(Env().dll.hid_get_feature_report(d, buffer, sizeof(buffer)), 5);
    EXPECT_EQ(Report(buffer, buffer + 5), (Report{0x03, 0x11, 0x22, 0x33, 0x44}));

    const unsigned char send[5] = {0x03, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(Env().dll.hid_send_feature_report(d, send, sizeof(send)), 5);
    std::vector<platform::Record> records = Env().control.Take(vendor.instanceId);
    EXPECT_EQ(records, (std::vector<platform::Record>{{platform::kGetFeature, {0x03}},
                                                      {platform::kSetFeature, {0x03, 0xDE, 0xAD, 0xBE, 0xEF}}}))
        << platform::Describe(records);

    // A device that does not answer: the call fails with the system's text.
    ASSERT_TRUE(Env().control.SetFeatureReply(vendor.instanceId, {0x03}));
    unsigned char again[5] = {0x03};
    EXPECT_EQ(Env().dll.hid_get_feature_report(d, again, sizeof(again)), -1);
    EXPECT_NE(Env().dll.hid_error(d), nullptr);
}

// A report from a constant table, as clients keep them, is in read-only
// memory: the request must not hand it to the system as a buffer to write.
const unsigned char kConstantFeature[] = {0x03, 0xC0, 0xFF, 0xEE, 0x01};

struct ReadOnlyFeature {
    const char* name;
    bool protectedPage;  // a page made read-only, else the constant table
};
const ReadOnlyFeature kReadOnlyFeatures[] = {{"ConstTable", false}, {"ProtectedPage", true}};

class HidReadOnlyFeature : public Hid, public ::testing::WithParamInterface<ReadOnlyFeature> {};

TEST_P(HidReadOnlyFeature, ReachesTheDevice) {
    platform::DeviceConfig vendor = platform::RevolabsVendor();
    hid_device* d = Open(vendor);
    ASSERT_NE(d, nullptr);
    Env().control.Take(vendor.instanceId);
    const unsigned char* report = kConstantFeature;
    unsigned char* page = nullptr;
    if (GetParam().protectedPage) {
        page = static_cast<unsigned char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        ASSERT_NE(page, nullptr);
        memcpy(page + 4096 - sizeof(kConstantFeature), kConstantFeature, sizeof(kConstantFeature));
        DWORD old = 0;
        ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_READONLY, &old));
        report = page + 4096 - sizeof(kConstantFeature);
    }
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(report, &info, sizeof(info)), sizeof(info));
    ASSERT_EQ(info.Protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY), 0u)
        << "the report is not in read-only memory";
    EXPECT_EQ(Env().dll.hid_send_feature_report(d, report, sizeof(kConstantFeature)), 5)
        << Narrow(Env().dll.hid_error(d));
    std::vector<platform::Record> records = Env().control.Take(vendor.instanceId);
    EXPECT_EQ(records, (std::vector<platform::Record>{
                           {platform::kSetFeature, Report(kConstantFeature, kConstantFeature + 5)}}))
        << platform::Describe(records);
    if (page) VirtualFree(page, 0, MEM_RELEASE);
}

INSTANTIATE_TEST_SUITE_P(Memory, HidReadOnlyFeature, ::testing::ValuesIn(kReadOnlyFeatures),
                         [](const ::testing::TestParamInfo<ReadOnlyFeature>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Hid, StringsWithinTheirBuffers) {
    hid_device* jabra = Open(platform::JabraTelephony());
    hid_device* logitech = Open(platform::LogitechTelephony(0x084C));
    ASSERT_TRUE(jabra && logitech);
    wchar_t text[64];
    ASSERT_EQ(Env().dll.hid_get_manufacturer_string(jabra, text, 64), 0);
    EXPECT_STREQ(text, L"Jabra");
    ASSERT_EQ(Env().dll.hid_get_product_string(jabra, text, 64), 0);
    EXPECT_STREQ(text, L"Jabra SPEAK 810");
    ASSERT_EQ(Env().dll.hid_get_serial_number_string(jabra, text, 64), 0);
    EXPECT_STREQ(text, L"JS810-0001");

    // The device cuts a string to the buffer without its end; the library ends it.
    wmemset(text, L'#', 64);
    ASSERT_EQ(Env().dll.hid_get_product_string(jabra, text, 6), 0);
    EXPECT_STREQ(text, L"Jabra");
    EXPECT_EQ(text[6], L'#');

    // No serial on the device.
    EXPECT_EQ(Env().dll.hid_get_serial_number_string(logitech, text, 64), -1);
    EXPECT_NE(Env().dll.hid_error(logitech), nullptr);

    // The test device has no string table: an indexed string fails on
    // Windows as well (there the minidriver is asked and refuses; Wine's
    // hidclass refuses before asking it).
    EXPECT_EQ(Env().dll.hid_get_indexed_string(jabra, 1, text, 64), -1);
    EXPECT_NE(Env().dll.hid_error(jabra), nullptr);
}

// What the stack does with a report that does not fit its collection: the
// caller only ever sees reports of the collection's own length.
TEST_F(Hid, ReportsOfOtherShapesAreCutOrDropped) {
    platform::DeviceConfig telephony = platform::JabraTelephony();
    platform::DeviceConfig vendor = platform::JabraVendor();
    hid_device* t = Open(telephony);
    hid_device* v = Open(vendor);
    ASSERT_TRUE(t && v);
    struct Case {
        const char* what;
        bool numbered;
        Report sent;
        Report read;  // empty: dropped
    };
    const Case cases[] = {
        {"longer, numbered: cut", true, {0x02, 0x01, 0x02, 0x03, 0x04}, {0x02, 0x01, 0x02}},
        {"longer, unnumbered: cut", false, Report(64, 0x22), Report(63, 0x22)},
        // hidclass hands a report to the collection of its id, on Windows too.
        {"an id the collection lacks", true, {0x03, 0x01, 0x02}, {}},
        // Wine drops a report shorter than the collection's; the simulated
        // bus fills it up with zeros.
        {"shorter, numbered", true, {0x02, 0x01}, {}},
        {"shorter, unnumbered", false, Report(62, 0x11), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hid_device* d = c.numbered ? t : v;
        ASSERT_TRUE(Env().control.Inject(c.numbered ? telephony.instanceId : vendor.instanceId, c.sent));
        unsigned char buffer[100];
        int n = Env().dll.hid_read_timeout(d, buffer, sizeof(buffer), c.read.empty() ? 300 : platform::kWaitMs);
        ASSERT_GE(n, 0);
        EXPECT_EQ(Report(buffer, buffer + n), c.read);
    }
    // A report after them comes through as sent.
    ASSERT_TRUE(Env().control.Inject(telephony.instanceId, {0x02, 0x07, 0x00}));
    EXPECT_EQ(Read(t), (Report{0x02, 0x07, 0x00}));
}

}  // namespace

QMHOST_PLATFORM_MAIN(platform::JabraTelephony(), platform::JabraVendor(), platform::LogitechTelephony(0x084C),
                     platform::LogitechVendor(0x084C), platform::RevolabsTelephony(), platform::RevolabsVendor(),
                     platform::StandardHeadset())
