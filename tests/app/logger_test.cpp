/*
 * Checks, byte for byte, the lines that loggers and their shared writer put on standard output and
 * in the day's log file. A fixture gives each case a temporary folder, a descriptor in place of
 * standard output and a clock that moves only when the test assigns it, so whole lines can be
 * compared, time included. A case points loggers at a writer, prints, then reads the copies back
 * by path. The debug switch outlives a case and changes the line layout, so the fixture turns it
 * off before and after.
 */
#include "app/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::logger {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// text comparison.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A local time, so the expected texts hold in any time zone.
TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0: July 2019 becomes 119 and 6.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 lets mktime decide whether summer time applies; 0 would shift the hour in zones that have
    // it in July.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A log folder and a file standing in for standard output, both temporary, and a clock the
// test sets.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(::testing::TempDir()) / "velmora-log-XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer, so tmpl holds the real path only
        // after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        logDir_ = root_ / "log";
        fs::create_directory(logDir_);
        outFd_ = ::open((root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(outFd_, 0);
        now_ = Local(2019, 7, 15, 13, 45, 10);
        SetDebugMode(false);
    }
    void TearDown() override {
        SetDebugMode(false);
        // TearDown runs even when an assertion in SetUp fails, and outFd_ is then still -1 if the
        // open was not reached.
        if (outFd_ >= 0) ::close(outFd_);
        fs::remove_all(root_);
    }
    LogWriter Writer(int outFd) {
        // The clock reads now_ through the fixture at each call, so a later assignment to now_
        // dates the next line.
        return LogWriter(logDir_.string() + "/", [this] { return now_; }, outFd);
    }
    std::string Out() const { return Read(root_ / "stdout"); }
    std::string File(const char* day) const { return Read(logDir_ / (std::string(day) + ".log")); }

    fs::path root_, logDir_;
    int outFd_ = -1;
    TimePoint now_;
};

TEST_F(LogTest, LineLayoutWithAndWithoutTheSourceToken) {
    LogWriter w = Writer(outFd_);
    Logger info("INFO: "), warning("WARNING: "), error("ERROR: "), debug("DEBUG: ");
    for (Logger* l : {&info, &warning, &error, &debug}) l->SetOutput(&w);

    info.Println("OPC UA server start");
    warning.Println("two", "words");
    error.Println(Error::Text("broken"));
    // A logger built by hand writes under the DEBUG prefix even with debug mode off, unlike
    // DebugLogger further down.
    debug.Printf("%v", "chunk");
    SetDebugMode(true);
    // Must stay directly above the Println: the expected text names that call's line. In debug
    // mode the file and line replace the dash for the info logger too.
    int line = __LINE__ + 1;
    info.Println("OPC UA server stop ");
    std::string at = "logger_test.cpp:" + std::to_string(line) + ": ";

    std::string want = "INFO: 2019/07/15 13:45:10 - OPC UA server start\n"
                       "WARNING: 2019/07/15 13:45:10 - two words\n"
                       "ERROR: 2019/07/15 13:45:10 - broken\n"
                       "DEBUG: 2019/07/15 13:45:10 - chunk\n"
                       "INFO: 2019/07/15 13:45:10 " + at + "OPC UA server stop \n";
    EXPECT_EQ(Out(), want);
    EXPECT_EQ(File("2019-07-15"), want);
}

TEST_F(LogTest, OperandsAndFormats) {
    LogWriter w = Writer(outFd_);
    Logger info("INFO: ");
    info.SetOutput(&w);
    info.Println("a", 1, -2, true, 1.5, std::string("s"), Error::Text("e"));
    info.Printf("velmora start Версия:%v", std::string_view("1.0.3"));
    info.Printf("%d items, %x hex, %s, 100%%", 3, 255, "text");
    // Too few or too many operands do not fail; a marker in the text reports them.
    info.Printf("%v and %v", 1);
    info.Printf("%v", 1, "more");
    info.Println("ends in its own line feed\n");
    // Joined errors span two lines, and only the first carries the prefix.
    info.Println(Error::Join({Error::Text("first"), Error::Text("second")}));
    std::string p = "INFO: 2019/07/15 13:45:10 - ";
    EXPECT_EQ(File("2019-07-15"), p + "a 1 -2 true 1.5 s e\n" +
                                      p + "velmora start Версия:1.0.3\n" +
                                      p + "3 items, ff hex, text, 100%\n" +
                                      p + "1 and %!v(MISSING)\n" +
                                      p + "1 %!(EXTRA more)\n" +
                                      p + "ends in its own line feed\n" +
                                      p + "first\nsecond\n");
}

