// Each family against a model of it: the model is written from the families'
// transition tables alone and shares no code with the stacks. A fixed-seed
// stream of 100,000 steps per family interleaves device input reports with
// the client's commands and queries, all through the host object; after each
// step the output reports, the callbacks, the capture endpoint's mute calls
// and the query results of the library must be the model's, in order.
//
// A second, shorter stream per family has a client that echoes every mute
// it hears back to the host from inside the callback, as clients do: the
// echo's own output comes between the callback and the stack's.
//
// Stepping is deterministic: a step is over once the reader has handled
// what came and is reading again, and the command thread has nothing left
// to write (every write, the client's or the reader's indicator, goes
// there). A mute the client echoes from inside its callback goes with the
// stack's own indicator: one write.
#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fake_core_audio.h"
#include "sim/telephony_shapes.h"
#include "stacks/proof_support.h"

namespace {

using namespace proof;
using QM::StackProbe;
using stacktest::Hex;
using stacktest::Hexes;
using stacktest::kWaitMs;

const long kSteps = 100000;
const long kEchoSteps = 25000;

// ---- the model ----

namespace model {

const int kAny = -1;   // in a row: matches every value
const int kSame = -1;  // in a row: leaves the value as it is

// Stack numbers: call states, mute states.
const int Ringing = 3, Active = 2, Idle = 1, NoCall = 0;
const int Unknown = 0, On = 1, Off = 2;

// What the client sees.
enum Callback { None, Answer, HangUp, Muted, Unmuted };

inline const char* CallbackName(int c) {
    static const char* const kNames[] = {"-", "OnCallAction(Answer)", "OnCallAction(HangUp)",
                                         "OnStatusChanged(mute, 1)", "OnStatusChanged(mute, 0)"};
    return kNames[c];
}

enum Command { CmdRinging, CmdActive, CmdIdle, CmdMuteOn, CmdMuteOff };

// The outcome of one step.
struct Outcome {
    std::vector<sim::Report> writes;
    std::vector<int> callbacks;
    std::vector<bool> endpointMutes;
};

// The host object's part: client values to stack operations, mute states to
// query answers.
struct HostRules {
    // Control(HostItemCallState, value): the operation, or -1 for none.
    static int CallCommand(unsigned char value) {
        static const int kByValue[] = {CmdRinging, CmdActive, CmdIdle};
        return value < 3 ? kByValue[value] : -1;  // 3 (held) is never picked
    }
    static int MuteCommand(unsigned char value) { return value ? CmdMuteOn : CmdMuteOff; }
    // Query(HostItemMute): false for an unknown state.
    static bool Query(int mute, unsigned char* value) {
        if (mute == On) *value = 1;
        else if (mute == Off) *value = 0;
        else return false;
        return true;
    }
};

// HID input as the reader hands it on: a leading report number 0 is not
// part of the report; a report of any declared length is taken whole.
inline sim::Report Delivered(const sim::Report& onTheWire) {
    sim::Report r = onTheWire;
    if (!r.empty() && r[0] == 0) r.erase(r.begin());
    return r;
}

// Jabra: output report 02 vv 00, input report 02 vv xx compared whole.
class Jabra {
public:
    struct ReaderRow {
        int call;
        unsigned char value;
        int mute;
        int newCall;
        int newMute;
        Callback callback;
        unsigned char write;  // value of the 02 xx 00 written after the callback; 0: none
    };
    static const ReaderRow kReader[4];

    // The LEDs of the commanded state: Off-Hook 0x01 only in an active
    // call, Ring 0x04 only while ringing, Mute 0x02 as the mute.
    unsigned char Leds() const {
        return static_cast<unsigned char>((call == Ringing ? 0x04 : call == Active ? 0x01 : 0) |
                                          (mute == On ? 0x02 : 0));
    }

