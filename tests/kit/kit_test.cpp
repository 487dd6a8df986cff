// The kit's own contract, through qmhost_sim.dll's exports as a client's
// test sees them: what each button sends, how each family's reports read as
// indicators, what a device looks like to enumeration, failures aimed at one
// device, the leak check, and the answers to bad arguments. Whole calls
// through the stacks are examples/client-test's.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qmhost/hid.h"
#include "qmhost/qmhost.h"
#include "qmhost/sim.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The text is cut to 511 characters and a terminator; the zeroed buffer reads as an empty string
// if nothing is written.
std::string Leaks() {
    char text[512] = {};
    QMSim_GetLeaks(text, sizeof(text));
    return text;
}

class Kit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QMSim_Begin(), 1); }
    void TearDown() override {
        // The order matters: handles are closed first, then the library's binding is released, and
        // only then does QMSim_End check what is left. Swapped, the fixture's own handles would
        // show up as leaks in a test that opened one.
        for (hid_device* d : m_open) hid_close(d);
        if (m_bound) hid_exit();
        EXPECT_EQ(QMSim_End(), 0) << Leaks();
    }

    // The path of the device's interface, as enumeration gives it: the
    // telephony (usage page 0x000B) or the vendor one (0xFF00).
    std::string PathOf(unsigned short vendor, unsigned short product, unsigned short usagePage) {
        Bind();
        std::string path;
        hid_device_info* list = hid_enumerate(vendor, product);
        for (hid_device_info* i = list; i; i = i->next) {
            // With two devices of the same ids the last one listed wins; with none the path stays
            // empty, which is how the unplug test sees that a device is gone.
            if (i->usage_page == usagePage) path = i->path;
        }
        hid_free_enumeration(list);
        return path;
    }

    // The fixture owns the handle until TearDown, so a test must not close it itself. A failed
    // open returns null and is not recorded.
    hid_device* Open(const std::string& path) {
        hid_device* d = hid_open_path(path.c_str());
        if (d) m_open.push_back(d);
        return d;
    }

    // Writes reports as a stack would, to the device's telephony interface.
    hid_device* Telephony(unsigned short vendor, unsigned short product) {
        return Open(PathOf(vendor, product, 0x000B));
    }

    void Bind() {
        if (!m_bound) {
            // ASSERT_EQ returns from Bind at once on failure, so m_bound stays false and TearDown
            // does not call hid_exit for a binding that was not made. Later calls skip hid_init,
            // which keeps the two paired.
            ASSERT_EQ(hid_init(), 0);
        }
        m_bound = true;
    }

    // Every input report waiting on the device, in order.
    static std::vector<Bytes> Drain(hid_device* d, int size) {
        std::vector<Bytes> reports;
        unsigned char buffer[64];
        // The first read waits up to a second for a report to arrive; later ones wait 100 ms, so
        // the quiet after the last report ends the loop quickly. A timeout gives 0 and an error
        // -1, and both stop it.
        for (int n; (n = hid_read_timeout(d, buffer, sizeof(buffer), reports.empty() ? 1000 : 100)) > 0;) {
            reports.emplace_back(buffer, buffer + (n < size ? n : size));
        }
        return reports;
    }

    std::vector<hid_device*> m_open;
    bool m_bound = false;
};

// ---- buttons: the reports a press sends, by family and what the device shows ----

// One press, after the output reports the library wrote before it.
struct Press {
    // Empty when the press depends on the state left by the presses and reports before it.
    std::vector<Bytes> shown;
    int button;
};

// Presses and reports need not pair up: one press may send several. The reports of one case must
// share one length and there must be at least one, as the test takes the length from the first.
struct PressCase {
    const char* name;
    int family;
    unsigned short vendor, product;
    std::vector<Press> presses;
    std::vector<Bytes> sent;  // input reports the device sends, in order
};

const unsigned short kJabra = 0x0B0E, kLogitech = 0x046D, kRevolabs = 0x2ABF;
// Stands above the table because kPresses copies it during start-up initialisation, which runs in
// order of definition.
const Bytes kLogitechRing = {0x18, 0x01};