TEST_F(LogTest, LinesAfterMidnightGoToTheNextDaysFile) {
    LogWriter w = Writer(outFd_);
    Logger info("INFO: ");
    info.SetOutput(&w);
    now_ = Local(2019, 7, 15, 23, 59, 59);
    info.Println("late");
    // Two seconds later by the same writer: the date of each line, not of the writer's creation,
    // picks the file.
    now_ = Local(2019, 7, 16, 0, 0, 1);
    info.Println("early");
    EXPECT_EQ(File("2019-07-15"), "INFO: 2019/07/15 23:59:59 - late\n");
    EXPECT_EQ(File("2019-07-16"), "INFO: 2019/07/16 00:00:01 - early\n");
}

TEST_F(LogTest, AMissingLogFolderCostsOnlyTheFileCopy) {
    LogWriter w = Writer(outFd_);
    Logger info("INFO: ");
    info.SetOutput(&w);
    info.Println("one");
    // Takes "one" away with the folder. Each later line must try the path again: a descriptor kept
    // from "one" would accept "two" without an error.
    fs::remove_all(logDir_);
    info.Println("two");
    info.Println("three");
    fs::create_directory(logDir_);
    info.Println("four");
    std::string p = "INFO: 2019/07/15 13:45:10 - ";
    std::string open = "open " + logDir_.string() + "/2019-07-15.log: No such file or directory\n";
    // The open error goes to standard output without a prefix, ahead of the line whose file copy
    // was lost.
    EXPECT_EQ(Out(), p + "one\n" + open + p + "two\n" + open + p + "three\n" + p + "four\n");
    EXPECT_EQ(File("2019-07-15"), p + "four\n");
}

TEST_F(LogTest, AFailingStandardOutputDoesNotCostTheFile) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);  // both numbers now stand for nothing: every write fails with EBADF
    LogWriter w = Writer(fds[1]);
    Logger info("INFO: ");
    info.SetOutput(&w);
    info.Println("kept");
    EXPECT_EQ(File("2019-07-15"), "INFO: 2019/07/15 13:45:10 - kept\n");
}

TEST_F(LogTest, TheDebugLoggerFollowsTheDebugSwitch) {
    // The process-wide loggers now hold a clock that captures this fixture and a descriptor
    // TearDown closes, so they must be detached before the case ends.
    Init(logDir_.string() + "/", [this] { return now_; }, outFd_);
    EXPECT_TRUE(InfoLogger.Enabled());
    EXPECT_FALSE(DebugLogger.Enabled());
    DebugLogger.Println("hidden");
    SetDebugMode(true);
    EXPECT_TRUE(DebugLogger.Enabled());
    int line = __LINE__ + 1;
    DebugLogger.Println("shown");
    SetDebugMode(false);
    DebugLogger.Println("hidden again");
    InfoLogger.Println("info");
    std::string want = "DEBUG: 2019/07/15 13:45:10 logger_test.cpp:" + std::to_string(line) + ": shown\n" +
                       "INFO: 2019/07/15 13:45:10 - info\n";
    EXPECT_EQ(Out(), want);
    EXPECT_EQ(File("2019-07-15"), want);
    // Leave the process-wide loggers silent for the other tests.
    for (Logger* l : {&InfoLogger, &WarningLogger, &ErrorLogger, &DebugLogger}) l->SetOutput(nullptr);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);
    LogWriter w = Writer(devnull);
    Logger info("INFO: ");
    info.SetOutput(&w);
    constexpr int threads = 8, lines = 150;
    // Longer than a pipe's atomic write, so only whole-line appends keep them apart.
    constexpr size_t width = 6000;
    {
        // The jthreads join at the end of this block, so every line is written before the
        // descriptor is closed and the file read.
        std::vector<std::jthread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&info, t] {
                // Each thread repeats its own letter, 'a' to 'h', so a piece of another thread's
                // line is recognisable.
                std::string body(width, static_cast<char>('a' + t));
                for (int i = 0; i < lines; ++i) info.Println(body);
            });
    }
    ::close(devnull);
    std::istringstream in(File("2019-07-15"));
    const std::string prefix = "INFO: 2019/07/15 13:45:10 - ";
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) {
        // A whole line is 28 prefix characters plus 6000 equal ones. The length is tested first,
        // so back() is never called on an empty line.
        bool isWhole = l.size() == prefix.size() + width && l.starts_with(prefix) &&
                       l.find_first_not_of(l.back(), prefix.size()) == std::string::npos;
        ASSERT_TRUE(isWhole) << "line " << count << " is mixed: " << l.substr(0, 80);
    }
    // Whole lines could still go missing; 8 threads of 150 must leave 1200.
    EXPECT_EQ(count, threads * lines);
}

}  // namespace
}  // namespace velmora::logger