    // The reports of each command, each a whole state; on a SPEAK 510 the
    // state alone.
    std::vector<unsigned char> Steps(int command) {
        switch (command) {
        case CmdRinging:
            call = Ringing;
            if (mute == On) return {0x00, 0x04, Leds()};
            return {0x00, 0x04};
        case CmdActive:
            call = Active;
            mute = Off;
            return {0x05, 0x01, 0x03, 0x01};
        case CmdIdle:
            call = Idle;
            if (mute == On) return {0x00, Leds()};
            return {0x00};
        case CmdMuteOn:
            mute = On;
            return {Leds()};
        case CmdMuteOff:
            mute = Off;
            return {Leds()};
        }
        return {};
    }

    // The family's report 02 vv 00 as it reaches the device: as it is, or on
    // a SPEAK 510 its LEDs (Off-Hook 0x01, Mute 0x02, Ring 0x04) in report 03
    // (Off-Hook bit 0, Mute bit 2, Ring bit 3).
    sim::Report Out(unsigned char v) const {
        if (!speak510) return {0x02, v, 0x00};
        return {0x03, static_cast<unsigned char>((v & 0x01 ? 0x01 : 0) | (v & 0x02 ? 0x04 : 0) | (v & 0x04 ? 0x08 : 0)),
                0x00};
    }

    void Command(int command, Outcome& out) {
        const std::vector<unsigned char> steps = Steps(command);
        if (speak510 && !steps.empty()) {
            out.writes.push_back(Out(steps.back()));
            return;
        }
        for (unsigned char v : steps) out.writes.push_back(Out(v));
    }

    void Report(const sim::Report& r, Outcome& out) {
        if (speak510) return Speak510Report(r, out);
        if (r.size() != 3 || r[0] != 0x02) return;
        Button(r[1], out);
    }

    void Button(unsigned char value, Outcome& out) {
        for (const ReaderRow& row : kReader) {
            if (row.call != call || row.value != value || (row.mute != kAny && row.mute != mute)) continue;
            if (row.newCall != kSame) call = row.newCall;
            if (row.newMute != kSame) mute = row.newMute;
            out.callbacks.push_back(row.callback);
            Echo(row.callback);
            if (row.write) out.writes.push_back(Out(row.write));
            return;
        }
    }

    // The SPEAK 510's report 03: its Hook Switch (bit 0, a switch) lifted is
    // the answer button, its Phone Mute (bit 4, relative) pressed the mute
    // button, in that order within one report.
    void Speak510Report(const sim::Report& r, Outcome& out) {
        if (r.empty() || r[0] != 0x03) return;
        const unsigned char bits = r.size() > 1 ? r[1] : 0;
        const bool newHook = (bits & 0x01) != 0, newMute = (bits & 0x10) != 0;
        const bool lifted = newHook && !hook, pressed = newMute && !mutePressed;
        hook = newHook;
        mutePressed = newMute;
        if (lifted) Button(0x01, out);
        if (pressed) Button(0x07, out);
    }

    bool speak510 = false;
    bool hook = false, mutePressed = false;  // the SPEAK 510's controls as last reported

    // The client answers a mute callback with the same mute, on the reader
    // thread, before the stack goes on: the mute it sets is the one the
    // indicator after the callback shows, in the same report.
    void Echo(Callback callback) {
        if (echo && (callback == Muted || callback == Unmuted)) mute = callback == Muted ? On : Off;
    }

    bool echo = false;
    int call = NoCall;
    int mute = Unknown;
};

const Jabra::ReaderRow Jabra::kReader[4] = {
    {Ringing, 0x01, kAny, Active, kSame, Answer, 0},
    {Ringing, 0x10, kAny, Idle, kSame, HangUp, 0},
    {Active, 0x07, On, kSame, Off, Unmuted, 0x01},
    {Active, 0x07, Off, kSame, On, Muted, 0x03},
};

// Logitech: two output styles; input report 08 ff with f tested as masks.
class Logitech {
public:
    explicit Logitech(bool bitmaskStyle) : bitmask(bitmaskStyle) {}

