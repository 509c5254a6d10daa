// The program itself, run from a temporary installation.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/child.h"
#include "platform/tcp.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::Install;
using testing::StdOut;

// Printed without the log layout, and absent from the log file. The tests cut it off by its size
// in bytes, which is larger than its number of letters because the Cyrillic ones take two bytes
// each in UTF-8.
const std::string Banner = "Oremund Velmora. Версия:1.0.3\n";

// The line of a fresh installation's first start, whose users store gets its default user.
std::string PasswordLine(const Install& in) {
    // The path is expected in resolved form, without symbolic links; canonical needs the folder to
    // exist, so this can be called only once the installation is there.
    return "initial password of user admin written to " + (fs::canonical(in.Root()) / "velmora.admin-password").string();
}

// Keeps the web client API on loopback, on a port of its own.
std::string LoopbackIp() { return "127.0.0.1:" + std::to_string(testing::FreePort()); }

// Line ends are dropped, empty lines are kept, and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Every line in the layout, with the source token exactly when `debug`, and the messages
// in order.
void ExpectLines(const std::string& text, bool debug, const std::vector<std::string>& messages, const std::string& what) {
    // With debug a source token such as "main.cpp:12:" stands where the other layout has a dash.
    // The single capture group is the message.
    std::regex layout(debug ? R"(INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: (.*))"
                            : R"(INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d - (.*))");
    auto lines = Lines(text);
    // The count is asserted first because the loop indexes messages by line number; a surplus line
    // would read past its end.
    ASSERT_EQ(lines.size(), messages.size()) << what << ":\n" << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, layout)) << what << ": " << lines[i];
        EXPECT_EQ(m[1], messages[i]) << what;
    }
}

TEST(Startup, RunsUntilASignalAndLogsTheSameLinesToStandardOutputAndTheFile) {
    // The two rows cover both spellings of options, "--name=value" and "-name value", and both
    // signals that end the program in an orderly way.
    struct Case {
        std::vector<std::string> args;
        bool debug;
        int sig;
        std::string name;
        int cpu;
    } cases[] = {
        {{"--cpu=0", "--debug", "--ip=" + LoopbackIp()}, true, SIGINT, "interrupt", 0},
        {{"-cpu", "1", "-ip", LoopbackIp()}, false, SIGTERM, "terminated", 1},
    };
    // Counts the processors this test process may use, which the child inherits, rather than those
    // of the machine; a confined test environment would otherwise give a wrong expectation.
    int all = 0;
    {
        cpu_set_t set;
        ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
        all = CPU_COUNT(&set);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        ASSERT_TRUE(in.Ok());
        ASSERT_TRUE(in.Seed());
        Child p;
        ASSERT_TRUE(p.Start(in, c.args));
        // The signal must wait until the program is ready; sent earlier, it could arrive before it
        // is handled and kill the process instead of ending it with code 0.
        ASSERT_TRUE(p.WaitReady()) << p.Out() << p.Err();
        // cpu 0 leaves every processor; cpu 1 confines the program to one.
        EXPECT_EQ(p.AllowedProcessors(), c.cpu < 1 ? all : std::min(c.cpu, all));
        p.Signal(c.sig);
        ASSERT_EQ(p.Wait(), 0) << p.Err();

        std::string out = p.Out();
        // Asserted, not just expected, because the next line cuts off that many bytes and substr
        // throws when the text is shorter.
        ASSERT_EQ(out.substr(0, Banner.size()), Banner);
        std::string logged = out.substr(Banner.size());
        // Exactly three messages, in this order: the start, the default user's password file, and
        // the name of the signal that ended the run.
        ExpectLines(logged, c.debug, {"velmora start Версия:1.0.3", PasswordLine(in), c.name}, "standard output");
        // Without settings the installation is the working folder.
        EXPECT_EQ(Install::Logs(in.Work() / "log"), logged);
        EXPECT_TRUE(fs::is_directory(in.Work() / "cfg" / ".dir_opc"));
    }
}

