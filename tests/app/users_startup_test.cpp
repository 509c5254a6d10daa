// The program's users at start-up: the default user of a fresh installation logs in over
// the web client API with its random password, and an unreadable users store ends the
// start.
#include <signal.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/child.h"
#include "platform/tcp.h"
#include "store/run_child.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::Install;

// Waits until the program answers HTTP on `port`, for at most `limit`. Its port is taken
// early in start-up, before the users are loaded, so a connection alone does not tell.
bool WaitListening(Child& p, uint16_t port, std::chrono::milliseconds limit = 20s) {
    // The deadline is checked only between rounds, so a round begun just before it may overrun by
    // the one-second limits of its dial, write and read.
    auto until = std::chrono::steady_clock::now() + limit;
    const std::string request = "GET /info HTTP/1.0\r\n\r\n";
    while (std::chrono::steady_clock::now() < until) {
        if (auto c = tcp::Dial("127.0.0.1", port, 1s)) {
            uint8_t b[16];
            // What the reply says is not examined: a request written and a read that succeeds are
            // enough. A failed write or read just leads to another round with a new connection.
            if (c->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()), tcp::After(1s)) &&
                c->Read(std::span(b), tcp::After(1s)))
                return true;
        }
        // This wait is also the pause between attempts. Without it, a refused connection would be
        // retried in a tight loop, and a program that died at start-up would cost the whole limit.
        if (p.Wait(10ms)) return false;  // it ended
    }
    return false;
}

TEST(UsersStartup, TheRandomInitialPasswordLogsInAndIsNeverPrinted) {
    Install in;
    ASSERT_TRUE(in.Ok());
    ASSERT_TRUE(in.Seed());
    uint16_t port = testing::FreePort();
    Child p;
    ASSERT_TRUE(p.Start(in, {"-ip", "127.0.0.1:" + std::to_string(port)}));
    ASSERT_TRUE(WaitListening(p, port)) << p.Out() << p.Err();

    // The path is compared as text with the log line further down, so symbolic links in the
    // installation's root are resolved first.
    fs::path file = fs::canonical(in.Root()) / "velmora.admin-password";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::string password = testing::ReadAll(file);
    ASSERT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{32}\n"))) << password;
    // The newline ends the file's line and is not part of the password; left in place it would
    // spoil both the login argument and the searches at the end.
    password.pop_back();

    // The script gets two login arguments and its JSON answers them in that order: r[0] is the
    // password from the file, r[1] is "tulip".
    auto out = testing::RunCapture("python3 " VELMORA_SOURCE_DIR "/tests/app/web_client.py 127.0.0.1 " +
                                       std::to_string(port) + " admin:" + password + ":1 admin:tulip:1",
                                   30);
    ASSERT_TRUE(out.has_value()) << out.error();
    auto r = nlohmann::json::parse(*out);
    std::string body = r[0]["logins"][0]["body"];
    EXPECT_TRUE(std::regex_match(body, std::regex(R"(\{"status":"ok","session-uid":"f\d{1,39}"\})"))) << body;
    // The printed default is not this installation's password.
    EXPECT_EQ(r[1]["logins"][0]["body"], "#13002 incorrect login or password");

    // The program is stopped before its output and logs are searched, so lines written during
    // shutdown are covered too.
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    std::string logged = Install::Logs(in.Work() / "log");
    EXPECT_NE(logged.find("initial password of user admin written to " + file.string()), std::string::npos) << logged;
    EXPECT_EQ(p.Out().find(password), std::string::npos);
    EXPECT_EQ(p.Err().find(password), std::string::npos);
    EXPECT_EQ(logged.find(password), std::string::npos);
}

// A first run creates the default user under the installation's own key. A second run with a
// different key must then end by itself and leave the users folder as it was.
TEST(UsersStartup, AUsersStoreSealedUnderAnotherKeyEndsTheStartAndGetsNoUser) {
    Install in;
    ASSERT_TRUE(in.Ok());
    ASSERT_TRUE(in.Seed());
    {
        Child first;
        ASSERT_TRUE(first.Start(in, {"-ip", "127.0.0.1:" + std::to_string(testing::FreePort())}));
        ASSERT_TRUE(first.WaitReady()) << first.Out() << first.Err();
        first.Signal(SIGTERM);
        // The first run must have ended before the settings are rewritten and the folder is
        // listed, so the second run is the only one that could change the result.
        ASSERT_EQ(first.Wait(), 0) << first.Err();
    }
    fs::path users = in.Work() / "cfg" / "users";
    std::vector<fs::path> before;
    for (const auto& e : fs::directory_iterator(users)) before.push_back(e.path());
    ASSERT_EQ(before.size(), 1u);

    // Another installation's key.
    std::string settings = testing::ReadAll(in.SettingsPath());
    // The replacement is again 32 characters long, so the key differs in value and not by having
    // an unusual length.
    settings = std::regex_replace(settings, std::regex("UsersStoreKey=[^\n]*"), "UsersStoreKey=" + std::string(32, 'Z'));
    in.WriteSettings(settings);

    Child p;
    ASSERT_TRUE(p.Start(in, {"-ip", "127.0.0.1:" + std::to_string(testing::FreePort())}));
    // No signal is sent here: the program has to give up on its own, with exit status 1.
    ASSERT_EQ(p.Wait(), 1) << p.Out() << p.Err();
    EXPECT_TRUE(std::regex_search(p.Out(), std::regex(R"(\nERROR: [0-9/]{10} [0-9:]{8} - users: )"))) << p.Out();
    std::vector<fs::path> after;
    for (const auto& e : fs::directory_iterator(users)) after.push_back(e.path());
    // One path was there before, so an added user would show up as a second entry. Only names are
    // compared, not contents.
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velmora
