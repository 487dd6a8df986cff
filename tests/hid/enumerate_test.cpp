// hid_enumerate and hid_free_enumeration on the simulated bus.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "hid_fixture.h"

namespace {

using hidtest::EnumeratedPaths;
using hidtest::HidBusTest;
using hidtest::Telephony;

// Checks the list that hid_enumerate builds from a simulated bus: which interfaces get a record,
// in what order and with what field values. A test describes devices as sim::DeviceConfig values,
// adds them to the fixture's bus, enumerates, and compares either the records or just the paths
// that EnumeratedPaths collects before releasing the list. Failures are planted on the bus, by
// call name or call number, before the enumeration they should hit. Tests that call hid_enumerate
// themselves hand the list to hid_free_enumeration, and the fixture's TearDown then asks the bus
// whether anything is left.
sim::DeviceConfig Interface(unsigned short vendorId, unsigned short productId, int mi) {
    sim::DeviceConfig c;
    c.path = sim::HidPath(vendorId, productId, mi);
    c.vendorId = vendorId;
    c.productId = productId;
    c.usagePage = 0xFF00;
    c.usage = 0x0001;
    c.inputReportLength = 64;
    c.outputReportLength = 64;
    return c;
}

class Enumerate : public HidBusTest {};

TEST_F(Enumerate, ARecordCarriesEveryFieldOfTheInterface) {
    // The input and output lengths differ (3 and 9), so a record with the two swapped would fail
    // below.
    bus.AddDevice(Telephony(3, 3, 9));
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    // Telephony() defaults to interface 3, so it yields the same path as the device added above.
    EXPECT_EQ(std::string(list->path), Telephony().path);
    EXPECT_EQ(list->vendor_id, 0x0B0E);
    EXPECT_EQ(list->product_id, 0x0412);
    EXPECT_EQ(list->release_number, 0x0105);
    ASSERT_NE(list->serial_number, nullptr);
    EXPECT_STREQ(list->serial_number, L"0123456789");
    ASSERT_NE(list->manufacturer_string, nullptr);
    EXPECT_STREQ(list->manufacturer_string, L"GN Netcom");
    ASSERT_NE(list->product_string, nullptr);
    EXPECT_STREQ(list->product_string, L"Jabra Speak 510");
    EXPECT_EQ(list->usage_page, 0x000B);
    EXPECT_EQ(list->usage, 0x0005);
    EXPECT_EQ(list->interface_number, 3);
    EXPECT_EQ(list->input_report_length, 3);
    EXPECT_EQ(list->output_report_length, 9);
    EXPECT_EQ(list->next, nullptr);
    hid_free_enumeration(list);
    EXPECT_EQ(bus.OpenDeviceHandles(), 0) << "each interface is closed after reading it";
}

TEST_F(Enumerate, ListsInterfacesInTheSystemsOrderOneRecordEach) {
    // One device with two interfaces, another with two collections on one.
    sim::DeviceConfig secondCollection = Telephony(3);
    // Same ids and interface number as the Telephony(3) entry; the last argument gives it a path
    // of its own, so the two records can be told apart.
    secondCollection.path = sim::HidPath(0x0B0E, 0x0412, 3, 1);
    std::vector<std::string> added;
    for (const sim::DeviceConfig& c :
         {Interface(0x046D, 0x0867, 0), Interface(0x046D, 0x0867, 2), Telephony(3), secondCollection})
        added.push_back(bus.AddDevice(c).Config().path);
    // Comparing whole vectors checks order and count together: a missing, repeated or swapped
    // record fails.
    EXPECT_EQ(EnumeratedPaths(0, 0), added);
}

struct FilterCase {
    const char* name;
    unsigned short vendorId, productId;
    std::vector<int> expected;  // indexes into the bus's devices
};
// googletest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class EnumerateFilter : public HidBusTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(EnumerateFilter, ListsOnlyMatchingIdsWithZeroAsAny) {
    // The ids overlap on purpose: vendor 0x0B0E is at indexes 0, 1 and 4, product 0x084C is under
    // two vendors at 1 and 2, and index 4 repeats the ids of index 0 on another interface.
    const sim::DeviceConfig devices[] = {
        Interface(0x0B0E, 0x0412, 3), Interface(0x0B0E, 0x084C, 3), Interface(0x046D, 0x084C, 2),
        Interface(0x2ABF, 0x0503, -1), Interface(0x0B0E, 0x0412, 5),
    };
    std::vector<std::string> paths;
    // Filled in the order of adding, so paths[i] belongs to devices[i] and the cases can name
    // devices by index.
    for (const sim::DeviceConfig& c : devices) paths.push_back(bus.AddDevice(c).Config().path);
    std::vector<std::string> expected;
    for (int i : GetParam().expected) expected.push_back(paths[i]);
    // With no match, EnumeratedPaths gives an empty vector, which equals the empty expected list
    // of the last two cases.
    EXPECT_EQ(EnumeratedPaths(GetParam().vendorId, GetParam().productId), expected);
}

