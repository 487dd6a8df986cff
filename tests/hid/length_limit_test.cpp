// Lengths that a 32-bit count and an int result cannot carry: refused before
// anything reaches the system, on both targets (on x86_64 a length past 4 GiB
// would otherwise be cut to its low 32 bits and "succeed").
#include <windows.h>

#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "hid_fixture.h"

namespace {

using hidtest::DeviceCloser;
using hidtest::HidBusTest;
using hidtest::SystemText;
using hidtest::Telephony;

struct LengthCase {
    const char* name;
    // The platform call that would carry the data.
    const char* platformCall;
    std::function<int(hid_device*, unsigned char*, size_t)> call;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

const LengthCase kCalls[] = {
    {"Write", "WriteFile", [](hid_device* d, unsigned char* b, size_t n) { return hid_write(d, b, n); }},
    {"SendFeature", "HidD_SetFeature",
     [](hid_device* d, unsigned char* b, size_t n) { return hid_send_feature_report(d, b, n); }},
    {"GetFeature", "DeviceIoControl",
     [](hid_device* d, unsigned char* b, size_t n) { return hid_get_feature_report(d, b, n); }},
};

// The first length refused, the largest one, and on x86_64 one whose low 32
// bits are a plausible report length.
std::vector<size_t> TooLong() {
    std::vector<size_t> lengths = {static_cast<size_t>(INT_MAX), SIZE_MAX};
#ifdef _WIN64
    lengths.push_back(static_cast<size_t>(0x100000003ull));
#endif
    return lengths;
}

class LengthLimit : public HidBusTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LengthLimit, RefusesWhatTheResultCannotCarry) {
    sim::Device& d = bus.AddDevice(Telephony(3, 3, 3));
    d.SetFeatureReply(0x05, {0x05, 0x11, 0x22});
    hid_device* device = Open(d);
    ASSERT_NE(device, nullptr);
    DeviceCloser closer(device);
    unsigned char buffer[3] = {0x05, 0x01, 0x00};
    long before = bus.CallCount(GetParam().platformCall);
    for (size_t length : TooLong()) {
        SCOPED_TRACE(std::to_string(length));
        EXPECT_EQ(GetParam().call(device, buffer, length), -1);
        ASSERT_NE(hid_error(device), nullptr);
        EXPECT_EQ(std::wstring(hid_error(device)), SystemText(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(bus.CallCount(GetParam().platformCall), before) << "nothing reached the system";
    EXPECT_TRUE(d.Writes().empty());
    EXPECT_TRUE(d.FeatureSends().empty());

    // The same call with the real length still works.
    EXPECT_EQ(GetParam().call(device, buffer, sizeof(buffer)), 3);
}

INSTANTIATE_TEST_SUITE_P(Calls, LengthLimit, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

}  // namespace
