/*
 * Checks how key=value settings files are read, found and extended, using real files in the test
 * temp folder. A read has three outcomes that the cases keep apart: parsed values, an absent file
 * that still succeeds but is not present, and an error for a malformed or unreadable one. Values
 * that are added must come back through the same reader, so the writing tests end in a read or a
 * byte comparison. File and folder names carry the process id, which keeps test processes running
 * at the same time apart.
 */
#include "platform/settings.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velmora::settings {
namespace {

namespace fs = std::filesystem;

TEST(Settings, KeyValueLines) {
    struct Case {
        std::string name;
        std::string content;
        std::map<std::string, std::optional<std::string>> want;
        std::string error;  // empty: parses
    } cases[] = {
        {"plain", "InstallPath=/opt/velmora\nStoreKey=abc\n", {{"InstallPath", "/opt/velmora"}, {"StoreKey", "abc"}}, ""},
        {"blanks, comments, CRLF, no final line feed",
         "# comment\n\n  InstallPath =  /opt/v m  \r\n\tStoreKey=a=b",
         {{"InstallPath", "/opt/v m"}, {"StoreKey", "a=b"}, {"Other", std::nullopt}}, ""},
        {"empty value", "InstallPath=\n", {{"InstallPath", ""}}, ""},
        {"later line wins", "K=1\nK=2\n", {{"K", "2"}}, ""},
        {"empty file", "", {{"InstallPath", std::nullopt}}, ""},
        {"no equals sign", "K=1\nInstallPath\n", {}, "line 2: not a key=value line"},
        {"no key", "=value\n", {}, "line 1: not a key=value line"},
    };
    fs::path file = fs::path(::testing::TempDir()) / ("velmora-settings-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the read; opening it again also truncates the previous case's content.
        std::ofstream(file, std::ios::binary) << c.content;
        auto s = Settings::Read(file.string());
        if (!c.error.empty()) {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error().Message(), "settings " + file.string() + " " + c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
        EXPECT_TRUE(s->Present()) << c.name;
        // Get returns an optional, so a key with an empty value ("") stays distinct from a key
        // that is not there (nullopt).
        for (const auto& [k, v] : c.want) EXPECT_EQ(s->Get(k), v) << c.name << ": " << k;
    }
    fs::remove(file);
}

TEST(Settings, AbsentOrUnreadableFiles) {
    fs::path dir = fs::path(::testing::TempDir()) / ("velmora-settings-dir-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";

    auto missing = Settings::Read((dir / "missing").string());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->Present());
    EXPECT_EQ(missing->Get("InstallPath"), std::nullopt);
    // A path below a regular file fails with "not a directory" rather than "no such file", and
    // must count as absent too.
    auto belowFile = Settings::Read((dir / "file" / "x").string());
    ASSERT_TRUE(belowFile);
    EXPECT_FALSE(belowFile->Present());
    // A folder opens but cannot be read: the settings exist and are broken.
    EXPECT_FALSE(Settings::Read(dir.string()));
    fs::remove_all(dir);
}

TEST(Settings, TheInstalledFileIsBesideTheExecutable) {
    auto folder = ExecutableFolder();
    ASSERT_TRUE(folder) << folder.error().Message();
    EXPECT_TRUE(fs::exists(fs::path(*folder) / "test_platform")) << *folder;
    auto s = Settings::ReadInstalled();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Path(), *folder + "/velmora.settings");
}

TEST(Settings, AddedValuesReadBackAndTheFileBecomesPrivate) {
    fs::path dir = fs::path(::testing::TempDir()) / ("velmora-settings-add-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string file = (dir / "velmora.settings").string();
    struct Case {
        std::string name;
        std::optional<std::string> before;  // none: no file
        std::string after;
    } cases[] = {
        {"a missing file gets the header", std::nullopt, "# h\nA=1\nB=x y\n"},
        {"lines are kept, a last line without line feed ends", "# c\nInstallPath=/opt", "# c\nInstallPath=/opt\nA=1\nB=x y\n"},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        if (c.before) {
            std::ofstream(file, std::ios::binary) << *c.before;
            // Starting from 0644 makes the later check show that adding values narrows the mode to
            // 0600.
            fs::permissions(file, fs::perms(0644));
        }
        // The returned error is false on success. Both cases pass the header, but only the missing
        // file may receive it.
        ASSERT_FALSE(AddValues(file, {{"A", "1"}, {"B", "x y"}}, "# h\n")) << c.name;
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, c.after) << c.name;
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << c.name;
        auto s = Settings::Read(file);
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->Get("B"), "x y") << c.name;
    }
    std::string kept = "A=1\n";
    std::ofstream(file, std::ios::binary) << kept;
    // None of these pairs would read back as given: a line feed starts a second entry, "K=" splits
    // at its first equals sign, "#K" becomes a comment, an empty key is malformed, and outer
    // blanks are trimmed.
    for (auto bad : std::vector<std::pair<std::string, std::string>>{
             {"K", "a\nInjected=1"}, {"K=", "v"}, {"#K", "v"}, {"", "v"}, {"K", " padded"}, {" K", "v"}}) {
        EXPECT_TRUE(AddValues(file, {bad})) << bad.first << "=" << bad.second;
    }
    std::ifstream in(file, std::ios::binary);
    // Six refusals later the file still holds its original bytes, so a refused pair writes
    // nothing.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kept);
    // No temporary is left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::settings
