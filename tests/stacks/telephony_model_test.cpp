// The telephony stack against a model of its rules, written from them alone
// and sharing no code with the stack: a fixed-seed stream of client commands
// and device reports on a standard headset (input report 1: Hook Switch
// bit 0, Phone Mute bit 1; output report 2: Mute bit 0, Off-Hook bit 1, Ring
// bit 2), its Phone Mute a button or a latching switch. After each step the
// output reports and the sink calls must be the model's, in order. A step
// ends when the reader is reading again and the command thread has nothing
// left to write.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/telephony_shapes.h"
#include "stacks/stack_fixture.h"

namespace {

using namespace stacktest;
using QM::CQMHostStackTelephony;
using QM::StackProbe;

const long kSteps = 6000;

struct Model {
    bool latching = false;  // Phone Mute a switch: its state, not its presses
    int call = 0;  // 0 none yet, else the stack's call states
    bool muted = false;
    bool ring = false, offHook = false;
    bool hook = false, mutePressed = false;  // the controls as last reported

    sim::Report Indicators() const {
        return {0x02, static_cast<unsigned char>((muted ? 1 : 0) | (offHook ? 2 : 0) | (ring ? 4 : 0))};
    }

    void Command(int command, std::vector<sim::Report>& writes) {
        switch (command) {
        case 0: ring = true, offHook = false, call = QM::CallRinging; break;
        case 1: ring = false, offHook = true, call = QM::CallActive; break;
        case 2: ring = false, offHook = false, call = QM::CallIdle; break;
        case 3: muted = true; break;
        case 4: muted = false; break;
        }
        writes.push_back(Indicators());
    }

    void Report(bool newHook, bool newMute, std::vector<Event>& events, std::vector<sim::Report>& writes) {
        const bool hookUp = newHook && !hook, hookDown = !newHook && hook;
        // A button toggles on its press; a switch moved sets the mute to its
        // state, and to the state the client has already is nothing.
        const bool muteFlips = latching ? newMute != mutePressed && newMute != muted : newMute && !mutePressed;
        hook = newHook;
        mutePressed = newMute;
        bool show = false;
        if (call == QM::CallRinging && hookUp) {
            call = QM::CallActive;
            ring = false, offHook = true, show = true;
            events.push_back(Answer);
        } else if (call == QM::CallActive && hookDown) {
            call = QM::CallIdle;
            ring = false, offHook = false, show = true;
            events.push_back(HangUp);
        }
        if (call == QM::CallActive && muteFlips) {
            muted = !muted;
            show = true;
            events.push_back(muted ? MuteOn : MuteOff);
        }
        if (show) writes.push_back(Indicators());
    }
};

class TelephonyModelTest : public StackTest<CQMHostStackTelephony>, public ::testing::WithParamInterface<bool> {};

TEST_P(TelephonyModelTest, FollowsTheModelStepByStep) {
    sim::UsageDescription headset = telephonytest::StandardHeadset();
    for (sim::UsageField& f : headset.fields) {
        if (f.usage == telephonytest::kPhoneMute) f.latched = GetParam();
    }
    sim::Device& device = m_bus.AddDevice(sim::UsageDevice(telephonytest::Interface(0x047F, 0xC056, 3), headset));
    Start();
    Model model;
    model.latching = GetParam();
    ASSERT_EQ(Hexes(device.Writes()), Hexes({model.Indicators()}));

    uint32_t seed = 0x7E1E;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    for (long step = 0; step < kSteps; ++step) {
        device.ClearWrites();
        m_sink.Clear();
        std::vector<Event> events;
        std::vector<sim::Report> writes;
        std::string what;
        const unsigned pick = next() % 10;
        if (pick < 4) {
            const int command = static_cast<int>(next() % 5);
            static const char* const kNames[] = {"ring", "active", "idle", "mute on", "mute off"};
            what = kNames[command];
            model.Command(command, writes);
            switch (command) {
            case 0: m_stack->SetCallRinging(); break;
            case 1: m_stack->SetCallActive(); break;
            case 2: m_stack->SetCallIdle(); break;
            case 3: m_stack->MuteOn(); break;
            case 4: m_stack->MuteOff(); break;
            }
        } else {
            const unsigned bits = next() % 4;
            const sim::Report report = {0x01, static_cast<unsigned char>(bits)};
            what = "report " + Hex(report);
            model.Report((bits & 1) != 0, (bits & 2) != 0, events, writes);
            Deliver(device, report);
        }
        // Every write of a step, the client's or the reader's indicator, goes
        // on the command thread: the step is over once it has nothing left.
        ASSERT_TRUE(WaitCommandsDone(*m_stack)) << "step " << step << ": " << what;
        ASSERT_EQ(Hexes(device.Writes()), Hexes(writes)) << "step " << step << ": " << what;
        ASSERT_EQ(Names(m_sink.Events()), Names(events)) << "step " << step << ": " << what;
        ASSERT_EQ(m_stack->GetMuteState(), model.muted ? QM::MuteStateOn : QM::MuteStateOff) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(PhoneMute, TelephonyModelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Switch" : "Button"; });

}  // namespace