    // Mute reports: bitmask 31 (call bits | muted), separate 09 01 / 09 00.
    sim::Report MuteReport(bool muted) const {
        if (!bitmask) return {0x09, static_cast<unsigned char>(muted ? 0x01 : 0x00)};
        unsigned char callBits = call == Ringing ? 0x04 : call == Active ? 0x02 : 0x00;
        return {0x31, static_cast<unsigned char>(callBits | (muted ? 0x01 : 0x00))};
    }

    struct ActionRow {
        Command command;
        bool bitmaskStyle;
        std::vector<sim::Report> writes;  // a 31 report's byte gets 0x01 added when muted, if addMuted
        bool addMuted;
        bool unmutes;  // sets the mute state off, without a callback
    };
    static const std::vector<ActionRow>& Actions() {
        static const std::vector<ActionRow> kRows = {
            {CmdRinging, true, {{0x31, 0x04}}, true, false},
            {CmdActive, true, {{0x31, 0x02}}, false, true},
            {CmdIdle, true, {{0x31, 0x00}}, true, false},
            {CmdRinging, false, {{0x17, 0x00}, {0x20, 0x00}, {0x18, 0x01}}, false, false},
            {CmdActive, false, {{0x17, 0x01}, {0x18, 0x00}}, false, false},
            {CmdIdle, false, {{0x17, 0x00}, {0x18, 0x00}}, false, false},
        };
        return kRows;
    }

    // Call rules, tried from the top; f & mask == value, and for the
    // separate style bits 0-1 changed against the last flag byte.
    struct CallRow {
        bool bitmaskStyle;
        int call;
        bool needsChange;
        unsigned char mask;
        unsigned char value;
        int newCall;
        Callback callback;
    };
    static const CallRow kCallRules[5];

    void AfterStart(Outcome& out) { Command(CmdMuteOff, out); }

    void Command(int command, Outcome& out) {
        if (command == CmdMuteOn || command == CmdMuteOff) {
            mute = command == CmdMuteOn ? On : Off;
            out.writes.push_back(MuteReport(mute == On));
            return;
        }
        static const int kCallOf[] = {Ringing, Active, Idle};
        for (const ActionRow& row : Actions()) {
            if (row.command != command || row.bitmaskStyle != bitmask) continue;
            const bool muted = mute == On;
            if (row.unmutes) mute = Off;
            for (sim::Report w : row.writes) {
                if (row.addMuted && muted) w[1] |= 0x01;
                out.writes.push_back(w);
            }
        }
        call = kCallOf[command];
        if (call == Ringing) lastFlags = 0;
    }

    void Report(const sim::Report& r, Outcome& out) {
        if (r.size() != 2 || r[0] != 0x08) return;
        const unsigned char f = r[1];
        const bool changed = ((f ^ lastFlags) & 0x03) != 0;
        for (const CallRow& row : kCallRules) {
            if (row.bitmaskStyle != bitmask || row.call != call) continue;
            if (row.needsChange && !changed) continue;
            if ((f & row.mask) != row.value) continue;
            call = row.newCall;
            out.callbacks.push_back(row.callback);
            break;  // an answer or a hang-up is not echoed
        }
        if (f & 0x10) {
            if (mute == On) {
                mute = Off;
                out.callbacks.push_back(Unmuted);
                if (echo) Command(CmdMuteOff, out);
            } else if (mute == Off) {
                mute = On;
                out.callbacks.push_back(Muted);
                if (echo) Command(CmdMuteOn, out);
            }
        }
        lastFlags = f;
    }

