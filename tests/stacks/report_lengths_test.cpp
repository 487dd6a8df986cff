// The stacks' readers against interfaces whose input reports are 0 to 80
// bytes long, numbered or not: a report reaches a family's rules only when
// what the read delivers is exactly the family's report, and no length
// stops the reader or takes the stack down.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/fake_core_audio.h"
#include "stacks/proof_support.h"

namespace {

using namespace proof;
using namespace stacktest;
using QM::StackProbe;

enum Family { Jabra, Logitech, Revolabs };

struct LengthCase {
    const char* name;
    Family family;
    bool numbered;  // false: a leading report number 0, as an unnumbered device sends
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

// The family's answer report, and the interface it comes in on for a length.
sim::Report Answer(Family f) {
    switch (f) {
    case Jabra: return {0x02, 0x01, 0x00};
    case Logitech: return {0x08, 0x03};  // bitmask style
    case Revolabs: return {0x02, 0x04};
    }
    return {};
}

sim::DeviceConfig Interface(Family f, unsigned short length) {
    sim::DeviceConfig c;
    switch (f) {
    case Jabra: c = JabraTelephony(); break;
    case Logitech: c = LogitechTelephony(kLogitechBitmaskPid); break;
    // Its telephony interface is picked by a length of 2; the vendor
    // interface is read whatever its length.
    case Revolabs: c = RevolabsVendor(); break;
    }
    c.path = sim::HidPath(c.vendorId, c.productId, 3, length);
    c.inputReportLength = length;
    return c;
}

// What the read hands on: the driver's report of the interface's length,
// without a leading 0, whole.
sim::Report Delivered(sim::Report r, unsigned short length) {
    if (length) r.resize(length, 0x00);
    else r.clear();
    if (!r.empty() && r[0] == 0) r.erase(r.begin());
    return r;
}

class ReportLengths : public ::testing::TestWithParam<LengthCase> {
protected:
    template <typename S>
    void Sweep() {
        const LengthCase& c = GetParam();
        sim::Report report = Answer(c.family);
        if (!c.numbered) report.insert(report.begin(), 0x00);
        sim::Device* previous = nullptr;
        int acted = 0;
        for (unsigned short length = 0; length <= 80; ++length) {
            SCOPED_TRACE("input report length " + std::to_string(length));
            m_watchdog.Arm(std::string(c.name) + " length " + std::to_string(length));
            // Only this length's interface is present.
            if (previous) previous->Unplug();
            sim::Device& device = m_bus.AddDevice(Interface(c.family, length));
            previous = &device;
            RecordingSink sink;
            std::unique_ptr<S> stack(new S());
            ASSERT_TRUE(stack->Start(&sink));
            ASSERT_EQ(device.OpenHandles(), 1);
            if (c.family != Revolabs) StackProbe::SetCallState(*stack, QM::CallRinging);

            // A report that is a report id at most reads as 0 bytes, the same
            // as no report: the reader may not start its next read on such an
            // interface before something else wakes it, and no family could
            // act on one anyway.
            const bool carriesData = length > 1;
            if (carriesData) {
                Deliver(device, report);
            } else {
                ASSERT_TRUE(device.WaitForReadPending(kWaitMs)) << "reader never read";
                device.PushInput(report);
            }
            const bool answers = Delivered(report, length) == Answer(c.family);
            EXPECT_EQ(Names(sink.Events()), Names(answers ? std::vector<Event>{stacktest::Answer} : std::vector<Event>{}));
            acted += answers;
            // The reader reads on after any length that carries data.
            if (carriesData) Deliver(device, {0x7F});
            {
                Kicker kick({&device});
                stack.reset();
            }
            EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
        }
        EXPECT_EQ(acted, 1) << "exactly one length delivers the family's report";
        m_watchdog.Disarm();
    }

    sim::FakeCoreAudio m_audio;  // the Revolabs start's endpoint work stays off the system's audio
    sim::Bus m_bus;
    Watchdog m_watchdog;
};

TEST_P(ReportLengths, OnlyTheFamilysOwnLengthIsActedOn) {
    switch (GetParam().family) {
    case Jabra: Sweep<QM::CQMHostStackJabra>(); break;
    case Logitech: Sweep<QM::CQMHostStackLogitech>(); break;
    case Revolabs: Sweep<QM::CQMHostStackRevolabs>(); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ReportLengths,
                         ::testing::Values(LengthCase{"Jabra", Jabra, true}, LengthCase{"JabraUnnumbered", Jabra, false},
                                           LengthCase{"Logitech", Logitech, true},
                                           LengthCase{"LogitechUnnumbered", Logitech, false},
                                           LengthCase{"Revolabs", Revolabs, true},
                                           LengthCase{"RevolabsUnnumbered", Revolabs, false}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

}  // namespace
