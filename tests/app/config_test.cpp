/*
 * Pins down how listen-address text becomes an address and a port, how options go back to their
 * defaults, and how the installation folder is worked out from a settings file. The address and
 * folder tests are tables in which each row runs on its own configuration or freshly written file,
 * so no row depends on an earlier one. For the folder, control goes from a file on disk through
 * Settings::Read into DefPath, which yields a folder or an error.
 */
#include "app/config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/cust_error.h"
#include "app/init_point.h"

namespace velmora::config {
namespace {

TEST(Config, SetListenAddress) {
    const Error none;
    const Error& badAddr = cust_error::IncorrectPropIpAddres();
    const Error& badPort = cust_error::IncorrectPropIpPort();
    struct Case {
        std::string text;
        std::string address;
        int port;
        // Held by reference so that a row names the program's own error value, which Is can then
        // match; `none` is a named local because it must outlive the table.
        const Error& err;
    } cases[] = {
        {"192.168.1.5:8080", "192.168.1.5", 8080, none},
        {":8080", "*", 8080, none},
        {"10.0.0.1", "10.0.0.1", 7775, none},
        {"*:80", "*", 80, none},
        {"10.0.0.1:0", "10.0.0.1", 0, none},
        {"10.0.0.1:65535", "10.0.0.1", 65535, none},
        {"10.0.0.1:00080", "10.0.0.1", 80, none},
        // Parts after the second are ignored.
        {"1.2.3.4:80:90", "1.2.3.4", 80, none},
        // A rejected port keeps the address already stored.
        {"10.0.0.1:70000", "10.0.0.1", 7775, badPort},
        {"10.0.0.1:+80", "10.0.0.1", 7775, badPort},
        {"10.0.0.1:-1", "10.0.0.1", 7775, badPort},
        {"10.0.0.1:", "10.0.0.1", 7775, badPort},
        {":", "*", 7775, badPort},
        // A rejected address changes nothing.
        {"", "*", 7775, badAddr},
        {"server1:8080", "*", 7775, badAddr},
        {"localhost", "*", 7775, badAddr},
        {"01.2.3.4", "*", 7775, badAddr},
        {"1.2.3", "*", 7775, badAddr},
        {"a:b:c", "*", 7775, badAddr},
        // IPv6: in brackets with or without a port, or bare with the port unchanged.
        {"[::1]:8080", "::1", 8080, none},
        {"[::1]", "::1", 7775, none},
        {"::1", "::1", 7775, none},
        {"::", "::", 7775, none},
        {"fe80::1:80", "fe80::1:80", 7775, none},
        {"2001:db8::ffff:1.2.3.4", "2001:db8::ffff:1.2.3.4", 7775, none},
        {"[::1]:70000", "::1", 7775, badPort},
        {"[::1]:80:90", "::1", 7775, badPort},
        {"[::1", "*", 7775, badAddr},
        {"[]:80", "*", 7775, badAddr},
        {"[1.2.3.4]:80", "*", 7775, badAddr},
        {"[localhost]:80", "*", 7775, badAddr},
        {"[::1]80", "*", 7775, badAddr},
        {"[fe80::1%eth0]:80", "*", 7775, badAddr},
    };
    for (const auto& c : cases) {
        CfgT cfg;
        Error e = cfg.SetListenAddress(c.text);
        // A row that should fail must fail with its own error, so a port problem reported as an
        // address problem does not pass.
        EXPECT_TRUE(c.err.Ok() ? e.Ok() : e.Is(c.err)) << c.text << ": " << e.Message();
        EXPECT_EQ(cfg.WebClientApi.Address, c.address) << c.text;
        EXPECT_EQ(cfg.WebClientApi.Port, c.port) << c.text;
    }
}

TEST(Config, NewOptionsPutsBackTheDefaults) {
    CfgT Cfg;
    Cfg.CPU = 8;
    Cfg.OpcPathSeparator = ".";
    Cfg.DebugMode = true;
    ASSERT_TRUE(Cfg.SetListenAddress("10.1.1.1:1").Ok());
    Cfg.InstallFolder = "/opt/velmora/";
    // Each field checked below was given a non-default value first, so one the reset skipped would
    // show. The reset works in place and returns the same object.
    CfgT& c = NewOptions(Cfg);
    EXPECT_EQ(&c, &Cfg);
    EXPECT_EQ(c.CPU, 1);
    EXPECT_EQ(c.OpcPathSeparator, "/");
    EXPECT_FALSE(c.DebugMode);
    EXPECT_EQ(c.WebClientApi.Address, "*");
    EXPECT_EQ(c.WebClientApi.Port, 7775);
    EXPECT_EQ(c.InstallFolder, "./");
}

TEST(InitPoint, InstallationFolderEndsInExactlyOneSeparator) {
    struct Case {
        std::string value;
        // A ".." cancels the element before it when there is one: in "a/../../b" the first removes
        // "a" and the second stays, which gives "../b/".
        std::string folder;
    } cases[] = {
        {"/opt/velmora", "/opt/velmora/"},
        {"/opt/velmora/", "/opt/velmora/"},
        {"/opt//velmora///", "/opt/velmora/"},
        {"/opt/./x/../velmora/.", "/opt/velmora/"},
        {"/", "/"},
        {"/..", "/"},
        {"", "./"},
        {".", "./"},
        {"rel/a/..", "rel/"},
        {"../up", "../up/"},
        {"a/../../b", "../b/"},
    };
    for (const auto& c : cases) {
        std::string file = ::testing::TempDir() + "velmora-init-point.settings";
        // The temporary stream closes at the end of this statement, so the line is in the file
        // before Read opens it.
        std::ofstream(file) << "InstallPath=" << c.value << "\n";
        auto p = init_point::DefPath(settings::Settings::Read(file));
        ASSERT_TRUE(p) << c.value << ": " << p.error().Message();
        EXPECT_EQ(*p, c.folder) << c.value;
        std::filesystem::remove(file);
    }
}

// Having no settings file is a success with the default folder; a file that is there but lacks
// InstallPath is an error.
TEST(InitPoint, ThreeOutcomesOfTheSettings) {
    std::string dir = ::testing::TempDir();
    auto absent = init_point::DefPath(settings::Settings::Read(dir + "velmora-no-such.settings"));
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, "./");

    std::string file = dir + "velmora-other.settings";
    std::ofstream(file) << "StoreKey=abc\n";
    auto missing = init_point::DefPath(settings::Settings::Read(file));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "settings " + file + ": no value InstallPath");
    std::filesystem::remove(file);

    // Settings that exist but cannot be read fail as well.
    auto unreadable = init_point::DefPath(settings::Settings::Read(dir));
    EXPECT_FALSE(unreadable);
}

}  // namespace
}  // namespace velmora::config