    bool bitmask;
    bool echo = false;
    int call = NoCall;
    int mute = Unknown;
    unsigned char lastFlags = 0;
};

const Logitech::CallRow Logitech::kCallRules[5] = {
    {true, Ringing, false, 0x82, 0x82, Idle, HangUp},
    {true, Ringing, false, 0x03, 0x03, Active, Answer},
    {false, Ringing, true, 0x01, 0x01, Active, Answer},
    {false, Ringing, true, 0x01, 0x00, Idle, HangUp},
    {false, Active, true, 0xFF, 0x00, Idle, HangUp},
};

// Revolabs: two-byte reports compared as a pair; the mute goes to the
// capture endpoint, opposite state first.
class Revolabs {
public:
    struct ReaderRow {
        unsigned char id, value;
        int newMute;
        Callback callback;
    };
    static const ReaderRow kReader[4];

    void AfterStart(Outcome& out) { Command(CmdMuteOff, out); }

    void Command(int command, Outcome& out) {
        if (command == CmdMuteOn || command == CmdMuteOff) {
            const bool wanted = command == CmdMuteOn;
            out.endpointMutes.push_back(!wanted);
            out.endpointMutes.push_back(wanted);
            mute = wanted ? On : Off;
        }
        // The call-state slots only record the state; nothing is visible.
    }

    void Report(const sim::Report& r, Outcome& out) {
        if (r.size() != 2) return;
        for (const ReaderRow& row : kReader) {
            if (row.id != r[0] || row.value != r[1]) continue;
            if (row.newMute != kSame) mute = row.newMute;
            out.callbacks.push_back(row.callback);
            // An echo from the reader thread reaches the endpoint too: the
            // stack's own thread does the endpoint's work.
            if (echo && (row.callback == Muted || row.callback == Unmuted)) {
                Command(row.callback == Muted ? CmdMuteOn : CmdMuteOff, out);
            }
            return;
        }
    }

    bool echo = false;
    int mute = Unknown;
};

const Revolabs::ReaderRow Revolabs::kReader[4] = {
    {0x02, 0x02, On, Muted},
    {0x02, 0x00, Off, Unmuted},
    {0x02, 0x01, kSame, HangUp},
    {0x02, 0x04, kSame, Answer},
};

}  // namespace model

// ---- the random stream ----

// A small generator of its own, so the stream is the same on every
// standard library.
class Random {
public:
    explicit Random(uint32_t seed) : m_state(seed ? seed : 1) {}
    uint32_t Next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
    unsigned char Byte() { return static_cast<unsigned char>(Next() >> 24); }
    template <typename T, size_t N>
    T Pick(const T (&items)[N]) {
        return items[Below(N)];
    }

private:
    uint32_t m_state;
};

enum class Kind { Jabra, LogitechBitmask, LogitechSeparate, Revolabs, JabraSpeak510 };

// Reports that the rules look at, often; any other bytes now and then.
sim::Report RandomReport(Kind kind, Random& rnd) {
    const bool stray = rnd.Below(10) == 0;
    switch (kind) {
    case Kind::Jabra: {
        static const unsigned char kValues[] = {0x01, 0x10, 0x07, 0x07, 0x11, 0x00, 0x17};
        static const unsigned char kIds[] = {0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x01, 0x00, 0x03};
        return {stray ? rnd.Byte() : rnd.Pick(kIds), stray ? rnd.Byte() : rnd.Pick(kValues), rnd.Byte()};
    }
    case Kind::JabraSpeak510: {
        // The reports the device sends: hook with a line usage, Phone Mute,
        // Flash; the family's own report 02 now and then.
        static const unsigned char kBits[] = {0x00, 0x01, 0x02, 0x03, 0x13, 0x03, 0x11, 0x23, 0x10, 0x12};
        static const unsigned char kIds[] = {0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x02, 0x01};
        return {stray ? rnd.Byte() : rnd.Pick(kIds), stray ? rnd.Byte() : rnd.Pick(kBits), 0x00};
    }
    case Kind::LogitechBitmask:
    case Kind::LogitechSeparate: {
        static const unsigned char kFlags[] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x13, 0x82, 0x83, 0x80, 0x12, 0x04};
        static const unsigned char kIds[] = {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x09, 0x00};
        return {stray ? rnd.Byte() : rnd.Pick(kIds), stray ? rnd.Byte() : rnd.Pick(kFlags)};
    }
    case Kind::Revolabs: {
        static const sim::Report kPairs[] = {{0x02, 0x02}, {0x02, 0x00}, {0x02, 0x01}, {0x02, 0x04},
                                             {0x02, 0x03}, {0x01, 0x02}, {0x00, 0x02}};
        if (stray) return {rnd.Byte(), rnd.Byte()};
        return rnd.Pick(kPairs);
    }
    }
    return {};
}

