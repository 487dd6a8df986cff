// The advice exports: answers from the built-in name tables.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <ostream>
#include <string>

#include "qmhost/qmhost.h"

namespace {

// --- Supported-device list --------------------------------------------------

struct Record {
    // The expected name, compared as a C string with the first half of the record at the same
    // index in the list.
    const char* deviceName;
    const char* stackId;
};

// The order matters: record i of the returned list is compared with entry i here, so a record that
// moved fails as surely as one that changed.
const Record kSupported[] = {
    {"Revolabs", kStackIdRevolabs},
    {"ConferenceCam CC3000e Speakerph", kStackIdLogitech},
    {"Logi Group Speakerphone", kStackIdLogitech},
    {"ConferenceCam Connect", kStackIdLogitech},
    {"Jabra SPEAK 810", kStackIdJabra},
};

// Checks [from, size) of a fixed-size field. Passing the text's length as `from` takes in the
// terminator as well as the padding after it; with `from` at or past `size` nothing is looked at
// and the answer is true.
bool ZeroFrom(const char* field, size_t from, size_t size) {
    for (size_t i = from; i < size; ++i) {
        if (field[i] != 0) return false;
    }
    return true;
}

// The record test below walks raw bytes, so these two asserts tie the declared struct to the
// offsets it uses.
static_assert(offsetof(SupportHidDevice, deviceName) == 0, "deviceName at 0");
static_assert(offsetof(SupportHidDevice, stackId) == 1024, "stackId at 1024");

TEST(SupportedDevices, FiveRecordsReadInPlace) {
    SupportHidDevice* list = nullptr;
    int count = 0;
    QMHost_GetSupportHidDeviceList(&list, &count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 5);

    // Bytes are used instead of list[i] so that the stride itself is tested: record 1 has to start
    // at 2048 and its identifier at 3072, whatever the compiler makes of the struct.
    const char* bytes = reinterpret_cast<const char*>(list);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const char* name = bytes + 2048 * i;
        const char* id = name + 1024;
        EXPECT_STREQ(name, kSupported[i].deviceName);
        EXPECT_STREQ(id, kSupported[i].stackId);
        // The length comes from the expected text: "Revolabs" has 8 characters, so bytes 8 to 1023
        // of the field must be zero.
        EXPECT_TRUE(ZeroFrom(name, strlen(kSupported[i].deviceName), 1024)) << "name field not zero-filled";
        EXPECT_TRUE(ZeroFrom(id, strlen(kSupported[i].stackId), 1024)) << "id field not zero-filled";
    }
}

TEST(SupportedDevices, SameAddressEveryCall) {
    SupportHidDevice* first = nullptr;
    SupportHidDevice* second = nullptr;
    int count = 0;
    QMHost_GetSupportHidDeviceList(&first, &count);
    QMHost_GetSupportHidDeviceList(&second, &count);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
}

TEST(SupportedDevices, NullOutPointerFillsTheOther) {
    SupportHidDevice* list = nullptr;
    // Starts at a value that is no valid count, so the 5 below must have been stored by the call.
    int count = -1;
    QMHost_GetSupportHidDeviceList(nullptr, &count);
    EXPECT_EQ(count, 5);
    QMHost_GetSupportHidDeviceList(&list, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0].deviceName, "Revolabs");
    // With both pointers null there is nothing to check afterwards; the call only has to return.
    QMHost_GetSupportHidDeviceList(nullptr, nullptr);
}

// --- Echo-cancellation option -----------------------------------------------

struct AecCase {
    const char* name;
    const char* first;
    const char* second;
    // 0 is expected when both names contain the same table row and their leading numbers agree, 1
    // for everything else, null and empty names included.
    unsigned char option;
};

