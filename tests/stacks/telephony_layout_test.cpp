// The layout lists every usage a collection declares on the telephony and
// LED pages, however many: a support engineer reads the device's indicators
// from `qmhostctl devices`, and a usage left out reads as one the device
// lacks.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "sim/telephony_shapes.h"
#include "stacks/telephony_layout.h"

namespace {

using namespace telephonytest;

std::set<std::pair<bool, unsigned short>> Listed(const QM::TelephonyLayout& layout, unsigned short page) {
    std::set<std::pair<bool, unsigned short>> listed;
    for (int i = 0; i < layout.FoundCount(); ++i) {
        if (layout.Found(i).page == page) listed.insert({layout.Found(i).output, layout.Found(i).usage});
    }
    return listed;
}

// A key pad of 60 buttons declared before the indicators.
sim::UsageDescription KeypadHeadset() {
    sim::UsageDescription d = StandardHeadset();
    for (unsigned short i = 0; i < 60; ++i) d.fields.push_back(In(1, kTelephony, 0x100 + i, 2 + i));
    return d;
}

struct Case {
    const char* name;
    sim::UsageDescription description;
    size_t inputs, outputs;  // on the telephony and LED pages together
    std::vector<unsigned short> leds;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FoundUsages : public ::testing::TestWithParam<Case> {};

TEST_P(FoundUsages, EveryUsageIsListed) {
    sim::Bus bus;
    sim::Device& device = bus.AddDevice(sim::UsageDevice(Interface(0x0B0E, 0x0420, 3), GetParam().description));
    {
        qm::hid::Parser parser;
        ASSERT_TRUE(parser.Bind());
        QM::TelephonyLayout layout;
        layout.Read(parser, device.Config().path.c_str());
        ASSERT_TRUE(layout.Read());
        EXPECT_TRUE(layout.FoundComplete());
        size_t inputs = 0, outputs = 0;
        for (int i = 0; i < layout.FoundCount(); ++i) ++(layout.Found(i).output ? outputs : inputs);
        EXPECT_EQ(inputs, GetParam().inputs);
        EXPECT_EQ(outputs, GetParam().outputs);
        const auto leds = Listed(layout, kLed);
        for (unsigned short led : GetParam().leds) EXPECT_EQ(leds.count({true, led}), 1u) << "LED " << std::hex << led;
    }
    EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
}

// The SPEAK 510's inputs come first, its indicators after them (here its
// key pad is one value; the real one's buttons filled a fixed table before
// Off-Hook was reached); a key pad of 60 buttons does the same.
const Case kCases[] = {
    {"speak510", Speak510Telephony(), 9, 8, {kLedOffHook, 0x1E, kLedMute, kLedRing, 0x20, kLedMicrophone, 0x2A}},
    {"sixty_key_pad", KeypadHeadset(), 62, 3, {kLedMute, kLedOffHook, kLedRing}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, FoundUsages, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