const PressCase kPresses[] = {
    {"JabraWhileRinging", QMSimJabra, kJabra, 0x0420,
     {{{{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}}, QMSimAnswer}, {{}, QMSimReject}, {{}, QMSimHangUp}, {{}, QMSimMute}},
     {{0x02, 0x01, 0x00}, {0x02, 0x10, 0x00}, {0x02, 0x10, 0x00}, {0x02, 0x07, 0x00}}},
    {"JabraInACall", QMSimJabra, kJabra, 0x0420,
     {{{{0x02, 0x05, 0x00}, {0x02, 0x01, 0x00}}, QMSimHangUp}, {{}, QMSimMute}},
     {{0x02, 0x00, 0x00}, {0x02, 0x07, 0x00}}},
    {"LogitechAnsweredOnTheDevice", QMSimLogitech, kLogitech, 0x0867,
     {{{{0x17, 0x00}, {0x20, 0x00}, kLogitechRing}, QMSimAnswer}, {{{0x17, 0x01}, {0x18, 0x00}}, QMSimMute},
      {{}, QMSimHangUp}},
     {{0x08, 0x01}, {0x08, 0x11}, {0x08, 0x00}}},
    // Answered in the client: the hook is down, so a hang-up lifts it first.
    {"LogitechAnsweredInTheClient", QMSimLogitech, kLogitech, 0x0867,
     {{{{0x17, 0x01}, {0x18, 0x00}}, QMSimMute}, {{}, QMSimHangUp}}, {{0x08, 0x10}, {0x08, 0x01}, {0x08, 0x00}}},
    {"LogitechHangUpWhileRingingRejects", QMSimLogitech, kLogitech, 0x0867,
     {{{kLogitechRing}, QMSimHangUp}, {{}, QMSimReject}}, {{0x08, 0x02}, {0x08, 0x02}}},
    // Each ring starts the flag byte afresh, as the stack does: the hook the
    // answer lifted is down again for the mute.
    {"LogitechRingAgain", QMSimLogitech, kLogitech, 0x0867,
     {{{kLogitechRing}, QMSimAnswer}, {{kLogitechRing}, QMSimMute}}, {{0x08, 0x01}, {0x08, 0x10}}},
    {"LogitechCombined", QMSimLogitech, kLogitech, 0x084C,
     {{{{0x31, 0x04}}, QMSimAnswer}, {{}, QMSimReject}, {{}, QMSimHangUp}, {{}, QMSimMute}},
     {{0x08, 0x03}, {0x08, 0x82}, {0x08, 0x82}, {0x08, 0x10}}},
    // Flash with the hook where the Off-Hook light puts it, in a call and
    // in a held one; the device has no Redial: nothing is sent.
    {"JabraFlash", QMSimJabra, kJabra, 0x0420,
     {{{{0x02, 0x01, 0x00}}, QMSimFlash}, {{{0x02, 0x09, 0x00}}, QMSimFlash}, {{}, QMSimRedial}, {{}, QMSimHangUp}},
     {{0x02, 0x09, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x09, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x00, 0x00}}},
    {"LogitechFlashAndRedial", QMSimLogitech, kLogitech, 0x0867,
     {{{{0x17, 0x01}}, QMSimFlash}, {{}, QMSimHoldButton}, {{{0x17, 0x00}}, QMSimRedial}},
     {{0x08, 0x05}, {0x08, 0x01}, {0x08, 0x08}, {0x08, 0x00}}},
    {"LogitechCombinedHasNone", QMSimLogitech, kLogitech, 0x084C,
     {{{}, QMSimFlash}, {{}, QMSimHoldButton}, {{}, QMSimRedial}, {{}, QMSimMute}}, {{0x08, 0x10}}},
    // The headset's hook follows its Off-Hook light in a held call (Hold
    // lit, Off-Hook dark): Flash with the hook down, a hang-up lifts it first.
    {"HeadsetFlashHoldRedial", QMSimTelephonyHeadset, 0x047F, 0xC056,
     {{{{0x02, 0x02}}, QMSimFlash}, {{}, QMSimHoldButton}, {{{0x02, 0x08}}, QMSimFlash}, {{}, QMSimHoldButton},
      {{}, QMSimHangUp}, {{{0x02, 0x00}}, QMSimRedial}},
     {{0x01, 0x05}, {0x01, 0x01}, {0x03, 0x01}, {0x01, 0x04}, {0x01, 0x00}, {0x03, 0x00}, {0x01, 0x01}, {0x01, 0x00},
      {0x01, 0x08}, {0x01, 0x00}}},
    {"Revolabs", QMSimRevolabs, kRevolabs, 0x0001,
     {{{}, QMSimAnswer}, {{}, QMSimReject}, {{}, QMSimHangUp}, {{}, QMSimMute}, {{}, QMSimMute}},
     {{0x02, 0x04}, {0x02, 0x01}, {0x02, 0x01}, {0x02, 0x02}, {0x02, 0x00}}},
};

class Presses : public Kit, public ::testing::WithParamInterface<PressCase> {};

