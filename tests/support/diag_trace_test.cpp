// The diagnostic trace: off unless QMHOST_TRACE says where, one whole line
// per event, a scripted call's events in it, the file cut at its limit, and a
// file that cannot be written changing nothing.
#include "support/diag_trace.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid/container_id.h"
#include "host/host.h"
#include "platform_patch.h"
#include "stacks/stack_fixture.h"

namespace {

using stacktest::WaitUntil;

// A file that cannot be opened reads as an empty string, so callers use "" to mean missing as well
// as empty. Binary mode keeps the bytes as written; text mode would turn "\r\n" into "\n", and
// Lines would then find no line ends.
std::string ReadFileText(const std::string& path) {
    std::string text;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
    fclose(file);
    return text;
}

// Splits at "\r\n" only, so a lone "\n" stays inside its line. "a\r\nb" gives "a" and "b<no line
// end>", while "a\r\n" gives just "a", with no empty line after it.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            // The unfinished rest still counts as a line, so a size check sees it, and the marker
            // makes it fail a comparison or a search for the mark.
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Counts lines, not occurrences: the comparison adds 0 or 1, so a line that holds the part twice
// still adds one.
size_t CountWith(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(part) != std::string::npos;
    return n;
}

// Each test gets a temporary directory of its own (TMP points there, so
// "1" lands in it too) and QMHOST_TRACE as it says; the setting is read
// again as at a process's first trace point.
class DiagTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char base[MAX_PATH];
        // The base path has to be read before TMP is changed below, because GetTempPathA looks at
        // TMP first.
        ASSERT_NE(GetTempPathA(sizeof(base), base), 0u);
        m_savedTmp = Variable("TMP");
        char name[64];
        // The process id keeps test processes running side by side apart, and the counter keeps
        // the tests of one process apart. CreateDirectoryA fails on a name that exists, so a
        // directory left from before is not reused.
        snprintf(name, sizeof(name), "qmtrace-%lu-%u", GetCurrentProcessId(), s_counter++);
        m_dir = std::string(base) + name;
        ASSERT_TRUE(CreateDirectoryA(m_dir.c_str(), nullptr)) << m_dir;
        SetEnvironmentVariableA("TMP", m_dir.c_str());
    }
    // The variables are put back before the restart, so the trace's next reading of its setting
    // finds it unset. The restart comes before the removal, so the trace has let go of this test's
    // setting when the directory goes.
    void TearDown() override {
        SetEnvironmentVariableA(qm::kDiagTraceVariable, nullptr);
        // Variable gives "" for a TMP that was not set, and passing nullptr here removes it again
        // instead of leaving it set but empty.
        SetEnvironmentVariableA("TMP", m_savedTmp.empty() ? nullptr : m_savedTmp.c_str());
        qm::DiagTraceRestart();
        RemoveTree(m_dir);
    }
    // Works from the bottom up, since RemoveDirectoryA takes only an empty directory. Failures are
    // not reported; what cannot be deleted stays, and so do the directories above it.
    static void RemoveTree(const std::string& dir) {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if (!strcmp(found.cFileName, ".") || !strcmp(found.cFileName, "..")) continue;
                std::string path = dir + "\\" + found.cFileName;
                // A link to a folder goes as a link, not with what it names.
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                    RemoveTree(path);
                } else if (!DeleteFileA(path.c_str())) {
                    // DeleteFileA refuses a link to a folder, which is a directory entry.
                    // RemoveDirectoryA then takes away the link itself and leaves its target
                    // alone.
                    RemoveDirectoryA(path.c_str());
                }
            } while (FindNextFileA(search, &found));
            // The search handle keeps the directory in use, so it is closed before the directory
            // itself is removed.
            FindClose(search);
        }
        RemoveDirectoryA(dir.c_str());
    }

    static std::string Variable(const char* name) {
        char value[MAX_PATH];
        DWORD n = GetEnvironmentVariableA(name, value, sizeof(value));
        // The call returns 0 for an unset or empty variable, and the size needed, which is not
        // below the buffer's, for a value that does not fit. All of these come back as "".
        return n && n < sizeof(value) ? value : "";
    }
    // A null value removes the variable. It is set before the restart because the trace reads its
    // setting afresh after that. Tests that need a cut pass a small limit; the others keep the
    // default.
    void Trace(const char* value, size_t limit = qm::kDiagTraceSizeLimit) {
        SetEnvironmentVariableA(qm::kDiagTraceVariable, value);
        qm::DiagTraceRestart(limit);
    }
    std::string File(const char* name = "trace.log") const { return m_dir + "\\" + name; }
    // Gives bare names, subdirectories included, in the order the file system lists them. An empty
    // result is how the tests show that no trace file was made, as both the default place and
    // relative paths lead to this directory.
    std::vector<std::string> FilesInDir() const {
        std::vector<std::string> names;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((m_dir + "\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return names;
        do {
            if (strcmp(found.cFileName, ".") && strcmp(found.cFileName, "..")) names.push_back(found.cFileName);
        } while (FindNextFileA(search, &found));
        FindClose(search);
        return names;
    }

    std::string m_dir;
    std::string m_savedTmp;
    static unsigned s_counter;
};
unsigned DiagTraceTest::s_counter = 0;

// ---- on or off ----

struct SettingCase {
    const char* value;  // nullptr: unset
    bool on;
};
const SettingCase kSettings[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}};

