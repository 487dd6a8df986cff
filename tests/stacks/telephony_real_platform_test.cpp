// The telephony stack's descriptor walk on the real platform: under Wine,
// its own hid.dll parser over the descriptors of Wine's virtual devices,
// none of which is a telephony device.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hid/parser.h"
#include "native_skip.h"
#include "qmhost/hid.h"
#include "stacks/stack_fixture.h"
#include "stacks/telephony_layout.h"

namespace {

// Runs the parser, the layout reader and the whole stack against whatever HID interfaces the
// system lists, with no simulated bus. The enumeration's page and usage for each path serve as the
// reference that the layout's own reading of the same descriptor must match. Each test first goes
// through the native skip, and the walk also skips when the list comes back empty.
struct Interface {
    std::string path;
    unsigned short usagePage;
    unsigned short usage;
};

// A failed hid_init gives an empty list, which the walk below treats the same as having no
// interfaces.
std::vector<Interface> AllInterfaces() {
    std::vector<Interface> found;
    if (hid_init() != 0) return found;
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) {
        // The path is copied into a string because freeing the enumeration releases the original.
        if (d->path) found.push_back({d->path, d->usage_page, d->usage});
    }
    hid_free_enumeration(list);
    hid_exit();
    return found;
}

TEST(TelephonyRealPlatform, ParserBindsApartFromTheFamily) {
    QMHOST_NATIVE_SKIP("hid.dll is the system's");
    qm::hid::Parser parser;
    ASSERT_TRUE(parser.Bind()) << "hid.dll lacks one of the parser's functions";
    EXPECT_NE(parser.Fn().GetButtonCaps, nullptr);
    EXPECT_NE(parser.Fn().SetUsageValue, nullptr);
    parser.Reset();
    EXPECT_FALSE(parser.Bound());
}

TEST(TelephonyRealPlatform, WalksEveryDescriptorAndFindsNoTelephonyDevice) {
    QMHOST_NATIVE_SKIP("hid.dll is the system's");
    std::vector<Interface> interfaces = AllInterfaces();
    if (interfaces.empty()) GTEST_SKIP() << "no HID interface (run wineboot -i in the prefix)";
    qm::hid::Parser parser;
    ASSERT_TRUE(parser.Bind());
    int read = 0;
    for (const Interface& i : interfaces) {
        QM::TelephonyLayout layout;
        EXPECT_FALSE(layout.Read(parser, i.path.c_str())) << i.path << " taken for a telephony device";
        // Read returns false for a readable descriptor too, so the lengths tell the cases apart:
        // both zero means there are no caps to compare.
        if (!layout.Caps().InputReportByteLength && !layout.Caps().OutputReportByteLength) continue;
        ++read;
        EXPECT_EQ(layout.Caps().UsagePage, i.usagePage) << i.path;
        EXPECT_EQ(layout.Caps().Usage, i.usage) << i.path;
        EXPECT_FALSE(layout.Input(QM::kControlHookSwitch).present) << i.path;
        for (int f = 0; f < layout.FoundCount(); ++f) {
            EXPECT_NE(layout.Found(f).page, QM::kPageTelephony) << i.path;
        }
    }
    // Keeps the loop from passing when every interface was skipped.
    EXPECT_GT(read, 0) << "no descriptor could be read for a query";
}

TEST(TelephonyRealPlatform, StackStartsWithNoDeviceAndStopsClean) {
    QMHOST_NATIVE_SKIP("hid.dll is the system's");
    stacktest::RecordingSink sink;
    {
        // The inner scope destroys the stack before the sink is checked, so events raised during
        // shutdown would count too.
        QM::CQMHostStackTelephony stack;
        ASSERT_TRUE(stack.Start(&sink));
        EXPECT_EQ(QM::StackProbe::TelephonyDevice(stack), nullptr);
        EXPECT_EQ(stack.GetMuteState(), QM::MuteStateOff);
        stack.MuteOn();
        stack.SetCallRinging();
        EXPECT_EQ(stack.GetMuteState(), QM::MuteStateOn);
    }
    EXPECT_TRUE(sink.Events().empty());
    // The family is still there for the client, and can be bound afresh.
    EXPECT_EQ(hid_init(), 0);
    EXPECT_EQ(hid_exit(), 0);
}

}  // namespace
