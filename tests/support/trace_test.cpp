/*
 * Checks how trace lines are formatted and what reaches the log file that Trace appends to. The
 * format tests pass fixed times to FormatTraceLine and compare whole strings, while the TraceFile
 * tests call g_localTrace.Trace and read the file back. For those, the fixture puts ReportTempPath
 * into the platform table, so the log lands in a folder made for the test. ReportTempPath answers
 * from two static fields, which SetUp resets before each test and a test may change before it
 * calls Trace.
 */
#include "support/trace.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform_patch.h"

namespace {

// Takes the calendar year and a month from 1 to 12, where struct tm counts from 1900 and from 0:
// year 2024, month 3 is stored as 124 and 2. The weekday, day of the year and daylight-saving
// fields stay zero.
struct tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// The returned length has to equal strlen, so it leaves out the terminator and the line has no
// zero byte inside it.
std::string Format(const struct tm& t, int level, const char* text) {
    char line[qm::kTraceLineSize];
    size_t length = qm::FormatTraceLine(t, level, text, line);
    EXPECT_EQ(length, strlen(line));
    return std::string(line, length);
}

struct TagCase {
    int level;
    const char* tag;
};

// A tag needs an exact level: 3 has the bits of both 1 and 2 and still gets the single space, as
// do 0, 16 and -1.
const TagCase kTagCases[] = {
    {1, "[DEBUG]"}, {2, "[INFO]"}, {4, "[WARNING]"}, {8, "[ERROR]"},
    {3, " "},       {0, " "},      {16, " "},        {-1, " "},
};

class TraceTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(TraceTag, LineCarriesTheLevelsTag) {
    const TagCase& c = GetParam();
    EXPECT_EQ(Format(LocalTime(2024, 3, 7, 13, 5, 9), c.level, "hello"),
              std::string("2024-03-07 01:05:09\t") + c.tag + "\thello\n");
}

INSTANTIATE_TEST_SUITE_P(Levels, TraceTag, ::testing::ValuesIn(kTagCases));

struct ClockCase {
    int hour, minute, second;
    const char* shown;
};

// The edges of a 12-hour clock: hours 0 and 12 both show 12, 13 shows 01 and 23 shows 11.
const ClockCase kClockCases[] = {
    {13, 5, 9, "01:05:09"}, {0, 0, 0, "12:00:00"},    {12, 30, 0, "12:30:00"},
    {23, 59, 59, "11:59:59"}, {9, 7, 3, "09:07:03"},
};

class TraceStamp : public ::testing::TestWithParam<ClockCase> {};

TEST_P(TraceStamp, TwelveHourClockWithoutMarker) {
    const ClockCase& c = GetParam();
    std::string line = Format(LocalTime(1999, 12, 31, c.hour, c.minute, c.second), 2, "x");
    EXPECT_EQ(line, std::string("1999-12-31 ") + c.shown + "\t[INFO]\tx\n");
}

INSTANTIATE_TEST_SUITE_P(Hours, TraceStamp, ::testing::ValuesIn(kClockCases));

// "2024-03-07 01:05:09\t[ERROR]\t" is 28 bytes; the line holds 2047.
const size_t kPrefix = 28;
// The 2 stands for the newline and the terminator, which leaves 2048 - 2 - 28 = 2018 characters
// for the text.
const size_t kLongestText = qm::kTraceLineSize - 2 - kPrefix;

class TraceCut : public ::testing::TestWithParam<size_t> {};

TEST_P(TraceCut, LongTextIsCutAndTheLineStillEnds) {
    size_t textLength = GetParam();
    std::string text(textLength, 'm');
    std::string line = Format(LocalTime(2024, 3, 7, 13, 5, 9), 8, text.c_str());
    // A text of 2017 characters is kept whole and gives a line of 28 + 2017 + 1 = 2046. From 2018
    // on the line stays at 2047, so a text of 2019 loses one character, not the newline.
    size_t kept = textLength < kLongestText ? textLength : kLongestText;
    EXPECT_EQ(line.size(), kPrefix + kept + 1);
    EXPECT_LE(line.size(), qm::kTraceLineSize - 1);
    EXPECT_EQ(line.substr(0, kPrefix), "2024-03-07 01:05:09\t[ERROR]\t");
    EXPECT_EQ(line.substr(kPrefix, kept), text.substr(0, kept));
    EXPECT_EQ(line.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Lengths, TraceCut,
                         ::testing::Values(kLongestText - 1, kLongestText, kLongestText + 1, 5000u, 100000u));

// A temporary directory of the test's own, shown to the trace through the
// seam, or any other text the test wants the system to report.
class TraceFile : public ::testing::Test {
protected:
    // Static because a platform table entry is a plain function pointer and brings no object to
    // read from.
    static std::string s_reported;
    static DWORD s_result;  // what GetTempPathA returns; 0 means "the length"

    static DWORD WINAPI ReportTempPath(DWORD size, LPSTR buffer) {
        // A forced result leaves the buffer untouched, so a caller that used it anyway would read
        // its own old bytes.
        if (s_result != 0) return s_result;
        // Follows GetTempPathA: too small a buffer yields the needed size with the terminator,
        // success the length without it. An empty s_reported therefore returns 0, the real
        // function's sign of failure.
        if (s_reported.size() + 1 > size) return static_cast<DWORD>(s_reported.size() + 1);
        memcpy(buffer, s_reported.c_str(), s_reported.size() + 1);
        return static_cast<DWORD>(s_reported.size());
    }

    void SetUp() override {
        char temp[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders.
        m_root = std::string(temp) + "qmtrace_" + std::to_string(GetCurrentProcessId()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\\";
        // The name of a parameterized test holds a slash, as in
        // WritesOnlyWhenTheWholePathFits/OneTooLong, which Windows would take for another folder
        // level.
        for (char& c : m_root) {
            if (c == '/') c = '_';
        }
        ASSERT_TRUE(CreateDirectoryA(m_root.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        m_dirs.push_back(m_root);
        s_reported = m_root;
        s_result = 0;
        m_patch->GetTempPathA = &ReportTempPath;
    }

    void TearDown() override {
        // RemoveDirectoryA takes only empty folders, so the ones added later, which lie inside the
        // root, go first, each after its log.
        for (auto dir = m_dirs.rbegin(); dir != m_dirs.rend(); ++dir) {
            DeleteFileA((*dir + "qmhost.log").c_str());
            RemoveDirectoryA(dir->c_str());
        }
    }

    // A folder below the root whose path, trailing separator included, is
    // `length` characters long.
    std::string MakeDirOfLength(size_t length) {
        // length must exceed m_root.size() by at least two, for one 'd' and the separator; a
        // smaller length than the root would wrap the unsigned subtraction. With a root of 60
        // characters, 249 gives 249 - 60 - 1 = 188 times 'd'.
        std::string dir = m_root + std::string(length - m_root.size() - 1, 'd') + "\\";
        EXPECT_EQ(dir.size(), length);
        EXPECT_TRUE(CreateDirectoryA(dir.c_str(), nullptr)) << GetLastError();
        m_dirs.push_back(dir);
        return dir;
    }

    static std::string Read(const std::string& path) {
        std::string content;
        // Binary mode keeps CR LF as stored, which SplitLines depends on. A file that cannot be
        // opened reads as empty, and SplitLines accepts empty content, so the tests also check the
        // number of lines.
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return content;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) content.append(buffer, n);
        fclose(f);
        return content;
    }

    static bool DirIsEmpty(const std::string& dir) {
        WIN32_FIND_DATAA data;
        // The star is put straight after dir, so dir needs its trailing separator for its content
        // to be listed. A folder that cannot be searched counts as empty.
        HANDLE find = FindFirstFileA((dir + "*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return true;
        bool empty = true;
        do {
            if (strcmp(data.cFileName, ".") != 0 && strcmp(data.cFileName, "..") != 0) empty = false;
        } while (FindNextFileA(find, &data));
        FindClose(find);
        return empty;
    }

    // Splits at CR LF; false when any LF stands without its CR or the text
    // does not end in CR LF.
    static bool SplitLines(const std::string& content, std::vector<std::string>& lines) {
        size_t start = 0;
        while (start < content.size()) {
            size_t lf = content.find('\n', start);
            // The test for lf == start comes before content[lf - 1], which for a newline at
            // position 0 would index in front of the string.
            if (lf == std::string::npos || lf == start || content[lf - 1] != '\r') return false;
            // For "earlier\r\n" lf is 8, so 8 - 1 - 0 = 7 characters are kept and the next search
            // starts at 9.
            lines.push_back(content.substr(start, lf - 1 - start));
            start = lf + 1;
        }
        return true;
    }

    // "YYYY-MM-DD hh:mm:ss" with hh from 01 to 12, then tab, tag, tab, text.
    static void ExpectLine(const std::string& line, const char* tag, const std::string& text) {
        // Keeps the indexing below inside the line. A failure here returns from this helper only,
        // and the calling test goes on.
        ASSERT_GE(line.size(), 20u) << line;
        // The test does not choose the time that Trace stamps, so only the shape and the range of
        // the hour can be checked.
        const char* shape = "dddd-dd-dd dd:dd:dd";
        for (size_t i = 0; shape[i]; ++i) {
            if (shape[i] == 'd') {
                EXPECT_TRUE(isdigit(static_cast<unsigned char>(line[i]))) << line;
            } else {
                EXPECT_EQ(line[i], shape[i]) << line;
            }
        }
        int hour = atoi(line.substr(11, 2).c_str());
        EXPECT_GE(hour, 1);
        EXPECT_LE(hour, 12);
        EXPECT_EQ(line.substr(19), std::string("\t") + tag + "\t" + text);
    }

    std::string LogPath() const { return m_root + "qmhost.log"; }

    // Puts the saved table back when the fixture is destroyed, which is after TearDown.
    qmtest::ScopedPlatformPatch m_patch;
    std::string m_root;
    std::vector<std::string> m_dirs;
};
std::string TraceFile::s_reported;
DWORD TraceFile::s_result = 0;

TEST_F(TraceFile, TwoCallsAppendTwoLinesAfterExistingContent) {
    FILE* f = fopen(LogPath().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("earlier\r\n", f);
    fclose(f);

    EXPECT_EQ(g_localTrace.Trace(0, TraceWarning, "first", 0), 0);
    // The first and last arguments differ between the two calls and must not show in the line.
    EXPECT_EQ(g_localTrace.Trace(0xFFFFFFFFu, 3, "second", 0xFFFFFFFFu), 0);

    std::vector<std::string> lines;
    ASSERT_TRUE(SplitLines(Read(LogPath()), lines));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier");
    ExpectLine(lines[1], "[WARNING]", "first");
    ExpectLine(lines[2], " ", "second");
}

TEST_F(TraceFile, OverlongMessageFillsOneWholeLine) {
    std::string text(5000, 'x');
    EXPECT_EQ(g_localTrace.Trace(0, TraceError, text.c_str(), 0), 0);
    std::string content = Read(LogPath());
    // The formatted line ends in one newline byte and is 2047 long; on disk that byte becomes CR
    // LF, which makes 2048.
    EXPECT_EQ(content.size(), qm::kTraceLineSize);  // 2,046 bytes, CR, LF
    std::vector<std::string> lines;
    ASSERT_TRUE(SplitLines(content, lines));
    ASSERT_EQ(lines.size(), 1u);
    ExpectLine(lines[0], "[ERROR]", text.substr(0, kLongestText));
}

TEST_F(TraceFile, ConcurrentCallsWriteWholeLines) {
    const int kThreads = 4, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Long enough that a line written in pieces would show.
                std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                   std::string(1500, static_cast<char>('a' + t));
                g_localTrace.Trace(0, TraceInfo, text.c_str(), 0);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    std::vector<std::string> lines;
    ASSERT_TRUE(SplitLines(Read(LogPath()), lines));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> texts;
    for (const std::string& line : lines) {
        ASSERT_GT(line.size(), 27u);
        // The prefix is 19 + 1 + 6 + 1 = 27 characters here, as "[INFO]" is one shorter than
        // "[ERROR]".
        std::string text = line.substr(27);
        int t = -1, i = -1;
        // Lines of different threads may come in any order, so each one tells which thread and
        // number it belongs to, and the full text is rebuilt from that.
        ASSERT_EQ(sscanf(text.c_str(), "thread %d line %d", &t, &i), 2) << line.substr(0, 60);
        ExpectLine(line, "[INFO]",
                   "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                       std::string(1500, static_cast<char>('a' + t)));
        texts.insert(text);
    }
    // With 1000 lines in the file, 1000 different texts mean that none stands twice in place of a
    // lost one.
    EXPECT_EQ(texts.size(), lines.size());
}

struct TempDirCase {
    const char* name;
    size_t length;  // of the reported directory, separator included; 0: none
    DWORD result;   // what GetTempPathA returns instead of the length, or 0
    bool written;
};

// 249 characters leave just room for "qmhost.log" and the terminator in 260.
const TempDirCase kTempDirCases[] = {
    {"LongestThatFits", 249, 0, true},
    {"OneTooLong", 250, 0, false},
    {"SystemHasNone", 0, 0, false},
    {"LongerThanTheBuffer", 0, 300, false},
};

// TraceFile is a testing::Test already, so the parameter comes through WithParamInterface;
// TestWithParam would add a second Test base.
class TraceTempDir : public TraceFile, public ::testing::WithParamInterface<TempDirCase> {};

TEST_P(TraceTempDir, WritesOnlyWhenTheWholePathFits) {
    const TempDirCase& c = GetParam();
    std::string dir;
    if (c.length) {
        // With "qmhost.log" and the terminator, 249 gives 249 + 10 + 1 = 260 and fits MAX_PATH,
        // while 250 gives 261.
        dir = MakeDirOfLength(c.length);
        s_reported = dir;
    } else {
        // Result 0 with an empty string makes ReportTempPath return 0, and 300 claims more than a
        // MAX_PATH buffer holds.
        s_result = c.result;
        s_reported.clear();
    }
    // Trace returns 0 whether or not it wrote a line, so the outcome has to be read from the
    // folder.
    EXPECT_EQ(g_localTrace.Trace(0, TraceDebug, "probe", 0), 0);
    if (c.written) {
        std::vector<std::string> lines;
        ASSERT_TRUE(SplitLines(Read(dir + "qmhost.log"), lines));
        ASSERT_EQ(lines.size(), 1u);
        ExpectLine(lines[0], "[DEBUG]", "probe");
    } else if (!dir.empty()) {
        EXPECT_TRUE(DirIsEmpty(dir)) << "a cut path was written to";
    }
    EXPECT_TRUE(DirIsEmpty(m_root + "x")) << "nothing may land beside the folder";
}

INSTANTIATE_TEST_SUITE_P(Paths, TraceTempDir, ::testing::ValuesIn(kTempDirCases),
                         [](const ::testing::TestParamInfo<TempDirCase>& info) { return info.param.name; });

TEST_F(TraceFile, MissingDirectoryReturnsZeroAndWritesNothing) {
    s_reported = m_root + "absent\\";
    EXPECT_EQ(g_localTrace.Trace(0, TraceInfo, "lost", 0), 0);
    // The root would list "absent" if Trace had created the folder.
    EXPECT_TRUE(DirIsEmpty(m_root));
}

}  // namespace