class DiagTraceSetting : public DiagTraceTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(DiagTraceSetting, OnlyASetVariableTurnsItOnAndOneMeansTheTemporaryDirectory) {
    Trace(GetParam().value);
    EXPECT_EQ(qm::DiagTraceOn(), GetParam().on);
    qm::DiagTrace("a line %d", 7);
    if (GetParam().on) {
        std::vector<std::string> lines = Lines(ReadFileText(File("qmhost.log")));
        // The trace writes a heading of its own first, so one traced line makes two, and the text
        // under test is at index 1. Later tests count the same way.
        ASSERT_EQ(lines.size(), 2u) << ReadFileText(File("qmhost.log"));
        EXPECT_NE(lines[0].find("trace on: qmhost "), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("a line 7"), std::string::npos) << lines[1];
    } else {
        EXPECT_EQ(FilesInDir(), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Values, DiagTraceSetting, ::testing::ValuesIn(kSettings));

// A relative path is taken in the temporary directory, whatever the
// process's current directory is.
struct RelativeCase {
    const char* value;
    const char* file;  // where the lines go, in the temporary directory
};
const RelativeCase kRelative[] = {
    {"relative.log", "relative.log"},
    {"sub\\relative.log", "sub\\relative.log"},
    {".\\dot.log", "dot.log"},
    {"sub/slash.log", "sub\\slash.log"},
};

class DiagTraceRelative : public DiagTraceTest, public ::testing::WithParamInterface<RelativeCase> {};

TEST_P(DiagTraceRelative, IsTakenInTheTemporaryDirectory) {
    ASSERT_TRUE(CreateDirectoryA(File("sub").c_str(), nullptr));
    const std::string current = File("current");
    ASSERT_TRUE(CreateDirectoryA(current.c_str(), nullptr));
    // The current directory gets a "sub" of its own, so a path wrongly taken from there could be
    // opened and would leave a file. Without it the open would fail and the last check would pass
    // without testing anything.
    ASSERT_TRUE(CreateDirectoryA((current + "\\sub").c_str(), nullptr));
    char saved[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryA(sizeof(saved), saved), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(current.c_str()));
    Trace(GetParam().value);
    qm::DiagTrace("a relative line");
    // Goes back before TearDown, because Windows does not remove a directory that is some
    // process's current one.
    SetCurrentDirectoryA(saved);
    EXPECT_EQ(CountWith(Lines(ReadFileText(File(GetParam().file))), "a relative line"), 1u);
    EXPECT_EQ(ReadFileText(current + "\\" + GetParam().file), "") << "written in the current directory";
}

INSTANTIATE_TEST_SUITE_P(Paths, DiagTraceRelative, ::testing::ValuesIn(kRelative));

TEST_F(DiagTraceTest, ReadOnceAtFirstUse) {
    Trace(File().c_str());
    // By this call at the latest the setting has been read, so it has to come before the variable
    // is removed below.
    EXPECT_TRUE(qm::DiagTraceOn());
    // A change later in the process's life is not seen.
    SetEnvironmentVariableA(qm::kDiagTraceVariable, nullptr);
    EXPECT_TRUE(qm::DiagTraceOn());
    qm::DiagTrace("still on");
    EXPECT_EQ(CountWith(Lines(ReadFileText(File())), "still on"), 1u);
}

// ---- the lines ----

TEST_F(DiagTraceTest, LineHasTimeThreadAndTextAndEndsInCrLf) {
    Trace(File().c_str());
    SYSTEMTIME now;
    // Only the date is compared with this reading. The clock moves on before the line is written,
    // so the time of day is checked by its separators alone.
    GetLocalTime(&now);
    qm::DiagTrace("hello %s %u", "world", 42u);
    std::vector<std::string> lines = Lines(ReadFileText(File()));
    ASSERT_EQ(lines.size(), 2u);
    const std::string& line = lines[1];
    char date[16];
    snprintf(date, sizeof(date), "%04u-%02u-%02u ", now.wYear, now.wMonth, now.wDay);
    EXPECT_EQ(line.compare(0, strlen(date), date), 0) << line;
    // "YYYY-MM-DD hh:mm:ss.mmm [thread N] text"
    ASSERT_GT(line.size(), 24u);
    // The date and its space take indexes 0 to 10, so the hour is at 11 and 12 and its colon at
    // 13. The minutes end before 16 and the seconds before 19, and the thread part starts at 24,
    // which is why the size is checked first.
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[16], ':');
    EXPECT_EQ(line[19], '.');
    EXPECT_NE(line.find("[thread " + std::to_string(GetCurrentThreadId()) + "] hello world 42"), std::string::npos)
        << line;
}

TEST_F(DiagTraceTest, BytesAndErrorsAndLongLines) {
    Trace(File().c_str());
    const unsigned char report[] = {0x02, 0x07, 0x00};
    qm::DiagTraceBytes(report, sizeof(report), "hid_read %s", "dev");
    // 200 bytes are more than one line shows. The line must still give the full count, with " ..."
    // where the dump stops.
    std::vector<unsigned char> big(200, 0xAB);
    qm::DiagTraceBytes(big.data(), big.size(), "big");
    qm::DiagTraceError(ERROR_FILE_NOT_FOUND, "CreateFileA %s failed", "x");
    qm::DiagTraceError(0x12345678, "odd");
    std::string huge(5000, 'x');
    qm::DiagTrace("%s", huge.c_str());

    std::vector<std::string> lines = Lines(ReadFileText(File()));
    // The heading and one line for each of the five calls. A system message with its own line
    // break left in, or an overlong text split in two, would change this number.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[1].find("hid_read dev: 3 bytes 02 07 00"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("big: 200 bytes AB AB"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(" ..."), std::string::npos) << lines[2];
    // The system's message, on one line with the code.
    EXPECT_NE(lines[3].find("CreateFileA x failed: error 2 ("), std::string::npos) << lines[3];
    EXPECT_EQ(lines[3].find("no system message"), std::string::npos) << lines[3];
    // A small code is shown in decimal, as with error 2 above, and this large one in hexadecimal.
    EXPECT_NE(lines[4].find("odd: error 0x12345678 ("), std::string::npos) << lines[4];
    // Cut to the line's size, still one line with its line end.
    EXPECT_LT(lines[5].size(), 1024u);
    // Lines adds the marker when "\r\n" is missing, so this shows that cutting the 5000 characters
    // left room for the line end.
    EXPECT_EQ(lines[5].find("<no line end>"), std::string::npos);
}

// Code under trace may place a trace point between a failed call and its GetLastError, so tracing
// must leave that value as it was, even when the trace's own file calls fail.
TEST_F(DiagTraceTest, KeepsTheThreadsLastError) {
    struct Case {
        const char* name;
        std::string value;
    };
    for (const Case& c : {Case{"off", ""}, Case{"on", File()}, Case{"unwritable", m_dir + "\\no\\such\\dir.log"}}) {
        Trace(c.value.c_str());
        // Set after Trace, whose own system calls may change it. The value differs from the
        // ERROR_FILE_NOT_FOUND passed below, so that argument leaking into the thread's last error
        // would show.
        SetLastError(ERROR_ACCESS_DENIED);
        qm::DiagTrace("x");
        qm::DiagTraceError(ERROR_FILE_NOT_FOUND, "y");
        const unsigned char b = 1;
        qm::DiagTraceBytes(&b, 1, "z");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.name;
    }
}

TEST_F(DiagTraceTest, ConcurrentThreadsWriteWholeLines) {
    Trace(File().c_str());
    const int kThreads = 6, kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) qm::DiagTrace("writer %d line %d end", t, i);
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<std::string> lines = Lines(ReadFileText(File()));
    // 6 threads with 150 lines each make 900, and the heading makes 901. A lost line or two lines
    // run together change the count.
    ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
    for (size_t i = 1; i < lines.size(); ++i) {
        ASSERT_NE(lines[i].find("writer "), std::string::npos) << lines[i];
        // The check above found "writer ", so the line has at least 7 characters and size() - 4
        // cannot wrap below zero. Together the two checks catch a line whose beginning or end is
        // missing.
        ASSERT_EQ(lines[i].compare(lines[i].size() - 4, 4, " end"), 0) << lines[i];
    }
}