// ---- the library side ----

// Records callbacks as the model names them, and re-enters nothing.
class RecordingClient : public IQMHostCallback {
public:
    void OnCallAction(int action, int reserved) override {
        Add(reserved != 0 ? -1 : action == HostActionAnswer ? model::Answer : action == HostActionHangUp ? model::HangUp : -1);
    }
    void OnStatusChanged(int item, const unsigned char* value) override {
        if (item != HostItemMute || !value) return Add(-1);
        Add(*value == 1 ? model::Muted : *value == 0 ? model::Unmuted : -1);
        if (echo && host) host->Control(HostItemMute, value);
    }
    std::vector<int> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<int> out;
        out.swap(m_callbacks);
        return out;
    }

    bool echo = false;
    IQMHost* host = nullptr;

private:
    void Add(int c) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callbacks.push_back(c);
    }
    std::mutex m_mutex;
    std::vector<int> m_callbacks;
};

std::string Describe(const std::vector<int>& callbacks) {
    std::string s;
    for (int c : callbacks) s += std::string(s.empty() ? "" : ", ") + (c < 0 ? "(bad arguments)" : model::CallbackName(c));
    return s;
}

std::string Describe(const std::vector<bool>& mutes) {
    std::string s;
    for (bool m : mutes) s += m ? "1" : "0";
    return s;
}

struct Config {
    const char* name;
    Kind kind;
    uint32_t seed;
    bool echo;
    long steps = 0;  // 0: the stream's usual length
};

void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