// The number is read as atoi would: white space and a sign are skipped, and the first other
// character ends it. So " \t\n\v\f\r+2 Jabra..." and "2-Jabra..." both give 2 and the answer is 0,
// while "12 Revolabs" against "1 Revolabs" gives 12 and 1 and the answer is 1. The row must lie
// inside the name, not the name inside the row, and case counts.
const AecCase kAecCases[] = {
    {"SameRowNoNumbers", "Speakerphone Jabra SPEAK 510 USB", "Jabra SPEAK 510", 0},
    {"LeadingNumbersDiffer", "2 Jabra SPEAK 510", "Jabra SPEAK 510", 1},
    {"LeadingNumbersDifferReversed", "Jabra SPEAK 510", "2 Jabra SPEAK 510", 1},
    {"LeadingNumbersEqual", "2 Jabra SPEAK 510", "2 Jabra SPEAK 510 USB", 0},
    {"NumberAfterSpaceAndSign", " \t\n\v\f\r+2 Jabra SPEAK 510", "2-Jabra SPEAK 510", 0},
    {"NegativeAgainstPositive", "-2 Jabra SPEAK 510", "2 Jabra SPEAK 510", 1},
    {"LeadingZeros", "007 Revolabs", "7 Revolabs", 0},
    {"DigitsUpToTheFirstOther", "12 Revolabs", "1 Revolabs", 1},
    {"NumberNotAtTheStartIsIgnored", "Revolabs 1", "Revolabs 2", 0},
    {"DifferentRows", "Jabra SPEAK 510", "Jabra SPEAK 810", 1},
    {"RowOnlyInOne", "Revolabs", "Logitech", 1},
    {"SecondNull", "Revolabs", nullptr, 1},
    {"FirstNull", nullptr, "Revolabs", 1},
    {"BothNull", nullptr, nullptr, 1},
    {"BothEmpty", "", "", 1},
    {"LowerCase", "jabra speak 510", "jabra speak 510", 1},
    {"SupportedNameHoldsShorterRow", "ConferenceCam CC3000e Speakerph", "ConferenceCam CC3000e Speakerph", 0},
    {"RowLongerThanTheName", "ConferenceCam CC3000e", "ConferenceCam CC3000e", 1},
    {"ConferenceCamConnect", "ConferenceCam Connect", "Logitech ConferenceCam Connect", 0},
    {"LogiGroup", "Logi Group Speakerphone", "Echo Logi Group Speakerphone", 0},
    {"JabraSpeak810", "Jabra SPEAK 810", "Jabra SPEAK 810", 0},
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// AecCase.
void PrintTo(const AecCase& c, std::ostream* os) { *os << c.name; }

class AecTest : public ::testing::TestWithParam<AecCase> {};

TEST_P(AecTest, Option) {
    // Start from a byte that is neither answer: 1 must be stored, not left.
    unsigned char option = 0x55;
    QMHost_GetRecommendAecOption(GetParam().first, GetParam().second, &option);
    EXPECT_EQ(option, GetParam().option);
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Advice, AecTest, ::testing::ValuesIn(kAecCases),
                         [](const ::testing::TestParamInfo<AecCase>& info) { return info.param.name; });

// There is no output to compare: the test passes if both calls return, with usable names and with
// null ones.
TEST(AecOption, NullOptionIsIgnored) {
    QMHost_GetRecommendAecOption("Revolabs", "Revolabs", nullptr);
    QMHost_GetRecommendAecOption(nullptr, nullptr, nullptr);
}

// --- Speaker volume and capture cards ---------------------------------------

struct NameCase {
    const char* name;
    const char* device;
    bool result;
};

// A row counts wherever it stands in the name, in exact case. The two ConferenceCam names are here
// because the echo-cancellation table above accepts them and this question must not.
const NameCase kSpeakerVolumeCases[] = {
    {"Revolabs", "Revolabs", true},
    {"RevolabsInsideALongerName", "USB Revolabs FLX UC 500", true},
    {"LogiGroup", "Logi Group Speakerphone", true},
    {"Jabra810", "Jabra SPEAK 810", true},
    {"Jabra510", "Jabra SPEAK 510 USB", true},
    {"ConferenceCamConnectIsOnlyForAec", "ConferenceCam Connect", false},
    {"CC3000eIsOnlyForAec", "ConferenceCam CC3000e Speakerph", false},
    {"LowerCase", "revolabs", false},
    {"Empty", "", false},
    {"Null", nullptr, false},
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class SpeakerVolumeTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SpeakerVolumeTest, Answer) {
    EXPECT_EQ(QMHost_NeedControlSpeakerVolume(GetParam().device), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Advice, SpeakerVolumeTest, ::testing::ValuesIn(kSpeakerVolumeCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// The whole of "XI100DUSB-HDMI" has to occur in the name: text around it does no harm, but the
// shorter "XI100DUSB" is refused.
const NameCase kCaptureCardCases[] = {
    {"Exact", "XI100DUSB-HDMI", true},
    {"InsideALongerName", "Magewell XI100DUSB-HDMI Video", true},
    {"LowerCase", "xi100dusb-hdmi", false},
    {"Prefix", "XI100DUSB", false},
    {"OtherCamera", "Logitech ConferenceCam Connect", false},
    {"Empty", "", false},
    {"Null", nullptr, false},
};

// A fixture of its own, although the parameter type is the same, because a table is bound to a
// fixture and each of the two questions has its own answers.
class CaptureCardTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(CaptureCardTest, Answer) {
    EXPECT_EQ(QMHost_IsCaptureCardCamera(GetParam().device), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Advice, CaptureCardTest, ::testing::ValuesIn(kCaptureCardCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

}  // namespace