// Options are checked before anything is written to disk: a bad option ends with code 2 and its
// message above the usage, while a request for help ends with code 0 and the usage alone.
TEST(Startup, OptionErrorsAndHelpEndBeforeTheLogFolderIsMade) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;  // the first line on standard error, before the usage
    } cases[] = {
        {{"-x"}, 2, "flag provided but not defined: -x"},
        {{"--cpu=many"}, 2, "invalid value \"many\" for flag -cpu: parse error"},
        {{"-ip"}, 2, "flag needs an argument: -ip"},
        {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error"},
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::string name = c.args[0];
        Install in;
        ASSERT_TRUE(in.Ok());
        Child p;
        ASSERT_TRUE(p.Start(in, c.args));
        ASSERT_EQ(p.Wait(), c.code) << name;
        // The banner comes before the options are read, so it is there even for a bad option, and
        // nothing is logged after it.
        EXPECT_EQ(p.Out(), Banner) << name;
        std::string err = p.Err();
        // When the usage is missing, find gives npos and substr throws, which fails the test as
        // well.
        std::string usage = err.substr(err.find("Usage of velmora:"));
        // Comparing the whole text leaves no room for further output between the message and the
        // usage, or ahead of the message.
        EXPECT_EQ(err, (c.message.empty() ? "" : c.message + "\n") + usage) << name;
        for (const char* opt : {"-cpu int", "CPU count (default 1)", "-debug", "extend log to debug", "-ip string", "ip address"})
            EXPECT_NE(usage.find(opt), std::string::npos) << name << ": " << opt;
        EXPECT_FALSE(fs::exists(in.Work() / "log")) << name;
    }
}

TEST(Startup, InstallationFolderFromTheSettingsBesideTheProgram) {
    Install in;
    ASSERT_TRUE(in.Ok());
    // The plain name of the folder to look in afterwards. The settings reach it as
    // "x/../inst//./", with spaces round the key and the equals sign and a comment line in front,
    // all of which the program has to cope with.
    fs::path inst = in.Root() / "inst";
    // Repeated and trailing separators and "." elements name the same folder.
    in.WriteSettings("# installation\n  InstallPath = " + (in.Root() / "x" / ".." / "inst").string() + "//./\n");
    ASSERT_TRUE(in.Seed());
    Child p;
    ASSERT_TRUE(p.Start(in, {"-ip", LoopbackIp()}));
    ASSERT_TRUE(p.WaitReady()) << p.Out() << p.Err();
    p.Signal(SIGINT);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    ExpectLines(Install::Logs(inst / "log"), false, {"velmora start Версия:1.0.3", PasswordLine(in), "interrupt"},
                "installation log");
    // With InstallPath set, the log must not also appear in the working folder.
    EXPECT_FALSE(fs::exists(in.Work() / "log"));
}

// Settings faults appear on standard error with a bare time stamp, while a log folder that cannot
// be made is reported on standard output.
TEST(Startup, UnreadableSettingsOrLogFolderEndWithExitCodeOne) {
    struct Case {
        std::string name;
        std::string settings;  // empty: no settings file
        bool logIsFile;
        // Both patterns must match the entire text, so an empty one demands that the stream holds
        // nothing more.
        std::string stderrPattern;
        std::string stdoutPattern;  // after the banner
    } cases[] = {
        {"settings without the value", "Other=1\n", false,
         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d settings .*velmora\.settings: no value InstallPath\n)", ""},
        {"settings that do not parse", "InstallPath\n", false,
         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d settings .*velmora\.settings line 1: not a key=value line\n)", ""},
        {"a file where the log folder goes", "", true, "", R"(mkdir \./log/: .*\n)"},
    };
    for (const auto& c : cases) {
        Install in;
        ASSERT_TRUE(in.Ok());
        // Without a settings file the installation is the working folder, which is why the last
        // case's message speaks of "./log/".
        if (!c.settings.empty()) in.WriteSettings(c.settings);
        // A regular file of that name makes creating the folder fail, whatever rights the test
        // runs with.
        if (c.logIsFile) std::ofstream(in.Work() / "log") << "x";
        Child p;
        ASSERT_TRUE(p.Start(in, {}));
        ASSERT_EQ(p.Wait(), 1) << c.name;
        std::string out = p.Out();
        ASSERT_EQ(out.substr(0, Banner.size()), Banner) << c.name;
        EXPECT_TRUE(std::regex_match(out.substr(Banner.size()), std::regex(c.stdoutPattern))) << c.name << ": " << out;
        EXPECT_TRUE(std::regex_match(p.Err(), std::regex(c.stderrPattern))) << c.name << ": " << p.Err();
    }
}