TEST_P(Presses, SendTheFamilysReports) {
    const PressCase& c = GetParam();
    // Vendor 0 asks for the family's own id, so the vendor in the case has to be that id for
    // Telephony to find the device.
    int device = QMSim_AttachDevice(c.family, 0, c.product, nullptr);
    ASSERT_GE(device, 0);
    hid_device* telephony = Telephony(c.vendor, c.product);
    ASSERT_NE(telephony, nullptr);
    for (const Press& press : c.presses) {
        for (const Bytes& r : press.shown) ASSERT_GT(hid_write(telephony, r.data(), r.size()), 0);
        EXPECT_EQ(QMSim_Press(device, press.button), 1);
    }
    EXPECT_EQ(Drain(telephony, static_cast<int>(c.sent.front().size())), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Kit, Presses, ::testing::ValuesIn(kPresses),
                         [](const ::testing::TestParamInfo<PressCase>& i) { return std::string(i.param.name); });

// ---- indicators: the reports written, read as what the device shows ----

struct IndicatorCase {
    const char* name;
    int family;
    unsigned short vendor, product;
    std::vector<Bytes> written;
    // 1 is on, 0 is off, and -1 means no report written so far has told this state.
    int ringing, offHook, muted;
};

const IndicatorCase kIndicators[] = {
    {"JabraNothingYet", QMSimJabra, kJabra, 0x0420, {}, -1, -1, -1},
    {"JabraRinging", QMSimJabra, kJabra, 0x0420, {{0x02, 0x00, 0x00}, {0x02, 0x04, 0x00}}, 1, 0, 0},
    {"JabraRingingMuted", QMSimJabra, kJabra, 0x0420, {{0x02, 0x04, 0x00}, {0x02, 0x06, 0x00}}, 1, 0, 1},
    {"JabraActive", QMSimJabra, kJabra, 0x0420,
     {{0x02, 0x04, 0x00}, {0x02, 0x05, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x03, 0x00}}, 0, 1, 1},
    {"JabraIdle", QMSimJabra, kJabra, 0x0420, {{0x02, 0x05, 0x00}, {0x02, 0x03, 0x00}, {0x02, 0x00, 0x00}}, 0, 0,
     0},
    {"JabraOffHookLitIsOffHook", QMSimJabra, kJabra, 0x0420, {{0x02, 0x00, 0x00}, {0x02, 0x01, 0x00}}, 0, 1, 0},
    {"LogitechCombinedRingingMuted", QMSimLogitech, kLogitech, 0x084C, {{0x31, 0x05}}, 1, 0, 1},
    {"LogitechCombinedActive", QMSimLogitech, kLogitech, 0x084C, {{0x31, 0x05}, {0x31, 0x02}}, 0, 1, 0},
    {"LogitechSeparateRinging", QMSimLogitech, kLogitech, 0x0867, {{0x17, 0x00}, {0x20, 0x00}, {0x18, 0x01}}, 1, 0, -1},
    {"LogitechSeparateActiveMuted", QMSimLogitech, kLogitech, 0x0867,
     {{0x18, 0x01}, {0x17, 0x01}, {0x18, 0x00}, {0x09, 0x01}}, 0, 1, 1},
    {"RevolabsShowsNoCall", QMSimRevolabs, kRevolabs, 0x0001, {{0x02, 0x04}}, -1, -1, 0},
};

class IndicatorsRead : public Kit, public ::testing::WithParamInterface<IndicatorCase> {};

TEST_P(IndicatorsRead, FromTheReportsWritten) {
    const IndicatorCase& c = GetParam();
    int device = QMSim_AttachDevice(c.family, 0, c.product, nullptr);
    ASSERT_GE(device, 0);
    hid_device* telephony = Telephony(c.vendor, c.product);
    ASSERT_NE(telephony, nullptr);
    for (const Bytes& r : c.written) ASSERT_GT(hid_write(telephony, r.data(), r.size()), 0);
    EXPECT_EQ(QMSim_GetIndicator(device, QMSimRinging), c.ringing);
    EXPECT_EQ(QMSim_GetIndicator(device, QMSimOffHook), c.offHook);
    EXPECT_EQ(QMSim_GetIndicator(device, QMSimMuted), c.muted);
    if (c.offHook >= 0) {
        EXPECT_EQ(QMSim_WaitIndicator(device, QMSimOffHook, c.offHook, 0), 1);
    }
    // Waits for the opposite of what is shown, or for 1 when ringing is unknown, so the call has
    // to run out its time and give 0.
    EXPECT_EQ(QMSim_WaitIndicator(device, QMSimRinging, c.ringing == 1 ? 0 : 1, 50), 0) << "a state not shown";

    ASSERT_EQ(QMSim_GetReportCount(device, QMSimTelephony), static_cast<int>(c.written.size()));
    EXPECT_EQ(QMSim_GetReportCount(device, QMSimVendor), 0);
    for (size_t i = 0; i < c.written.size(); ++i) {
        unsigned char got[8] = {};
        int n = QMSim_GetReport(device, QMSimTelephony, static_cast<int>(i), got, sizeof(got));
        EXPECT_EQ(Bytes(got, got + (n > 0 ? n : 0)), c.written[i]) << "report " << i;
    }
    EXPECT_EQ(QMSim_GetReport(device, QMSimTelephony, static_cast<int>(c.written.size()), nullptr, 0), -1);
}

INSTANTIATE_TEST_SUITE_P(Kit, IndicatorsRead, ::testing::ValuesIn(kIndicators),
                         [](const ::testing::TestParamInfo<IndicatorCase>& i) { return std::string(i.param.name); });

// Any LED of the layout, by its usage.
TEST_F(Kit, LedsReadByTheDevicesLayout) {
    struct Row {
        int family;
        unsigned short vendor, product;
        Bytes written;
        unsigned short led;
        int shown;
    };
    const Row rows[] = {
        {QMSimJabra, kJabra, 0x0420, {0x02, 0x08, 0x00}, 0x20, 1},  // Hold, bit 3
        {QMSimJabra, kJabra, 0x0420, {0x02, 0x10, 0x00}, 0x21, 1},  // Microphone, bit 4
        {QMSimJabra, kJabra, 0x0420, {0x02, 0x10, 0x00}, 0x17, 0},
        {QMSimLogitech, kLogitech, 0x0867, {0x20, 0x01}, 0x20, 1},
        {QMSimLogitech, kLogitech, 0x084C, {0x31, 0x02}, 0x17, 1},
        {QMSimLogitech, kLogitech, 0x084C, {0x31, 0x02}, 0x20, -1},  // not in the combined report
        {QMSimTelephonyHeadset, 0x047F, 0xC056, {0x02, 0x04}, 0x18, 1},
        {QMSimTelephonyHeadset, 0x047F, 0xC056, {0x02, 0x08}, 0x20, 1},  // Hold, bit 3 (version 6)
        {QMSimTelephonyHeadset, 0x047F, 0xC056, {0x02, 0x04}, 0x21, -1},  // the headset has no Microphone
    };
    for (const Row& r : rows) {
        for (hid_device* d : m_open) hid_close(d);
        m_open.clear();
        if (m_bound) hid_exit();
        m_bound = false;
        ASSERT_EQ(QMSim_End(), 0) << Leaks();
        ASSERT_EQ(QMSim_Begin(), 1);
        const int device = QMSim_AttachDevice(r.family, 0, r.product, nullptr);
        ASSERT_GE(device, 0);
        EXPECT_EQ(QMSim_GetLed(device, r.led), -1) << "nothing written yet";
        hid_device* telephony = Telephony(r.vendor, r.product);
        ASSERT_NE(telephony, nullptr);
        ASSERT_GT(hid_write(telephony, r.written.data(), r.written.size()), 0);
        EXPECT_EQ(QMSim_GetLed(device, r.led), r.shown) << "family " << r.family << " LED " << r.led;
    }
    EXPECT_EQ(QMSim_GetLed(99, 0x17), -1);
    EXPECT_EQ(QMSim_GetLed(0, 0), -1);
}

// ---- devices as the system shows them ----

TEST_F(Kit, AttachedDeviceHasBothInterfacesWithItsIdsAndName) {
    // Devices are numbered from 0 in the order they are attached. The name is UTF-8: C3 A9 is the
    // one character U+00E9 that the wide string below expects.
    ASSERT_EQ(QMSim_AttachDevice(QMSimLogitech, 0x1234, 0x084C, "Logi Caf\xC3\xA9"), 0);
    ASSERT_EQ(QMSim_AttachDevice(QMSimJabra, 0, 0, nullptr), 1);
    Bind();
    hid_device_info* list = hid_enumerate(0, 0);
    std::vector<unsigned short> pages;
    std::wstring logitechName, jabraName;
    for (hid_device_info* i = list; i; i = i->next) {
        if (i->vendor_id == 0x1234 && i->product_id == 0x084C) {
            pages.push_back(i->usage_page);
            logitechName = i->product_string ? i->product_string : L"";
        }
        if (i->vendor_id == kJabra && i->product_id == 0x0420 && i->product_string) jabraName = i->product_string;
    }
    hid_free_enumeration(list);
    EXPECT_EQ(pages, (std::vector<unsigned short>{0x000B, 0xFF00}));
    EXPECT_EQ(logitechName, L"Logi Caf\u00E9");
    EXPECT_EQ(jabraName, L"Jabra SPEAK 810");
}

TEST_F(Kit, UnpluggedDeviceIsGoneUntilPluggedBack) {
    int device = QMSim_AttachDevice(QMSimJabra, 0, 0, nullptr);
    std::string path = PathOf(kJabra, 0x0420, 0x000B);
    hid_device* open = Open(path);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(QMSim_Unplug(device), 1);
    EXPECT_EQ(QMSim_Unplug(device), 0) << "already out";
    const unsigned char report[] = {0x02, 0x03, 0x00};
    EXPECT_EQ(hid_write(open, report, sizeof(report)), -1);
    EXPECT_EQ(PathOf(kJabra, 0x0420, 0x000B), "");
    EXPECT_EQ(hid_open_path(path.c_str()), nullptr);
    EXPECT_EQ(QMSim_Press(device, QMSimMute), 0);
    EXPECT_EQ(QMSim_SendReport(device, QMSimTelephony, report, sizeof(report)), 0);

    ASSERT_EQ(QMSim_Plug(device), 1);
    EXPECT_EQ(QMSim_Plug(device), 0) << "already in";
    // The path stays the same across an unplug, so a stored one opens the device again. A new
    // handle is used for that; the old one remains in m_open and is closed by TearDown.
    EXPECT_EQ(PathOf(kJabra, 0x0420, 0x000B), path);
    hid_device* again = Open(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(hid_write(again, report, sizeof(report)), 3);
}

// ---- failures aimed at one device ----

TEST_F(Kit, FailNextHitsThatDeviceOnceAndNoOther) {
    int jabra = QMSim_AttachDevice(QMSimJabra, 0, 0, nullptr);
    int logitech = QMSim_AttachDevice(QMSimLogitech, 0, 0, nullptr);
    hid_device* j = Telephony(kJabra, 0x0420);
    hid_device* l = Telephony(kLogitech, 0x0867);
    ASSERT_TRUE(j && l);
    const unsigned char jabraReport[] = {0x02, 0x03, 0x00}, logitechReport[] = {0x09, 0x01};

    ASSERT_EQ(QMSim_FailNext(jabra, QMSimWrite), 1);
    EXPECT_EQ(QMSim_WaitFailed(jabra, 0), 0) << "armed, not yet used";
    EXPECT_EQ(hid_write(l, logitechReport, 2), 2) << "another device";
    EXPECT_EQ(QMSim_WaitFailed(jabra, 0), 0);
    EXPECT_EQ(hid_write(j, jabraReport, 3), -1);
    EXPECT_EQ(QMSim_WaitFailed(jabra, 0), 1) << "used";
    EXPECT_EQ(QMSim_GetReportCount(jabra, QMSimTelephony), 0) << "a failed write is not received";
    EXPECT_EQ(hid_write(j, jabraReport, 3), 3) << "once";

    ASSERT_EQ(QMSim_FailNext(logitech, QMSimRead), 1);
    unsigned char buffer[64];
    // Nothing is waiting and the timeout is zero, so a normal read would give 0; the -1 comes from
    // the armed failure.
    EXPECT_EQ(hid_read_timeout(l, buffer, sizeof(buffer), 0), -1);
    const unsigned char press[] = {0x08, 0x10};
    ASSERT_EQ(QMSim_SendReport(logitech, QMSimTelephony, press, 2), 1);
    EXPECT_EQ(hid_read_timeout(l, buffer, sizeof(buffer), 1000), 2) << "the next read works";
}

// ---- the leak check ----

TEST_F(Kit, LeaksNameWhatIsOpenNow) {
    QMSim_AttachDevice(QMSimJabra, 0, 0, nullptr);
    hid_device* open = Open(PathOf(kJabra, 0x0420, 0x000B));
    ASSERT_NE(open, nullptr);
    std::string leaks = Leaks();
    EXPECT_NE(leaks, "");
    // A null buffer of size 0 asks for the length alone, which does not count the terminator.
    EXPECT_EQ(QMSim_GetLeaks(nullptr, 0), static_cast<int>(leaks.size()));
    char cut[4];
    // Four bytes hold three characters and the terminator, while the return value is still the
    // full length, so a caller can see that the text was cut.
    EXPECT_EQ(QMSim_GetLeaks(cut, sizeof(cut)), static_cast<int>(leaks.size()));
    EXPECT_EQ(std::string(cut), leaks.substr(0, 3));
    // TearDown closes it and hid_exit's the binding: then the end is clean.
}

// Plain TEST, not the Kit fixture, because these tests call Begin and End themselves and expect
// results that the fixture would report as failures.
TEST(KitLifecycle, EndReportsMisuseAndStillEnds) {
    ASSERT_EQ(QMSim_Begin(), 1);
    EXPECT_EQ(QMSim_Begin(), 0) << "one simulation at a time";
    QMSim_LeaveApartment();  // no apartment was entered
    // The unmatched leave makes End return 1 instead of 0, yet the simulation is over: the next
    // End gives -1 and a new Begin succeeds.
    EXPECT_EQ(QMSim_End(), 1);
    EXPECT_NE(Leaks(), "") << "what was left, after the end";
    EXPECT_EQ(QMSim_End(), -1);
    ASSERT_EQ(QMSim_Begin(), 1);
    // The text outlives End so that it can still be read, as TearDown does in its failure message;
    // the next Begin clears it.
    EXPECT_EQ(Leaks(), "");
    EXPECT_EQ(QMSim_End(), 0);
}

TEST(KitLifecycle, BeginEndAndVersion) {
    EXPECT_EQ(QMSim_GetVersion(), QMSIM_VERSION);
    EXPECT_EQ(QMSim_End(), -1);
    EXPECT_EQ(QMSim_AttachDevice(QMSimJabra, 0, 0, nullptr), -1) << "no simulation";
    ASSERT_EQ(QMSim_Begin(), 1);
    EXPECT_EQ(QMSim_End(), 0);
    EXPECT_EQ(Leaks(), "");
}

TEST_F(Kit, BadArgumentsGiveTheirFailureValues) {
    const std::string tooLong(127, 'x');
    EXPECT_EQ(QMSim_AttachDevice(0, 0, 0, nullptr), -1);
    EXPECT_EQ(QMSim_AttachDevice(QMSimTelephonySpeakerphone + 1, 0, 0, nullptr), -1);
    EXPECT_EQ(QMSim_AttachDevice(QMSimJabra, -1, 0, nullptr), -1);
    EXPECT_EQ(QMSim_AttachDevice(QMSimJabra, 0, 0x10000, nullptr), -1);
    EXPECT_EQ(QMSim_AttachDevice(QMSimJabra, 0, 0, tooLong.c_str()), -1);
    EXPECT_EQ(QMSim_AttachDevice(QMSimJabra, 0, 0, "\xC3("), -1) << "not UTF-8";
    EXPECT_EQ(QMSim_AttachDevice(QMSimJabra, 0, 0, tooLong.substr(1).c_str()), 0) << "126 characters fit";

    const unsigned char report[] = {0x02, 0x01, 0x00};
    for (int device : {-1, 1}) {
        EXPECT_EQ(QMSim_Press(device, QMSimAnswer), 0);
        EXPECT_EQ(QMSim_SendReport(device, QMSimTelephony, report, 3), 0);
        EXPECT_EQ(QMSim_GetIndicator(device, QMSimMuted), -1);
        EXPECT_EQ(QMSim_WaitIndicator(device, QMSimMuted, 0, 0), 0);
        EXPECT_EQ(QMSim_GetReportCount(device, QMSimTelephony), -1);
        EXPECT_EQ(QMSim_WaitReports(device, QMSimTelephony, 0, 0), 0);
        EXPECT_EQ(QMSim_GetReport(device, QMSimTelephony, 0, nullptr, 0), -1);
        EXPECT_EQ(QMSim_Unplug(device), 0);
        EXPECT_EQ(QMSim_Plug(device), 0);
        EXPECT_EQ(QMSim_FailNext(device, QMSimWrite), 0);
    }
    EXPECT_EQ(QMSim_Press(0, QMSimRedial + 1), 0);
    EXPECT_EQ(QMSim_Press(0, -1), 0);
    EXPECT_EQ(QMSim_SendReport(0, 2, report, 3), 0);
    EXPECT_EQ(QMSim_SendReport(0, QMSimVendor, nullptr, 3), 0);
    EXPECT_EQ(QMSim_SendReport(0, QMSimVendor, report, 0), 0);
    EXPECT_EQ(QMSim_GetIndicator(0, 3), -1);
    EXPECT_EQ(QMSim_WaitIndicator(0, QMSimMuted, 2, 0), 0);
    EXPECT_EQ(QMSim_GetReportCount(0, 2), -1);
    EXPECT_EQ(QMSim_WaitReports(0, QMSimTelephony, -1, 0), 0);
    EXPECT_EQ(QMSim_GetReport(0, QMSimTelephony, -1, nullptr, 0), -1);
    EXPECT_EQ(QMSim_FailNext(0, 2), 0);
    EXPECT_EQ(QMSim_WaitReports(0, QMSimTelephony, 0, 0), 1) << "no report asked for";
}

}  // namespace

namespace {

class QuietClient : public IQMHostCallback {
public:
    void OnCallAction(int, int) override {}
    void OnStatusChanged(int, const unsigned char*) override {}
};

// Two devices of one family, each its own container with its own endpoints:
// the client names the second's microphone and that device rings, the
// other stays dark; its speakers (same container) would choose it as well.
TEST_F(Kit, TwoDevicesTheOneTheClientNamedIsTaken) {
    const int first = QMSim_AttachDevice(QMSimJabra, 0, 0, "Jabra SPEAK 510");
    const int second = QMSim_AttachDevice(QMSimJabra, 0, 0, "Jabra SPEAK 810");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    char a[64] = {}, b[64] = {};
    // 38 is the length of a GUID in text form: 32 hex digits, 4 hyphens and 2 braces, without the
    // terminator.
    ASSERT_EQ(QMSim_GetContainerId(first, a, sizeof(a)), 38);
    ASSERT_EQ(QMSim_GetContainerId(second, b, sizeof(b)), 38);
    EXPECT_STRNE(a, b);
    EXPECT_GE(QMSim_AddAudioEndpoint(first, 1, "{0.0.1.00000000}.{first}", "Microphone (Jabra SPEAK 510)"), 0);
    EXPECT_GE(QMSim_AddAudioEndpoint(second, 1, "{0.0.1.00000000}.{second}", "Microphone (Jabra SPEAK 810)"), 0);
    EXPECT_GE(QMSim_AddAudioEndpoint(second, 0, nullptr, "Speakers (Jabra SPEAK 810)"), 0);

    QuietClient client;
    IQMHost* host = CreateQMHost(&client);
    ASSERT_NE(host, nullptr);
    // The same id, as wide characters, that was given to the first device's microphone above.
    const wchar_t chosen[] = L"{0.0.1.00000000}.{first}";  // not the last listed
    // Control takes a byte pointer whatever the item: here it leads to a wide string, for the call
    // state below to a single byte. The choice is made before SelectStack, so it is in place when
    // the stack starts.
    host->Control(HostItemAudioDevice, reinterpret_cast<const unsigned char*>(chosen));
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    unsigned char own = 0;
    EXPECT_TRUE(host->Query(HostItemAudioDevice, &own));
    EXPECT_EQ(own, 1);
    const unsigned char ringing = HostCallRinging;
    host->Control(HostItemCallState, &ringing);
    EXPECT_EQ(QMSim_WaitIndicator(first, QMSimRinging, 1, 5000), 1);
    EXPECT_EQ(QMSim_GetReportCount(second, QMSimTelephony), 0);

    // Unplugged, the chosen device is not replaced by the other one.
    ASSERT_EQ(QMSim_Unplug(first), 1);
    // Starts at 1, so only a written 0 passes the check below. The loop polls up to 500 times with
    // 10 ms between, about 5 seconds, and stops early if Query fails.
    unsigned char present = 1;
    for (int i = 0; i < 500 && host->Query(HostItemDevice, &present) && present; ++i) Sleep(10);
    EXPECT_EQ(present, 0);
    // Gives a wrong switch to the second device time to write something before the count is read.
    Sleep(100);
    EXPECT_EQ(QMSim_GetReportCount(second, QMSimTelephony), 0);
    DestroyQMHost(host);
}

// A client's whole call through the kit: a resume shows the call again, a
// device whose I/O fails at the resume comes back, and a device the client
// lets go of shows nothing.
TEST_F(Kit, ResumeShowsTheCallAndADeviceLetGoOfShowsNothing) {
    const int device = QMSim_AttachDevice(QMSimJabra, 0, 0, nullptr);
    ASSERT_GE(device, 0);
    QuietClient client;
    IQMHost* host = CreateQMHost(&client);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->SelectStack(kStackIdJabra));
    unsigned char value = HostCallActive;
    host->Control(HostItemCallState, &value);
    value = 1;
    host->Control(HostItemMute, &value);
    ASSERT_EQ(QMSim_WaitIndicator(device, QMSimMuted, 1, 5000), 1);
    ASSERT_EQ(QMSim_WaitIndicator(device, QMSimOffHook, 1, 5000), 1);

    ASSERT_EQ(QMSim_Sleep(), 1);
    const int before = QMSim_GetReportCount(device, QMSimTelephony);
    ASSERT_EQ(QMSim_Resume(-1), 1);
    EXPECT_EQ(QMSim_WaitReports(device, QMSimTelephony, before + 1, 5000), 1) << "shown again at the resume";
    EXPECT_EQ(QMSim_WaitIndicator(device, QMSimMuted, 1, 5000), 1);

    const int again = QMSim_GetReportCount(device, QMSimTelephony);
    ASSERT_EQ(QMSim_Resume(device), 1);
    EXPECT_EQ(QMSim_WaitReports(device, QMSimTelephony, again + 1, 5000), 1) << "shown when it came back";
    EXPECT_EQ(QMSim_WaitIndicator(device, QMSimOffHook, 1, 5000), 1);
    EXPECT_EQ(QMSim_Resume(99), 0);

    DestroyQMHost(host);
    EXPECT_EQ(QMSim_GetIndicator(device, QMSimRinging), 0);
    EXPECT_EQ(QMSim_GetIndicator(device, QMSimOffHook), 0);
    EXPECT_EQ(QMSim_GetIndicator(device, QMSimMuted), 0);
}

// A held call through the library, as a client's test plays it: the
// requests reach a client that asked, the device shows the hold by its
// maker's rule, and a hang-up while held ends the call.
class ActionClient : public IQMHostCallback {
public:
    void OnCallAction(int action, int) override {
        EnterCriticalSection(&m_lock);
        m_actions.push_back(action);
        LeaveCriticalSection(&m_lock);
    }
    void OnStatusChanged(int, const unsigned char*) override {}
    std::vector<int> Actions() {
        EnterCriticalSection(&m_lock);
        std::vector<int> copy = m_actions;
        LeaveCriticalSection(&m_lock);
        return copy;
    }
    // A press is sent, not yet judged, when QMSim_Press returns.
    bool WaitFor(size_t n) {
        for (DWORD start = GetTickCount(); GetTickCount() - start < 5000; Sleep(1)) {
            if (Actions().size() >= n) return true;
        }
        return false;
    }
    ActionClient() { InitializeCriticalSection(&m_lock); }
    ~ActionClient() { DeleteCriticalSection(&m_lock); }

private:
    CRITICAL_SECTION m_lock;
    std::vector<int> m_actions;
};

// The kit's Jabra device declares its report 02 alone: a report of another
// id is refused, and shows nothing.
TEST_F(Kit, JabraTakesOnlyTheReportItDeclares) {
    const int device = QMSim_AttachDevice(QMSimJabra, 0, 0, nullptr);
    ASSERT_GE(device, 0);
    hid_device* telephony = Telephony(kJabra, 0x0420);
    ASSERT_NE(telephony, nullptr);
    const unsigned char other[3] = {0x03, 0x04, 0x00};
    EXPECT_LT(hid_write(telephony, other, sizeof(other)), 0);
    EXPECT_EQ(QMSim_GetIndicator(device, QMSimRinging), -1);
}

TEST_F(Kit, AHeldCallShownAndAskedFor) {
    struct Case {
        int family;
        const char* stack;
        int offHookWhileHeld;
    } cases[] = {{QMSimJabra, kStackIdJabra, 1}, {QMSimLogitech, kStackIdLogitech, 1},
                 {QMSimTelephonyHeadset, kStackIdTelephony, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stack);
        const int device = QMSim_AttachDevice(c.family, 0, 0, nullptr);
        ASSERT_GE(device, 0);
        ActionClient client;
        IQMHost* host = CreateQMHost(&client);
        ASSERT_TRUE(host->SelectStack(c.stack));
        unsigned char value = 1;
        host->Control(HostItemCallActions, &value);
        ASSERT_TRUE(host->Query(HostItemCallActions, &value));
        EXPECT_EQ(value & HostCanHold, HostCanHold);
        value = HostCallActive;
        host->Control(HostItemCallState, &value);
        ASSERT_EQ(QMSim_WaitIndicator(device, QMSimOffHook, 1, 5000), 1);
        value = 1;
        host->Control(HostItemMute, &value);
        ASSERT_EQ(QMSim_WaitIndicator(device, QMSimMuted, 1, 5000), 1);
        ASSERT_EQ(QMSim_Press(device, QMSimFlash), 1);  // hold
        ASSERT_TRUE(client.WaitFor(1));
        value = HostCallHeld;
        host->Control(HostItemCallState, &value);
        ASSERT_EQ(QMSim_WaitIndicator(device, QMSimHeld, 1, 5000), 1);
        EXPECT_EQ(QMSim_GetIndicator(device, QMSimOffHook), c.offHookWhileHeld);
        EXPECT_EQ(QMSim_GetIndicator(device, QMSimRinging), 0);
        EXPECT_EQ(QMSim_GetIndicator(device, QMSimMuted), 1);
        ASSERT_EQ(QMSim_Press(device, QMSimFlash), 1);  // resume
        ASSERT_TRUE(client.WaitFor(2));
        value = HostCallActive;
        host->Control(HostItemCallState, &value);
        ASSERT_EQ(QMSim_WaitIndicator(device, QMSimHeld, 0, 5000), 1);
        EXPECT_EQ(QMSim_GetIndicator(device, QMSimOffHook), 1);
        EXPECT_EQ(QMSim_GetIndicator(device, QMSimMuted), 1) << "the mute is kept";
        value = HostCallHeld;
        host->Control(HostItemCallState, &value);
        ASSERT_EQ(QMSim_WaitIndicator(device, QMSimHeld, 1, 5000), 1);
        ASSERT_EQ(QMSim_Press(device, QMSimHangUp), 1);
        ASSERT_EQ(QMSim_WaitIndicator(device, QMSimHeld, 0, 5000), 1) << "the call ended on the device";
        DestroyQMHost(host);
        EXPECT_EQ(client.Actions(), (std::vector<int>{HostActionHold, HostActionResume, HostActionHangUp}));
        ASSERT_EQ(QMSim_Unplug(device), 1);
    }
}

TEST_F(Kit, AudioEndpointsRefuseBadArguments) {
    const int d = QMSim_AttachDevice(QMSimJabra, 0, 0, nullptr);
    EXPECT_EQ(QMSim_GetContainerId(d + 1, nullptr, 0), -1);
    EXPECT_EQ(QMSim_AddAudioEndpoint(d + 1, 1, nullptr, "Microphone"), -1);
    EXPECT_EQ(QMSim_AddAudioEndpoint(d, 1, nullptr, nullptr), -1);
    EXPECT_EQ(QMSim_AddAudioEndpoint(d, 1, std::string(256, 'x').c_str(), "Microphone"), -1);
    EXPECT_EQ(QMSim_AddAudioEndpoint(d, 1, "\xFF", "Microphone"), -1);
    char small[8] = {};
    // The full length comes back although only 7 characters and the terminator fit.
    EXPECT_EQ(QMSim_GetContainerId(d, small, sizeof(small)), 38);
    EXPECT_EQ(strlen(small), 7u);
}

}  // namespace