class ReferenceModel : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override {
        const Kind kind = GetParam().kind;
        switch (kind) {
        case Kind::Jabra:
            m_device = &m_bus.AddDevice(JabraTelephony());
            m_other = &m_bus.AddDevice(JabraVendor());
            break;
        case Kind::JabraSpeak510:
            m_device = &m_bus.AddDevice(
                sim::UsageDevice(telephonytest::Interface(0x0B0E, 0x0420, 3), telephonytest::Speak510Telephony()));
            m_other = &m_bus.AddDevice({.path = sim::HidPath(0x0B0E, 0x0420, 2), .vendorId = 0x0B0E,
                                        .productId = 0x0420, .usagePage = 0xFF00, .usage = 0x0001,
                                        .inputReportLength = 33, .outputReportLength = 33});
            break;
        case Kind::LogitechBitmask:
        case Kind::LogitechSeparate:
            m_device = &m_bus.AddDevice(
                LogitechTelephony(kind == Kind::LogitechBitmask ? kLogitechBitmaskPid : kLogitechSeparatePid));
            break;
        case Kind::Revolabs:
            // The telephony interface alone: a report never waits for the
            // other interface's read.
            m_device = &m_bus.AddDevice(RevolabsTelephony());
            m_endpoint = m_audio.AddEndpoint({L"Microphone (Revolabs FLX UC 500)"});
            break;
        }
        ASSERT_TRUE(SUCCEEDED(qm::Api().CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        m_host = CreateQMHost(&m_client);
        ASSERT_NE(m_host, nullptr);
        m_client.host = m_host;
        m_client.echo = GetParam().echo;
    }
    void TearDown() override {
        DestroyQMHost(m_host);
        qm::Api().CoUninitialize();
        EXPECT_TRUE(m_bus.ExpectClean()) << m_bus.Leaks();
        EXPECT_TRUE(m_audio.Clean()) << m_audio.Report();
    }

    QM::IHostHidStack* Stack() { return static_cast<QM::CQMHostHidImp*>(m_host)->StackForTesting(); }
    template <typename S>
    S& StackAs() {
        return *static_cast<S*>(Stack());
    }
    bool IsJabra() const { return GetParam().kind == Kind::Jabra || GetParam().kind == Kind::JabraSpeak510; }

    // What the library did since the last look, once the command thread
    // has nothing left to write.
    model::Outcome Observed() {
        model::Outcome seen;
        EXPECT_TRUE(stacktest::WaitCommandsDone(*Stack())) << "the command thread never finished";
        seen.writes = m_device->Writes();
        m_device->ClearWrites();
        seen.callbacks = m_client.Take();
        if (GetParam().kind == Kind::Revolabs) {
            std::vector<bool> all = m_audio.MuteCalls(m_endpoint);
            seen.endpointMutes.assign(all.begin() + static_cast<long>(m_endpointSeen), all.end());
            m_endpointSeen = all.size();
        }
        return seen;
    }

    template <typename Model>
    void Run(Model& m, Random& rnd) {
        const Kind kind = GetParam().kind;
        Watchdog watchdog;
        const long steps = GetParam().steps ? GetParam().steps : GetParam().echo ? kEchoSteps : kSteps;
        for (long step = 1; step <= steps; ++step) {
            if (step % 1000 == 1) watchdog.Arm("step " + std::to_string(step));
            model::Outcome expected;
            std::string what;
            bool queryChecked = true;
            const uint32_t choice = rnd.Below(100);
            if (choice < 50) {
                const sim::Report onTheWire = RandomReport(kind, rnd);
                what = "report " + Hex(onTheWire);
                m.Report(model::Delivered(onTheWire), expected);
                ASSERT_TRUE(m_device->WaitForReadPending(kWaitMs)) << "step " << step << ": the reader stopped reading";
                m_device->PushInput(onTheWire);
                ASSERT_TRUE(m_device->WaitForReadPending(kWaitMs)) << "step " << step << ": the reader did not come back";
            } else if (choice < 80) {
                // 3 is a held call, which the held-call test models; 4 is no call state.
                static const unsigned char kCallValues[] = {0, 0, 1, 1, 2, 2, 4, 0xFF};
                const unsigned char value = rnd.Pick(kCallValues);
                what = "call state " + std::to_string(value);
                const int command = model::HostRules::CallCommand(value);
                if (command >= 0) m.Command(command, expected);
                SetCall(m_host, value);
            } else if (choice < 92) {
                static const unsigned char kMuteValues[] = {0, 0, 1, 1, 2, 0xFF};
                const unsigned char value = rnd.Pick(kMuteValues);
                what = "mute " + std::to_string(value);
                m.Command(model::HostRules::MuteCommand(value), expected);
                SetMute(m_host, value);
            } else if (choice < 97) {
                what = "query";
                unsigned char want = 0xEE, got = 0xEE;
                const bool wantResult = model::HostRules::Query(m.mute, &want);
                const bool gotResult = m_host->Query(HostItemMute, &got);
                queryChecked = wantResult == gotResult && want == got;
                EXPECT_TRUE(queryChecked) << "step " << step << ": Query gave " << gotResult << "/" << int(got)
                                          << ", the model " << wantResult << "/" << int(want);
            } else {
                // Not an item the host acts on.
                what = "other items";
                unsigned char value = rnd.Byte();
                m_host->Control(2, &value);
                m_host->Control(-1, &value);
                unsigned char untouched = 0xEE;
                EXPECT_FALSE(m_host->Query(HostItemCallState, &untouched));
                EXPECT_EQ(untouched, 0xEE);
            }
            const model::Outcome seen = Observed();
            const bool same = queryChecked && Hexes(seen.writes) == Hexes(expected.writes) &&
                              seen.callbacks == expected.callbacks && seen.endpointMutes == expected.endpointMutes;
            ASSERT_TRUE(same) << "step " << step << " (" << what << "):\n"
                              << "  writes    library [" << ::testing::PrintToString(Hexes(seen.writes))
                              << "] model [" << ::testing::PrintToString(Hexes(expected.writes)) << "]\n"
                              << "  callbacks library [" << Describe(seen.callbacks) << "] model ["
                              << Describe(expected.callbacks) << "]\n"
                              << "  endpoint  library [" << Describe(seen.endpointMutes) << "] model ["
                              << Describe(expected.endpointMutes) << "]";
            ++m_counts[what.substr(0, what.find(' '))];
            for (int c : seen.callbacks) ++m_counts[model::CallbackName(c)];
        }
        watchdog.Disarm();
    }

    sim::FakeCoreAudio m_audio;  // under the bus, which passes COM through
    sim::Bus m_bus;
    sim::Device* m_device = nullptr;
    sim::Device* m_other = nullptr;
    size_t m_endpoint = 0;
    size_t m_endpointSeen = 0;
    RecordingClient m_client;
    IQMHost* m_host = nullptr;
    std::map<std::string, long> m_counts;
};

TEST_P(ReferenceModel, EveryStepMatchesTheModel) {
    const Config& c = GetParam();
    Random rnd(c.seed);
    model::Outcome start;
    const char* id = IsJabra() ? kStackIdJabra : c.kind == Kind::Revolabs ? kStackIdRevolabs : kStackIdLogitech;
    ASSERT_TRUE(m_host->SelectStack(id));
    switch (c.kind) {
    case Kind::Jabra:
    case Kind::JabraSpeak510: {
        model::Jabra m;
        m.echo = c.echo;
        m.speak510 = c.kind == Kind::JabraSpeak510;
        ASSERT_EQ(Hexes(Observed().writes), Hexes({})) << "Jabra has no step after its start";
        Run(m, rnd);
        break;
    }
    case Kind::LogitechBitmask:
    case Kind::LogitechSeparate: {
        model::Logitech m(c.kind == Kind::LogitechBitmask);
        m.echo = c.echo;
        m.AfterStart(start);
        ASSERT_EQ(Hexes(Observed().writes), Hexes(start.writes));
        Run(m, rnd);
        break;
    }
    case Kind::Revolabs: {
        model::Revolabs m;
        m.echo = c.echo;
        m.AfterStart(start);
        ASSERT_EQ(Observed().endpointMutes, start.endpointMutes);
        Run(m, rnd);
        break;
    }
    }
    if (m_other) {
        EXPECT_TRUE(m_other->Writes().empty()) << "the vendor interface is never written";
    }
    std::ostringstream mix;
    for (const auto& kv : m_counts) mix << " " << kv.first << "=" << kv.second;
    printf("%s: %ld steps:%s\n", c.name, c.steps ? c.steps : c.echo ? kEchoSteps : kSteps, mix.str().c_str());
}

INSTANTIATE_TEST_SUITE_P(Families, ReferenceModel,
                         ::testing::Values(Config{"Jabra", Kind::Jabra, 0x4A616272, false},
                                           Config{"LogitechBitmask", Kind::LogitechBitmask, 0x4C6F6731, false},
                                           Config{"LogitechSeparate", Kind::LogitechSeparate, 0x4C6F6732, false},
                                           Config{"Revolabs", Kind::Revolabs, 0x5265766F, false},
                                           Config{"JabraEcho", Kind::Jabra, 0x4A456368, true},
                                           Config{"LogitechBitmaskEcho", Kind::LogitechBitmask, 0x4C426563, true},
                                           Config{"LogitechSeparateEcho", Kind::LogitechSeparate, 0x4C536563, true},
                                           Config{"RevolabsEcho", Kind::Revolabs, 0x52456368, true},
                                           Config{"JabraSpeak510Echo", Kind::JabraSpeak510, 0x4A353130, true,
                                                  kEchoSteps}),
                         [](const ::testing::TestParamInfo<Config>& info) { return info.param.name; });

}  // namespace