// A closed or broken standard output must neither end the program, as an unhandled SIGPIPE would,
// nor keep lines from the log file.
TEST(Startup, TheFileGetsEveryLineWhateverStandardOutputDoes) {
    for (StdOut mode : {StdOut::Closed, StdOut::BrokenPipe}) {
        const char* name = mode == StdOut::Closed ? "closed" : "broken pipe";
        Install in;
        ASSERT_TRUE(in.Ok());
        ASSERT_TRUE(in.Seed());
        Child p;
        ASSERT_TRUE(p.Start(in, {"-ip", LoopbackIp()}, mode));
        ASSERT_TRUE(p.WaitReady()) << name << p.Err();
        p.Signal(SIGTERM);
        ASSERT_EQ(p.Wait(), 0) << name << p.Err();
        // Just the file is checked, since standard output cannot be read back in these modes.
        ExpectLines(Install::Logs(in.Work() / "log"), false, {"velmora start Версия:1.0.3", PasswordLine(in), "terminated"},
                    name);
    }
}

// Both cases end the same way: the library keys folder is missing, whether the store was never
// seeded or lost that folder alone.
TEST(Startup, TheProjectStoreMustOpen) {
    struct Case {
        std::string name;
        bool seed;
        bool removeKeys;  // the library keys folder taken away after seeding
    } cases[] = {
        {"an empty working folder", false, false},
        {"a store without library keys", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        ASSERT_TRUE(in.Ok());
        if (c.seed) {
            ASSERT_TRUE(in.Seed());
        }
        // The library's own documents stay in place, so the error comes from the missing keys and
        // not from an empty library.
        if (c.removeKeys) fs::remove_all(in.Work() / "cfg" / ".dir_lib" / ".keys");
        Child p;
        ASSERT_TRUE(p.Start(in, {"-ip", LoopbackIp()}));
        ASSERT_EQ(p.Wait(), 1) << p.Out() << p.Err();
        // The store's error is two errors joined, so its text takes two lines.
        std::string logged = p.Out().substr(Banner.size());
        // The second line carries no level or time of its own, being part of the same log entry.
        // The path is relative because the installation is the working folder.
        EXPECT_TRUE(std::regex_match(
            logged, std::regex(R"(INFO: [0-9/]{10} [0-9:]{8} - velmora start Версия:1\.0\.3\n)"
                               R"(ERROR: [0-9/]{10} [0-9:]{8} - #20000 folder not found\n)"
                               R"(open \./cfg/\.dir_lib/\.keys: no such file or directory\n)")))
            << logged;
        // The file must hold the same text as standard output without the banner, error lines
        // included.
        EXPECT_EQ(Install::Logs(in.Work() / "log"), p.Out().substr(Banner.size()));
    }
}

// An operator whose web port is held by another program must learn it at once, not find a
// program running without the API it is reached by; and nothing of the installation is
// touched first.
// A seeded installation that started once, with one file damaged on a fresh copy for each
// case: the start either goes on (what it does not read, what it can mend) or ends naming
// the file or the setting at fault, and never makes a second administrator.
TEST(Startup, ADamagedFileIsNamedAndNoUserIsMadeOverIt) {
    struct Case {
        const char* Name;
        std::function<void(const Install&, const fs::path& userDoc)> Damage;
        int Code;
        std::string Logged;  // a part of the start's ERROR line; empty when it goes on
    };
    // Shortens the file to n bytes; 0 leaves an empty file in place, which is a different fault
    // from a missing one.
    auto cut = [](const fs::path& p, size_t n) { fs::resize_file(p, n); };
    // Changes a single bit in the middle and keeps the length, so the fault can be noticed by its
    // content alone. The file is read in full before the stream truncates it.
    auto flip = [](const fs::path& p) {
        std::string b = testing::ReadAll(p);
        b[b.size() / 2] ^= 0x20;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
    };
    // Replaces the line of one key, or drops the line when value is empty, and keeps the others.
    // The value serves as a regex replacement text, where "$" has a special meaning, so it should
    // be made of plain characters.
    auto settingsWithout = [](const Install& in, const std::string& key, const std::string& value) {
        std::string s = testing::ReadAll(in.SettingsPath());
        s = std::regex_replace(s, std::regex(key + "=[^\n]*\n"), value.empty() ? "" : key + "=" + value + "\n");
        in.WriteSettings(s);
    };
    // Errors name files relative to the working folder, so the expected path starts with "./" and
    // not with the temporary root.
    const std::string users = "./cfg/users/";
    Case cases[] = {
        {"a users document cut short", [&](const Install&, const fs::path& u) { cut(u, 10); }, 1, " is damaged: "},
        {"a users document emptied", [&](const Install&, const fs::path& u) { cut(u, 0); }, 1, " is damaged: empty document"},
        {"a byte of a users document changed", [&](const Install&, const fs::path& u) { flip(u); }, 1,
         " does not open under the folder's key"},
        {"a users document made a folder",
         [&](const Install&, const fs::path& u) {
             fs::remove(u);
             fs::create_directory(u);
         },
         1, " is a folder where a user document belongs"},
        {"the users key changed", [&](const Install& in, const fs::path&) { settingsWithout(in, "UsersStoreKey", std::string(32, 'Z')); }, 1,
         " does not open under the folder's key"},
        {"the users key removed", [&](const Install& in, const fs::path&) { settingsWithout(in, "UsersStoreKey", ""); }, 1,
         "have no UsersStoreKey"},
        {"the server folders key removed", [&](const Install& in, const fs::path&) { settingsWithout(in, "ServerFoldersKey", ""); },
         1, "have no ServerFoldersKey"},
        {"the settings file removed", [&](const Install& in, const fs::path&) { fs::remove(in.SettingsPath()); }, 1,
         "have no ServerFoldersKey"},
        {"a key of the wrong length", [&](const Install& in, const fs::path&) { settingsWithout(in, "ServerFoldersKey", "short"); },
         1, "ServerFoldersKey is not 32 bytes long"},
        {"a library key that is no JSON",
         [&](const Install& in, const fs::path&) { std::ofstream(in.Work() / "cfg/.dir_lib/.keys/Folder") << "{\"Key\":"; }, 1,
         "document ./cfg/.dir_lib/.keys/Folder is damaged: "},
        {"stray temporaries",
         [&](const Install& in, const fs::path&) {
             std::ofstream(in.Work() / "cfg/.dir_dbs/srv1\\new") << "x";
             std::ofstream(in.Work() / "cfg/.dir_dbs/srv2\\from\\srv1") << "x";
         },
         0, ""},
        {"a server document cut short, which the start does not read",
         [&](const Install& in, const fs::path&) { cut(in.Work() / "cfg/.dir_dbs/srv1", 5); }, 0, ""},
        {"the server folders key changed, which the listings name",
         [&](const Install& in, const fs::path&) { settingsWithout(in, "ServerFoldersKey", std::string(32, 'Y')); }, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Install in;
        ASSERT_TRUE(in.Ok());
        // The named server gives the store a document cfg/.dir_dbs/srv1, which one of the cases
        // cuts short.
        ASSERT_TRUE(in.Seed({"--tsdb", "srv1=127.0.0.1:1:u:p"}));
        {
            // The first start makes the users store, its key and the password file. It has to end
            // completely before the damage is done, so that nothing is written over it.
            Child first;
            ASSERT_TRUE(first.Start(in, {"-ip", LoopbackIp()}));
            ASSERT_TRUE(first.WaitReady()) << first.Out() << first.Err();
            first.Signal(SIGTERM);
            ASSERT_EQ(first.Wait(), 0) << first.Err();
        }
        fs::path userDoc;
        // The store holds a single user at this point, so the loop leaves the path of that one
        // document.
        for (const auto& e : fs::directory_iterator(in.Work() / "cfg/users")) userDoc = e.path();
        // Kept to show later that the second start did not write a new password.
        const std::string password = testing::ReadAll(in.Root() / "velmora.admin-password");
        c.Damage(in, userDoc);

        Child p;
        ASSERT_TRUE(p.Start(in, {"-ip", LoopbackIp()}));
        // A start that goes on runs until it is signalled; the others must end by themselves, so
        // Wait alone is enough for them.
        if (c.Code == 0) {
            ASSERT_TRUE(p.WaitReady()) << p.Out() << p.Err();
            p.Signal(SIGTERM);
        }
        ASSERT_EQ(p.Wait(), c.Code) << p.Out() << p.Err();
        const std::string out = p.Out();
        if (!c.Logged.empty()) {
            // The leading line break ties the match to the start of a line, and line + 1 then
            // steps over it.
            auto line = out.find("\nERROR: ");
            ASSERT_NE(line, std::string::npos) << out;
            std::string error = out.substr(line + 1);
            EXPECT_NE(error.find(c.Logged), std::string::npos) << error;
            // The users' faults name the user document's file.
            if (std::string(c.Name).find("users") != std::string::npos && c.Logged.find("have no") == std::string::npos) {
                // A removed key is reported against the settings, so those cases are excluded by
                // "have no". A changed users key is included, since it is the document that fails
                // to open.
                EXPECT_NE(error.find(users + userDoc.filename().string()), std::string::npos) << error;
            }
        }
        EXPECT_EQ(out.find("initial password"), std::string::npos) << "a second administrator: " << out;
        // Holds for the starts that go on as well: an existing user means that no password is
        // made.
        EXPECT_EQ(testing::ReadAll(in.Root() / "velmora.admin-password"), password);
        size_t userFiles = 0;
        // The original document counts 1 and any other entry 2, so the sum is 1 only when the
        // original is there alone; a replacement would give 2 and an addition 3.
        for (const auto& e : fs::directory_iterator(in.Work() / "cfg/users")) userFiles += e.path() == userDoc ? 1 : 2;
        EXPECT_EQ(userFiles, 1u) << "the users store keeps its one document";
        // A backslash in a name marks a temporary, such as the two that the stray temporaries case
        // leaves under .dir_dbs. After the start none may remain anywhere in the store.
        for (const auto& e : fs::recursive_directory_iterator(in.Work() / "cfg"))
            EXPECT_EQ(e.path().filename().string().find('\\'), std::string::npos) << e.path();
    }
}

TEST(Startup, AWebPortHeldByAnotherProgramEndsTheStartAtOnce) {
    Install in;
    ASSERT_TRUE(in.Ok());
    // Port 0 lets the system pick a free port. holder stays in scope to the end of the test, so
    // the port is taken for the whole run of the program.
    auto holder = tcp::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(holder);
    const std::string port = std::to_string(holder->Port());
    // The installation is deliberately not seeded: the port has to fail before the program looks
    // at the store, or a store error would be logged instead.
    Child p;
    ASSERT_TRUE(p.Start(in, {"-ip", "127.0.0.1:" + port}));
    ASSERT_EQ(p.Wait(), 1) << p.Out() << p.Err();
    std::string logged = p.Out().substr(Banner.size());
    // The port is spliced in twice and needs no escaping, since it consists of digits.
    EXPECT_TRUE(std::regex_match(
        logged, std::regex(R"(INFO: [0-9/]{10} [0-9:]{8} - velmora start Версия:1\.0\.3\n)"
                           R"(ERROR: [0-9/]{10} [0-9:]{8} - web client API, port )" + port +
                           R"(: listen tcp 127\.0\.0\.1:)" + port + R"(: Address already in use\n)")))
        << logged;
    EXPECT_FALSE(fs::exists(in.Work() / "cfg")) << "the store was set up before the port was had";
}

// Keys are made once and then kept: seeding writes the project's, the first start appends two more
// values, and the second start must leave the file byte for byte as it was.
TEST(Startup, AFreshInstallationGetsItsOwnStoreKeys) {
    Install in;
    ASSERT_TRUE(in.Ok());
    // The seed makes the project's keys; the program then finds them and logs no warning.
    ASSERT_TRUE(in.Seed());
    ASSERT_TRUE(fs::exists(in.SettingsPath()));
    EXPECT_EQ(fs::status(in.SettingsPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Taken after seeding, as the text that the first start must keep as a prefix.
    std::string settings = testing::ReadAll(in.SettingsPath());
    // The first start adds the users store's key and the salt secret; later starts change
    // nothing.
    std::string withUsersKey;
    for (int run = 0; run < 2; ++run) {
        Child p;
        ASSERT_TRUE(p.Start(in, {"-ip", LoopbackIp()}));
        ASSERT_TRUE(p.WaitReady()) << p.Out() << p.Err();
        p.Signal(SIGTERM);
        ASSERT_EQ(p.Wait(), 0) << p.Err();
        EXPECT_EQ(p.Out().find("WARNING"), std::string::npos) << p.Out();
        std::string now = testing::ReadAll(in.SettingsPath());
        if (run == 0) {
            // The assertion makes sure that the file is at least this long, which the substr calls
            // below rely on.
            ASSERT_EQ(now.substr(0, settings.size()), settings);
            // The whole remainder has to match, so the two lines must come in this order with
            // nothing else appended.
            EXPECT_TRUE(std::regex_match(now.substr(settings.size()), std::regex("UsersStoreKey=[A-Za-z0-9]{32}\nWebLoginSaltSecret=[A-Za-z0-9]{32}\n")))
                << now.substr(settings.size());
            // From here on this is the expected content: a key generated anew would make documents
            // sealed under the old one unreadable.
            withUsersKey = now;
        } else {
            EXPECT_EQ(now, withUsersKey);
        }
        // Checked after both runs, because appending must not loosen the owner-only rights.
        EXPECT_EQ(fs::status(in.SettingsPath()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

// The store holds sealed secrets: every folder and file the program and the seed make
// under cfg/ is the owner's alone, also under a umask that would leave them open to all.
TEST(Startup, StoreFilesAndFoldersAreTheOwnersAloneWhateverTheUmask) {
    // A umask only takes rights away: with 022 a folder requested as 0777 would end up as 0755,
    // and with 0 it would stay 0777. The modes therefore have to be asked for explicitly by
    // whoever creates the files.
    for (mode_t mask : {mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        Install in;
        ASSERT_TRUE(in.Ok());
        // The mask belongs to the whole process and is inherited by children, so the seed and the
        // program run under it.
        mode_t old = ::umask(mask);
        // The results are kept and asserted after the mask is restored; an ASSERT in between would
        // leave the test with the changed mask in force for those that follow.
        bool seeded = in.Seed();
        Child p;
        // The program is not started when seeding failed. Once started it has its own copy of the
        // mask, so restoring it here does not affect the program.
        bool started = seeded && p.Start(in, {"-ip", LoopbackIp()});
        ::umask(old);
        ASSERT_TRUE(started);
        ASSERT_TRUE(p.WaitReady()) << p.Out() << p.Err();
        p.Signal(SIGTERM);
        ASSERT_EQ(p.Wait(), 0) << p.Err();

        const fs::path cfg = in.Work() / "cfg";
        int files = 0;
        // The recursive iterator yields what lies below cfg but not cfg itself, so the top folder
        // is added by hand.
        std::vector<fs::path> all{cfg};
        for (const auto& e : fs::recursive_directory_iterator(cfg)) all.push_back(e.path());
        for (const auto& path : all) {
            struct stat st;
            // lstat does not follow symbolic links, so an entry is judged by its own mode and not
            // by that of a target.
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            unsigned want = S_ISDIR(st.st_mode) ? 0700 : 0600;
            files += S_ISREG(st.st_mode);
            // The mask 07777 includes the setuid, setgid and sticky bits, so none of these may be
            // set either.
            EXPECT_EQ(st.st_mode & 07777, want) << path;
        }
        // The users store and its default user come from the program's own start.
        EXPECT_TRUE(fs::is_directory(cfg / "users"));
        // Keeps the loop from passing on a store that is nearly empty.
        EXPECT_GT(files, 3);
    }
}

}  // namespace
}  // namespace velmora