// ---- bounded ----

std::string LineNumber(int i) {
    char text[32];
    snprintf(text, sizeof(text), "line %03d of", i);
    return text;
}

// Full: the file becomes <name>.old (replacing the one before) and the lines
// go on in a fresh file under the name, none lost between the two.
TEST_F(DiagTraceTest, CutAtTheLimitIntoTheOldFileAndStartedAfresh) {
    const size_t kLimit = 4000;
    Trace(File().c_str(), kLimit);
    // Each line takes at least 80 bytes: 35 or more for time and thread, 43 of text and 2 for the
    // line end. 300 of them come to 24000 or more against a limit of 4000, so the file is cut
    // several times and the old file is replaced too.
    for (int i = 0; i < 300; ++i) {
        qm::DiagTrace("line %03d of a trace that outgrows its limit", i);
        // Checked after each line, not just at the end, since a file that outgrew the limit and
        // was cut later would look right by then.
        ASSERT_LE(ReadFileText(File()).size(), kLimit) << "after line " << i;
        ASSERT_LE(ReadFileText(File("trace.log.old")).size(), kLimit) << "after line " << i;
    }
    std::vector<std::string> lines = Lines(ReadFileText(File()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("trace cut at "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("trace.log.old"), std::string::npos) << lines[0];
    EXPECT_NE(lines.back().find("line 299 of"), std::string::npos) << lines.back();
    EXPECT_EQ(CountWith(lines, "line 000 of"), 0u);
    std::vector<std::string> old = Lines(ReadFileText(File("trace.log.old")));
    ASSERT_GE(old.size(), 2u);
    EXPECT_EQ(CountWith(old, "line 000 of"), 0u) << "the old file is replaced at each cut";
    int first = -1;
    ASSERT_EQ(sscanf(lines[1].c_str() + lines[1].find("line "), "line %d", &first), 1) << lines[1];
    EXPECT_NE(old.back().find(LineNumber(first - 1)), std::string::npos) << old.back();
    // The trace and one old file: further cuts do not pile up more of them.
    EXPECT_EQ(FilesInDir().size(), 2u);
}

// What the name pointed to is moved, not cut: a reader that holds the file
// open keeps every line it had.
TEST_F(DiagTraceTest, AFullFileIsMovedNotTruncated) {
    const size_t kLimit = 2000;
    Trace(File().c_str(), kLimit);
    qm::DiagTrace("first line");
    // FILE_SHARE_DELETE is what lets the file be renamed while this handle is open; without it the
    // move would fail with a sharing violation. The handle stays with the file, not with its name.
    HANDLE held = CreateFileA(File().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The old file appearing is the sign of the cut. A filler line takes at least 57 bytes, so 200
    // of them would pass 11000, far above the limit of 2000, and the bound only ends the loop if
    // no cut comes.
    int i = 0;
    while (ReadFileText(File("trace.log.old")).empty() && i < 200) qm::DiagTrace("line %03d of a filler", i++);
    ASSERT_LT(i, 200) << "never cut";
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(held, &size));
    CloseHandle(held);
    // The handle was opened under the old name. An equal size shows that it now refers to the .old
    // file with all its bytes; had the file been copied and then truncated, the handle would show
    // less.
    EXPECT_EQ(static_cast<size_t>(size.QuadPart), ReadFileText(File("trace.log.old")).size());
    EXPECT_EQ(CountWith(Lines(ReadFileText(File("trace.log.old"))), "first line"), 1u);
}

TEST_F(DiagTraceTest, AppendsToWhatIsThereBelowTheLimit) {
    FILE* existing = fopen(File().c_str(), "wb");
    ASSERT_TRUE(existing);
    fputs("earlier line\r\n", existing);
    fclose(existing);
    Trace(File().c_str());
    qm::DiagTrace("later line");
    std::vector<std::string> lines = Lines(ReadFileText(File()));
    // The line that was there, the trace's heading and the new line, in that order. The heading
    // goes after old content and does not replace it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[2].find("later line"), std::string::npos);
}

// ---- a scripted call ----

const unsigned short kJabra = 0x0B0E;

// Only counts the calls; what they carried is checked in the trace's lines. The counters are
// atomic because the test polls them while the host may call back from a thread of its own.
class RecordingClient : public IQMHostCallback {
public:
    void OnCallAction(int, int) override { ++actions; }
    void OnStatusChanged(int, const unsigned char*) override { ++changes; }
    std::atomic<int> actions{0};
    std::atomic<int> changes{0};
};

// Lets unique_ptr release the host through DestroyQMHost, the counterpart of CreateQMHost, also
// when an ASSERT leaves the function early.
struct HostDeleter {
    void operator()(IQMHost* host) const { DestroyQMHost(host); }
};

// Neither cast is checked at run time, so this may be called only after SelectStack(kStackIdJabra)
// has succeeded on the host.
QM::CQMHostStackJabra& JabraOf(IQMHost* host) {
    return *static_cast<QM::CQMHostStackJabra*>(static_cast<QM::CQMHostHidImp*>(host)->StackForTesting());
}

// Ringing, the answer button, active, the mute button, idle, on one Jabra
// speakerphone of a simulated bus. Each step waits for the command thread to
// have written the last one's reports, so the trace holds every report once
// (a command that came while the last one was still being written would
// replace its unwritten reports).
void ScriptedJabraCall(sim::Bus& bus, sim::Device& device) {
    // Declared before the host and so destroyed after it, as the host keeps calling it. The inner
    // scope ends the host before the bus is asked for leaks.
    RecordingClient client;
    {
        std::unique_ptr<IQMHost, HostDeleter> host(CreateQMHost(&client));
        ASSERT_TRUE(host->SelectStack(kStackIdJabra));
        QM::CQMHostStackJabra& stack = JabraOf(host.get());
        unsigned char value = HostCallRinging;
        host->Control(HostItemCallState, &value);
        ASSERT_TRUE(stacktest::WaitCommandsDone(stack));
        stacktest::Deliver(device, {0x02, 0x01, 0x00});
        // Waiting for the callback keeps the order fixed: the answer button has been handled
        // before the call is made active.
        ASSERT_TRUE(WaitUntil([&] { return client.actions == 1; }));
        value = HostCallActive;
        host->Control(HostItemCallState, &value);
        // The device counts writes from the start of the call: two for ringing and four for active
        // make six.
        ASSERT_TRUE(device.WaitForWrites(6, stacktest::kWaitMs));
        ASSERT_TRUE(stacktest::WaitCommandsDone(stack));
        stacktest::Deliver(device, {0x02, 0x07, 0x00});
        ASSERT_TRUE(WaitUntil([&] { return client.changes == 1; }));
        // The seventh write shows the mute on the device. Waiting for it keeps the idle command
        // from replacing it unwritten.
        ASSERT_TRUE(device.WaitForWrites(7, stacktest::kWaitMs));
        value = HostCallIdle;
        host->Control(HostItemCallState, &value);
        ASSERT_TRUE(stacktest::WaitCommandsDone(stack));
    }
    EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
}

// The report lengths of 3 fit the three-byte reports that the scripted call delivers and expects
// back. The tests use the returned device only while its bus exists.
sim::Device& AddJabra(sim::Bus& bus) {
    return bus.AddDevice({.path = sim::HidPath(kJabra, 0x0412, 3), .vendorId = kJabra, .productId = 0x0412,
                          .usagePage = 0x000B, .usage = 0x0005, .inputReportLength = 3, .outputReportLength = 3});
}

TEST_F(DiagTraceTest, ScriptedCallShowsOpensReportsCallbacksAndClose) {
    Trace(File().c_str());
    std::string path;
    {
        sim::Bus bus;
        sim::Device& device = AddJabra(bus);
        path = sim::HidPath(kJabra, 0x0412, 3);
        // The host and then the bus are gone before the file is read below, so the closing lines
        // are in it.
        ScriptedJabraCall(bus, device);
    }
    std::string text = ReadFileText(File());
    std::vector<std::string> lines = Lines(text);
    struct Expected {
        std::string part;
        size_t count;
    };
    // The counts are exact, so an event traced twice fails just as a lost one does.
    const Expected kExpected[] = {
        {"SelectStack 27E348E34651450BACF17103E68154C6: started", 1},
        {"hid_open_path " + path + ": device ", 1},
        {"hid_write", 10},  // ringing 2, active 4, the mute shown 1, idle 2 (still muted), the release 1
        {": 3 bytes 02 04 00", 1},               // the ring indicator
        {"hid_read", 2},                         // the two button reports
        {": 3 bytes 02 01 00", 3},               // the answer read, and two writes
        {": 3 bytes 02 07 00", 1},               // the mute button
        {"callback OnCallAction(answer)", 1},
        {"callback OnStatusChanged(mute, 1)", 1},
        {"hid_close", 1},
    };
    for (const Expected& e : kExpected) EXPECT_EQ(CountWith(lines, e.part), e.count) << e.part << " in:\n" << text;
    // In the order they happened: open, answer read, its callback, close.
    size_t open = text.find("hid_open_path"), read = text.find("hid_read"),
           answer = text.find("OnCallAction(answer)"), close = text.find("hid_close");
    // find gives npos, the largest value, for a missing text. A missing open, read or answer
    // therefore fails one of these comparisons; a missing close would not, and the count of
    // "hid_close" above covers that.
    EXPECT_LT(open, read);
    EXPECT_LT(read, answer);
    EXPECT_LT(answer, close);
}

TEST_F(DiagTraceTest, RemovalAndArrivalOfTheDevice) {
    Trace(File().c_str());
    {
        sim::Bus bus;
        sim::Device& device = AddJabra(bus);
        RecordingClient client;
        {
            std::unique_ptr<IQMHost, HostDeleter> host(CreateQMHost(&client));
            ASSERT_TRUE(host->SelectStack(kStackIdJabra));
            // With a read pending the device is unplugged while in use, not while the host is
            // still setting it up.
            ASSERT_TRUE(device.WaitForReadPending(stacktest::kWaitMs));
            device.Unplug();
            // The trace itself is polled to learn that the removal has been handled. Plugging in
            // again only after that keeps the two events apart, so each is traced once.
            ASSERT_TRUE(WaitUntil([&] { return CountWith(Lines(ReadFileText(File())), "removal: stack ") == 1; }))
                << ReadFileText(File());
            device.Replug();
            ASSERT_TRUE(WaitUntil([&] { return CountWith(Lines(ReadFileText(File())), "arrival: stack ") == 1; }))
                << ReadFileText(File());
        }
        EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
    }
    std::string text = ReadFileText(File());
    std::vector<std::string> lines = Lines(text);
    EXPECT_EQ(CountWith(lines, "lost its telephony interface"), 1u) << text;
    EXPECT_EQ(CountWith(lines, "took a telephony interface"), 1u) << text;
    // The device's own interface is opened twice, at the start and on its arrival.
    EXPECT_EQ(CountWith(lines, "hid_open_path " + sim::HidPath(kJabra, 0x0412, 3) + ": device "), 2u) << text;
    EXPECT_LT(text.find("removal: "), text.find("arrival: "));
}

TEST_F(DiagTraceTest, UnsetWritesNoFileAnywhereDuringACall) {
    Trace(nullptr);
    {
        sim::Bus bus;
        ScriptedJabraCall(bus, AddJabra(bus));
    }
    EXPECT_FALSE(qm::DiagTraceOn());
    // TMP leads here, so a file made in the default place by mistake would be found.
    EXPECT_EQ(FilesInDir(), std::vector<std::string>{});
}

// qmhostctl watch's view: with QMHOST_TRACE unset an observer turns the
// trace points on, sees every line of the call (the text after the time and
// thread), and no file is written; without it they are off again.
TEST_F(DiagTraceTest, AnObserverSeesEveryLineAndNoFileIsWritten) {
    Trace(nullptr);
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> lines;
        // Counts lines whose prefix has the wrong shape. For thread 4242 the prefix is 24
        // characters of time and 14 of "[thread 4242] ", 38 in all, so index 37 must hold the
        // space and index 36 the bracket.
        size_t badPrefix = 0;
    } seen;
    // The observer is a plain function pointer, so the lambda captures nothing and reaches seen
    // through the context argument. The lock is there because lines may come from several threads
    // at once.
    qm::SetDiagTraceObserver(
        [](void* context, const char* line, size_t prefix) {
            Seen& s = *static_cast<Seen*>(context);
            std::lock_guard<std::mutex> lock(s.mutex);
            // "YYYY-MM-DD HH:MM:SS.mmm [thread N] "
            if (prefix < 24 || line[prefix - 1] != ' ' || line[prefix - 2] != ']') ++s.badPrefix;
            // push_back makes a string of its own, so nothing here depends on the line's memory
            // after the call.
            s.lines.push_back(line + prefix);
        },
        &seen);
    EXPECT_TRUE(qm::DiagTraceOn());
    {
        sim::Bus bus;
        ScriptedJabraCall(bus, AddJabra(bus));
    }
    // Removed before the results are read and before seen goes out of scope, as the observer holds
    // its address.
    qm::SetDiagTraceObserver(nullptr, nullptr);
    EXPECT_FALSE(qm::DiagTraceOn());
    EXPECT_EQ(FilesInDir(), std::vector<std::string>{});
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.badPrefix, 0u);
    EXPECT_EQ(CountWith(seen.lines, "hid_write"), 10u);  // the call's 9 and the release
    EXPECT_EQ(CountWith(seen.lines, "callback OnCallAction(answer)"), 1u);
    EXPECT_EQ(CountWith(seen.lines, ": report: answer"), 1u);
    EXPECT_EQ(CountWith(seen.lines, "\r"), 0u);  // lines without their line end
}