// In KnownVendorOtherProduct both ids are on the bus, but on different devices: 0x2ABF at index 3,
// 0x0412 at 0 and 4. Nothing is listed, so both ids must match on the same interface.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnumerateFilter,
    ::testing::Values(FilterCase{"Any", 0, 0, {0, 1, 2, 3, 4}},
                      FilterCase{"VendorOnly", 0x0B0E, 0, {0, 1, 4}},
                      FilterCase{"ProductOfEveryVendor", 0, 0x084C, {1, 2}},
                      FilterCase{"Both", 0x0B0E, 0x0412, {0, 4}},
                      FilterCase{"UnknownVendor", 0x1234, 0, {}},
                      FilterCase{"KnownVendorOtherProduct", 0x2ABF, 0x0412, {}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// Each interface is read through a handle with no access rights; with a
// vendor given, one whose path names another vendor is not opened at all,
// and one whose path names none (a Bluetooth link) is asked for its ids.
TEST_F(Enumerate, OpensForQueriesOnlyAndNeverAnotherVendorsNamedInterface) {
    sim::DeviceConfig unnamed = Interface(0x046D, 0xB01A, -1);
    // Here the vendor follows "vid&" and extra digits, not the "vid_" form, so the path alone does
    // not settle whose interface it is.
    unnamed.path = "\\\\?\\hid#{00001124-0000-1000-8000-00805f9b34fb}_vid&0002046d_pid&b01a#8&1&0000#"
                   "{4d1e55b2-f16f-11cf-88cb-001111000030}";
    sim::Device& jabra = bus.AddDevice(Interface(0x0B0E, 0x0412, 3));
    sim::Device& upper = bus.AddDevice(Interface(0x0B0E, 0x0412, 5));
    sim::Device& other = bus.AddDevice(Interface(0x046D, 0x0867, 2));
    sim::Device& bluetooth = bus.AddDevice(unnamed);
    // Opens() is compared as a list of access values: one entry, 0, means opened once without read
    // or write access.
    const std::vector<unsigned long> once = {0};

    EXPECT_EQ(EnumeratedPaths(0, 0).size(), 4u);
    for (sim::Device* d : {&jabra, &upper, &other, &bluetooth}) EXPECT_EQ(d->Opens(), once) << d->Config().path;

    // The Bluetooth interface is opened in this pass, but its ids give vendor 0x046D, so it is not
    // listed.
    EXPECT_EQ(EnumeratedPaths(0x0B0E, 0), (std::vector<std::string>{jabra.Config().path, upper.Config().path}));
    EXPECT_EQ(other.Opens(), once) << "another vendor's named interface is left alone";
    EXPECT_EQ(bluetooth.Opens().size(), 2u) << "a path that names no vendor is asked";
    // Opens add up over both enumerations: one from the unfiltered pass and one from this vendor's
    // pass.
    EXPECT_EQ(jabra.Opens().size(), 2u);
    for (sim::Device* d : {&jabra, &upper, &other, &bluetooth}) EXPECT_EQ(d->ReadWriteOpens(), 0);
}

// An interface the system holds (a keyboard) is listed with its ids, since
// nothing opens it to read or write; opening it for I/O is what fails.
TEST_F(Enumerate, AnInterfaceTheSystemHoldsIsListedAndDoesNotOpenForIo) {
    sim::DeviceConfig keyboard = Interface(0x045E, 0x07A5, 0);
    keyboard.usagePage = 0x0001;
    keyboard.usage = 0x0006;
    // Makes the later hid_open_path fail, while the enumeration still reads the ids and usage.
    keyboard.exclusive = true;
    sim::Device& d = bus.AddDevice(keyboard);
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->vendor_id, 0x045E);
    EXPECT_EQ(list->usage_page, 0x0001);
    hid_free_enumeration(list);
    EXPECT_EQ(hid_open_path(d.Config().path.c_str()), nullptr);
    EXPECT_EQ(d.ReadWriteOpens(), 1) << "hid_open_path's, refused";
}

struct PathCase {
    const char* name;
    const char* path;
    int interfaceNumber;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class InterfaceNumber : public HidBusTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(InterfaceNumber, IsTheHexNumberAfterMi) {
    sim::DeviceConfig c = Telephony();
    // Only the path changes; the ids stay Telephony's, so the record is listed whatever the path
    // says.
    c.path = GetParam().path;
    bus.AddDevice(c);
    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->interface_number, GetParam().interfaceNumber);
    hid_free_enumeration(list);
}

// "mi_0a" gives 10, where a decimal reading would stop at 0. When no hex digit follows the marker,
// or the marker is absent or in capitals, the result is -1, which keeps it distinct from a real
// interface 0. With "mi_01&mi_02" the first one wins, giving 1.
INSTANTIATE_TEST_SUITE_P(
    Paths, InterfaceNumber,
    ::testing::Values(PathCase{"Three", "\\\\?\\hid#vid_0b0e&pid_0412&mi_03#7&1&0&0000#{4d1e55b2}", 3},
                      PathCase{"HexTen", "\\\\?\\hid#vid_0b0e&pid_0412&mi_0a#7&1&0&0000#{4d1e55b2}", 10},
                      PathCase{"NoMarker", "\\\\?\\hid#vid_0b0e&pid_0412#7&1&0&0000#{4d1e55b2}", -1},
                      PathCase{"NoDigitAfterMarker", "\\\\?\\hid#vid_0b0e&pid_0412&mi_#7&1#{4d1e55b2}", -1},
                      PathCase{"CapitalMarkerIsNotIt", "\\\\?\\HID#VID_0B0E&PID_0412&MI_03#7&1#{4d1e55b2}", -1},
                      PathCase{"FirstMarkerCounts", "\\\\?\\hid#vid_0b0e&mi_01&mi_02#7&1#{4d1e55b2}", 1}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(Enumerate, CapabilitiesThatCannotBeReadLeaveTheirFieldsZero) {
    sim::DeviceConfig unreadable = Telephony(3);
    unreadable.capsReadable = false;
    bus.AddDevice(unreadable);
    sim::DeviceConfig failingCaps = Telephony(4);
    bus.AddDevice(failingCaps);
    // The count is of HidP_GetCaps calls, not interfaces: the first interface fails before
    // reaching that call, so call 1 belongs to the second.
    bus.FailCall("HidP_GetCaps", 1);  // the second interface's preparsed data reads, its caps do not

    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    for (hid_device_info* d = list; d; d = d->next) {
        EXPECT_EQ(d->usage_page, 0);
        EXPECT_EQ(d->usage, 0);
        EXPECT_EQ(d->input_report_length, 0);
        EXPECT_EQ(d->output_report_length, 0);
        EXPECT_EQ(d->vendor_id, 0x0B0E) << "the record is listed all the same";
        EXPECT_NE(d->product_string, nullptr);
    }
    hid_free_enumeration(list);
    // The second interface did obtain preparsed data, so it must be released even though reading
    // the capabilities from it failed.
    EXPECT_EQ(bus.OpenPreparsedData(), 0);
}

TEST_F(Enumerate, StringsThatCannotBeReadStayNullAndLongOnesAreCut) {
    sim::DeviceConfig none = Telephony();
    none.manufacturer = none.product = none.serial = nullptr;
    bus.AddDevice(none);
    sim::DeviceConfig longName = Telephony(4);
    // A local of the test, so the buffer behind c_str() lives until the enumeration has read it.
    std::wstring text(600, L'x');
    longName.product = text.c_str();
    bus.AddDevice(longName);

    hid_device_info* list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->serial_number, nullptr);
    EXPECT_EQ(list->manufacturer_string, nullptr);
    EXPECT_EQ(list->product_string, nullptr);
    ASSERT_NE(list->next, nullptr);
    ASSERT_NE(list->next->product_string, nullptr);
    // Of 600 characters 511 remain. Building the wstring from the pointer reads up to the
    // terminator, so this also shows that the cut string is terminated.
    EXPECT_EQ(std::wstring(list->next->product_string), std::wstring(511, L'x'));
    hid_free_enumeration(list);
}

struct LeftOutCase {
    const char* name;
    // Edits the configuration before the device is added; lambdas without captures convert to this
    // plain function pointer.
    void (*change)(sim::DeviceConfig&);
};
void PrintTo(const LeftOutCase& c, std::ostream* os) { *os << c.name; }

class LeftOut : public HidBusTest, public ::testing::WithParamInterface<LeftOutCase> {};

// The interface before and after it are listed; it is not.
TEST_P(LeftOut, InterfaceIsMissingAndNothingStaysOpen) {
    std::string first = bus.AddDevice(Interface(0x0B0E, 0x0412, 0)).Config().path;
    sim::DeviceConfig c = Interface(0x0B0E, 0x0412, 1);
    GetParam().change(c);
    sim::Device& odd = bus.AddDevice(c);
    std::string last = bus.AddDevice(Interface(0x0B0E, 0x0412, 2)).Config().path;
    // Unplugging needs a device already on the bus, which change cannot reach, so this case is
    // picked by its name and its change does nothing.
    if (std::string(GetParam().name) == "Unplugged") odd.Unplug();
    // Finding the last path shows that the walk goes on past the odd interface; the fixture's
    // TearDown checks that nothing stayed open.
    EXPECT_EQ(EnumeratedPaths(0, 0), (std::vector<std::string>{first, last}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftOut,
    ::testing::Values(LeftOutCase{"NotOpenable", [](sim::DeviceConfig& c) { c.openable = false; }},
                      LeftOutCase{"AttributesUnreadable", [](sim::DeviceConfig& c) { c.attributesReadable = false; }},
                      LeftOutCase{"Unplugged", [](sim::DeviceConfig&) {}}),
    [](const ::testing::TestParamInfo<LeftOutCase>& info) { return std::string(info.param.name); });

TEST_F(Enumerate, AnInterfaceWhoseDetailCannotBeReadIsSkipped) {
    bus.AddDevice(Interface(0x0B0E, 0x0412, 0));
    std::string second = bus.AddDevice(Interface(0x0B0E, 0x0412, 1)).Config().path;
    // Calls 1 and 2 are the first interface's size query and read.
    bus.FailCall("SetupDiGetDeviceInterfaceDetailA", 2);
    // Failing call 2 loses the first interface only; the walk continues with the next.
    EXPECT_EQ(EnumeratedPaths(0, 0), std::vector<std::string>{second});
}

struct ClassCase {
    const char* name;
    const char* firstClass;
    const char* firstDriver;
    const char* secondClass;
    // Applies to both interfaces together: either both are listed or neither is.
    bool listed;
};
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class ClassCheck : public HidBusTest, public ::testing::WithParamInterface<ClassCase> {};

// The walk looks at the set's elements from the first, not at the
// interface's own, so the result is the same for every interface.
TEST_P(ClassCheck, NeedsAHidClassElementWithADriver) {
    const ClassCase& p = GetParam();
    sim::DeviceConfig first = Interface(0x0B0E, 0x0412, 0);
    first.className = p.firstClass;
    first.driver = p.firstDriver;
    sim::DeviceConfig second = Interface(0x0B0E, 0x0412, 1);
    second.className = p.secondClass;
    bus.AddDevice(first);
    bus.AddDevice(second);
    // A count is enough, since the check passes or fails alike for both; a result of 1 would mean
    // it depended on the interface.
    EXPECT_EQ(EnumeratedPaths(0, 0).size(), p.listed ? 2u : 0u);
}

const char* const kDriver = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0001";

// In LaterElementPasses the "Keyboard" element is passed over and the second satisfies the check,
// so both interfaces are listed. A HIDClass element without a driver is passed over in the same
// way. An unreadable class instead stops the walk, so the matching second element is not reached
// and nothing is listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassCheck,
    ::testing::Values(ClassCase{"HidClass", "HIDClass", kDriver, "HIDClass", true},
                      ClassCase{"OtherClassEverywhere", "Keyboard", kDriver, "Mouse", false},
                      ClassCase{"ClassIsCaseSensitive", "hidclass", kDriver, "HIDCLASS", false},
                      ClassCase{"LaterElementPasses", "Keyboard", kDriver, "HIDClass", true},
                      ClassCase{"NoDriverThenAnotherWithOne", "HIDClass", nullptr, "HIDClass", true},
                      ClassCase{"UnreadableClassEndsTheWalk", nullptr, kDriver, "HIDClass", false}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

TEST_F(Enumerate, NoDeviceInformationSetMeansNoList) {
    // With a device present, the null result below comes from the failed call and not from an
    // empty bus.
    bus.AddDevice(Telephony());
    bus.FailCall("SetupDiGetClassDevsA", 1);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(bus.CallCount("SetupDiEnumDeviceInterfaces"), 0);
}

TEST_F(Enumerate, AnEmptyBusGivesNullAndFreeingNullDoesNothing) {
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    hid_free_enumeration(nullptr);
}

// Every call of an enumeration fails once, in turn: the walk must leave
// nothing open on any path, and never list a broken record.
TEST_F(Enumerate, EveryFailingCallLeavesNothingBehind) {
    bus.AddDevice(Telephony(3));
    bus.AddDevice(Interface(0x046D, 0x0867, 2));
    // Taken after the devices are added, so the difference counts just the calls of one
    // enumeration and its release.
    long before = bus.CallCount();
    hid_free_enumeration(hid_enumerate(0, 0));
    long calls = bus.CallCount() - before;
    // Guards the loop below, which would prove little if the undisturbed run made hardly any
    // calls.
    ASSERT_GT(calls, 20);
    for (long k = 1; k <= calls; ++k) {
        bus.FailNthCall(k);
        hid_device_info* list = hid_enumerate(0, 0);
        // The list may be shorter or null when a call fails; what is required is that each record
        // present has a path.
        for (hid_device_info* d = list; d; d = d->next) ASSERT_NE(d->path, nullptr) << "call " << k;
        hid_free_enumeration(list);
        // Cleared before the next round, so a planted failure cannot carry over into it.
        bus.ClearFailures();
        // Checked in every round and not just in TearDown, so a leak is tied to the call whose
        // failure caused it.
        ASSERT_TRUE(bus.ExpectClean()) << "failing call " << k << ": " << bus.Leaks();
    }
}

}  // namespace