// One true line per interface whose container id is not known: a device
// node without the property says "none", not first "not readable".
TEST_F(DiagTraceTest, AContainerIdThatIsNotKnownIsOneLine) {
    Trace(File().c_str());
    const std::string listed = sim::HidPath(kJabra, 0x0412, 3);
    // This product id is not added to the bus, so the path names an interface the system does not
    // list. The other path is listed, but its device node has no container id.
    const std::string gone = sim::HidPath(kJabra, 0x0413, 3);
    {
        sim::Bus bus;
        AddJabra(bus);
        const char* paths[] = {listed.c_str(), gone.c_str()};
        qm::ContainerId ids[2];
        qm::hid::ReadContainerIds(paths, 2, ids);
        EXPECT_FALSE(ids[0].known);
        EXPECT_FALSE(ids[1].known);
    }
    std::vector<std::string> lines = Lines(ReadFileText(File()));
    // Matches whatever line names this path. Together with the next check it shows that the one
    // line about it is the "none" line, with no other before it.
    EXPECT_EQ(CountWith(lines, "container id of " + listed), 1u) << ReadFileText(File());
    EXPECT_EQ(CountWith(lines, "container id of " + listed + ": none (its device node has none)"), 1u);
    EXPECT_EQ(CountWith(lines, "container id of " + gone + ": none (not listed"), 1u) << ReadFileText(File());
}

TEST_F(DiagTraceTest, FailuresCarryTheSystemsMessage) {
    Trace(File().c_str());
    {
        sim::Bus bus;
        AddJabra(bus);
        bus.FailCall("CreateFileA", 1, ERROR_ACCESS_DENIED);
        EXPECT_EQ(hid_open_path(sim::HidPath(kJabra, 0x0412, 3).c_str()), nullptr);
        EXPECT_TRUE(bus.ExpectClean()) << bus.Leaks();
    }
    std::string text = ReadFileText(File());
    // ERROR_ACCESS_DENIED is 5. The match stops at the parenthesis because the message after it
    // depends on the system's language.
    EXPECT_EQ(CountWith(Lines(text), "CreateFileA failed: error 5 ("), 1u) << text;
}

struct UnwritableCase {
    const char* name;
    // A function and not a string, because the test's directory is known only when the test runs.
    std::string (*path)(const std::string& dir);
};
// The cases fail for different reasons: a missing parent, a name that is already a directory, a
// missing drive, and a name of 400 characters, more than the 260 of MAX_PATH.
const UnwritableCase kUnwritable[] = {
    {"no such folder", [](const std::string& dir) { return dir + "\\missing\\trace.log"; }},
    {"a folder", [](const std::string& dir) { return dir; }},
    {"no such drive", [](const std::string&) { return std::string("Q:\\nowhere\\trace.log"); }},
    {"too long", [](const std::string& dir) { return dir + "\\" + std::string(400, 'a'); }},
};

class DiagTraceUnwritable : public DiagTraceTest, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(DiagTraceUnwritable, IsIgnoredAndTheCallRunsAsUsual) {
    std::string path = GetParam().path(m_dir);
    Trace(path.c_str());
    {
        sim::Bus bus;
        ScriptedJabraCall(bus, AddJabra(bus));
    }
    // The scripted call has made its own checks by now. The empty directory shows that the trace
    // did not turn to another file there either.
    EXPECT_EQ(FilesInDir(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Paths, DiagTraceUnwritable, ::testing::ValuesIn(kUnwritable),
                         [](const ::testing::TestParamInfo<UnwritableCase>& info) {
                             std::string name = info.param.name;
                             // Test names may hold only letters, digits and underscores, so "no
                             // such folder" becomes "no_such_folder".
                             for (char& c : name) c = c == ' ' ? '_' : c;
                             return name;
                         });

// ---- only a plain file is written ----

// What the trace's own calls did, through wrappers over the real ones.
std::atomic<int> g_traceWrites{0};
// Counts opens that would follow a link: without FILE_FLAG_OPEN_REPARSE_POINT, CreateFileA opens
// the target and not the link. These are globals because the patched functions are plain pointers
// with no context argument.
std::atomic<int> g_opensWithoutReparseFlag{0};
// Set by the ReparsePoint case while it makes its file, and cleared in TearDown so that later
// tests see the true attributes.
std::atomic<bool> g_reportReparsePoint{false};

BOOL WINAPI CountingWrite(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
    ++g_traceWrites;
    // Goes to the real table, not the patched one, where this function would find itself and
    // recurse. The write is still carried out, so a wrong one would show in the file as well as in
    // the count.
    return qm::RealPlatform().trace.WriteFile(h, data, size, written, ov);
}

HANDLE WINAPI CheckingCreate(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                             DWORD flags, HANDLE templ) {
    if (!(flags & FILE_FLAG_OPEN_REPARSE_POINT)) ++g_opensWithoutReparseFlag;
    return qm::RealPlatform().trace.CreateFileA(path, access, share, sa, disposition, flags, templ);
}

BOOL WINAPI ReparseInformation(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
    BOOL ok = qm::RealPlatform().trace.GetFileInformationByHandle(h, info);
    // The structure is filled in only when the call succeeds, so the attribute is added only then.
    // An ordinary file then looks like a link to the trace.
    if (ok && g_reportReparsePoint) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return ok;
}

struct NotPlainCase {
    const char* name;
    // Makes the name at `path` (a victim file beside it may hold "precious");
    // false when this system cannot make it.
    bool (*make)(const std::string& dir, std::string* path);
};

bool WriteVictim(const std::string& dir) {
    FILE* file = fopen((dir + "\\victim.txt").c_str(), "wb");
    if (!file) return false;
    fputs("precious", file);
    fclose(file);
    return true;
}

const NotPlainCase kNotPlain[] = {
    {"SymbolicLink",
     [](const std::string& dir, std::string* path) {
         *path = dir + "\\trace.log";
         // Creating a symbolic link can need a privilege the test process lacks. The failure gives
         // false, and the test is skipped, not failed.
         if (!WriteVictim(dir) || !CreateSymbolicLinkA(path->c_str(), (dir + "\\victim.txt").c_str(), 0)) return false;
         // Wine makes the link but shows it as the file it names (the
         // ReparsePoint case stands in for it there).
         DWORD attributes = GetFileAttributesA(path->c_str());
         return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
     }},
    {"HardLink",
     [](const std::string& dir, std::string* path) {
         *path = dir + "\\trace.log";
         // A hard link carries no reparse attribute: it is a second name for the same file, which
         // looks ordinary except for its link count of 2.
         return WriteVictim(dir) && CreateHardLinkA(path->c_str(), (dir + "\\victim.txt").c_str(), nullptr) != FALSE;
     }},
    {"ReparsePoint",
     [](const std::string& dir, std::string* path) {
         *path = dir + "\\trace.log";
         g_reportReparsePoint = true;
         // A copy is a separate, plain file with a single name, so the attribute added by
         // ReparseInformation is the only thing that marks it.
         return WriteVictim(dir) && CopyFileA((dir + "\\victim.txt").c_str(), path->c_str(), TRUE) != FALSE;
     }},
    {"Device",
     [](const std::string&, std::string* path) {
         *path = "NUL";
         return true;
     }},
};

class DiagTraceNotPlain : public DiagTraceTest, public ::testing::WithParamInterface<NotPlainCase> {
protected:
    void TearDown() override {
        g_reportReparsePoint = false;
        DiagTraceTest::TearDown();
    }
};

TEST_P(DiagTraceNotPlain, IsNotWrittenNorFollowed) {
    std::string path;
    if (!GetParam().make(m_dir, &path)) GTEST_SKIP() << GetParam().name << " cannot be made on this system";
    // Read before the trace starts. For the two link cases this reads the victim's text through
    // the link, and for NUL it is empty.
    const std::string before = ReadFileText(path);
    {
        qmtest::ScopedPlatformPatch patch;
        patch->trace.WriteFile = &CountingWrite;
        patch->trace.CreateFileA = &CheckingCreate;
        patch->trace.GetFileInformationByHandle = &ReparseInformation;
        g_traceWrites = 0;
        g_opensWithoutReparseFlag = 0;
        // Ten lines of at least 64 bytes come to more than three times this limit of 200, so a
        // trace that took the name for its file would also reach the point of renaming it.
        Trace(path.c_str(), 200);
        for (int i = 0; i < 10; ++i) qm::DiagTrace("line %d that must go nowhere", i);
        EXPECT_EQ(g_traceWrites, 0);
        EXPECT_EQ(g_opensWithoutReparseFlag, 0);
    }
    EXPECT_EQ(ReadFileText(path), before);
    EXPECT_EQ(ReadFileText(path + ".old"), "") << "renamed at the limit";
    // The Device case makes no victim file, so there is nothing to compare.
    if (path != "NUL") {
        EXPECT_EQ(ReadFileText(m_dir + "\\victim.txt"), "precious");
    }
}

INSTANTIATE_TEST_SUITE_P(Names, DiagTraceNotPlain, ::testing::ValuesIn(kNotPlain),
                         [](const ::testing::TestParamInfo<NotPlainCase>& info) { return std::string(info.param.name); });

// A pipe's server reads nothing: the name is not a file on a disk.
TEST_F(DiagTraceTest, APipeIsNotWritten) {
    char name[96];
    snprintf(name, sizeof(name), "\\\\.\\pipe\\qmtrace-%lu", GetCurrentProcessId());
    // Inbound means that a client may open the pipe for writing, so the trace could get a line
    // into it. PIPE_NOWAIT keeps the server's side from blocking.
    HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no named pipes here";
    Trace(name);
    qm::DiagTrace("a line for the pipe");
    // Starts at 0 because the peek can fail when no client has connected, which is one of the good
    // outcomes here, and then leaves the value alone.
    DWORD available = 0;
    PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr);
    EXPECT_EQ(available, 0u);
    CloseHandle(server);
}

// ---- a kept operation ----

// A cancellation that never ends is told once, whatever the calls after it.
TEST_F(DiagTraceTest, AKeptOperationIsToldOnce) {
    Trace(File().c_str());
    {
        sim::Bus bus;
        sim::Device& d = AddJabra(bus);
        d.IgnoreCancellations(true);
        // Held output does not complete and ignored cancellations do not end it, so the first
        // write below has to give up with its operation still pending.
        d.HoldOutput(true);
        hid_device* device = hid_open_path(d.Config().path.c_str());
        ASSERT_NE(device, nullptr);
        const unsigned char report[] = {0x02, 0x01, 0x00};
        EXPECT_EQ(hid_write(device, report, sizeof(report)), -1);
        EXPECT_EQ(hid_write(device, report, sizeof(report)), -1);
        // A feature report is tried as well, so the single line holds across kinds of call and not
        // just for repeated writes.
        EXPECT_EQ(hid_send_feature_report(device, report, sizeof(report)), -1);
        hid_close(device);
        // Released only after the close, so the close too meets the operation while it is still
        // pending.
        d.HoldOutput(false);
    }
    std::vector<std::string> lines = Lines(ReadFileText(File()));
    EXPECT_EQ(CountWith(lines, "kept for the system"), 1u) << ReadFileText(File());
}

// Fails as the real call would on a full disk, with the error set and nothing written.
BOOL WINAPI FailingWrite(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

TEST_F(DiagTraceTest, AFailingWriteLosesTheLineOnly) {
    Trace(File().c_str());
    qm::DiagTrace("first");
    {
        // The patch lasts for this one line. "third", traced after the real function is back,
        // shows that one failure does not turn the trace off.
        qmtest::ScopedPlatformPatch patch;
        patch->trace.WriteFile = &FailingWrite;
        qm::DiagTrace("lost");
    }
    qm::DiagTrace("third");
    std::vector<std::string> lines = Lines(ReadFileText(File()));
    EXPECT_EQ(CountWith(lines, "first"), 1u);
    EXPECT_EQ(CountWith(lines, "lost"), 0u);
    EXPECT_EQ(CountWith(lines, "third"), 1u);
}

}  // namespace
