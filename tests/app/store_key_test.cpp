// The rule that gives every sealed store its key from the installation's settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/child.h"
#include "app/logger.h"
#include "app/store_key.h"
#include "store/pdb/crypt/crypt.h"
#include "platform/settings.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using store_key::RuleT;
using store_key::Source;

const std::string ServerDefault = "purple otter swims past old mill";
const std::string UserDefault = "green heron waits near deep pool";

class StoreKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "store-key-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        settings_ = (root_ / "velmora.settings").string();
        fs::create_directories(root_ / "log");
        outFd_ = ::open((root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(outFd_, 0);
        logger::Init((root_ / "log").string() + "/", {}, outFd_);
    }
    void TearDown() override {
        // The loggers keep their writer; give them one that outlives this test's folder.
        logger::Init("/nonexistent/", {}, -1);
        if (outFd_ >= 0) ::close(outFd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::vector<RuleT> Rules() const {
        return {RuleT{"ServerFoldersKey", ServerDefault, {(root_ / "cfg/.dir_dbs").string(), (root_ / "cfg/.dir_opc").string()},
                      (root_ / "cfg").string()},
                RuleT{"UserFoldersKey", UserDefault, {(root_ / "cfg/.userStore").string(), (root_ / "cfg/.store").string()},
                      (root_ / "cfg").string()}};
    }
    void Touch(const fs::path& p) const {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    // A document below root_/cfg as the store seals it under `key` for its place.
    void Seal(const fs::path& p, const std::string& key) const {
        fs::create_directories(p.parent_path());
        std::string place = "/" + fs::relative(p, root_ / "cfg").string();
        std::ofstream(p, std::ios::binary) << pdb::crypt::EncryptAES(key, "{}", place).value();
    }
    std::string Stdout() const { return testing::ReadAll(root_ / "stdout"); }
    unsigned Mode() const { return static_cast<unsigned>(fs::status(settings_).permissions()) & 0777u; }

    fs::path root_;
    std::string settings_;
    int outFd_ = -1;
};

void ExpectRandomKey(const std::string& key) {
    ASSERT_EQ(key.size(), store_key::KeySize);
    for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
}

TEST_F(StoreKeyTest, AFreshInstallationGetsRandomKeysInAPrivateSettingsFile) {
    auto keys = store_key::Resolve(Rules(), settings_);
    ASSERT_TRUE(keys) << keys.error().Message();
    ASSERT_EQ(keys->size(), 2u);
    for (const auto& k : *keys) {
        EXPECT_EQ(k.From, Source::Created);
        ExpectRandomKey(k.Key);
    }
    EXPECT_NE((*keys)[0].Key, (*keys)[1].Key);
    EXPECT_NE((*keys)[0].Key, ServerDefault);
    EXPECT_EQ(Mode(), 0600u);

    // The file still names the installation folder as the working folder, and holds the keys.
    auto s = settings::Settings::Read(settings_);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Get("InstallPath"), ".");
    EXPECT_EQ(s->Get("ServerFoldersKey"), (*keys)[0].Key);
    EXPECT_EQ(s->Get("UserFoldersKey"), (*keys)[1].Key);

    // The next opening, now with sealed documents, reads the same keys back.
    Touch(root_ / "cfg/.dir_opc/srv");
    auto again = store_key::Resolve(Rules(), settings_);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0].Key, (*keys)[0].Key);
    EXPECT_EQ((*again)[0].From, Source::Settings);
    EXPECT_EQ((*again)[1].Key, (*keys)[1].Key);
    // No key reached a log line.
    EXPECT_EQ(Stdout(), "");
}

TEST_F(StoreKeyTest, WhichKeyEachStoreGets) {
    const std::string own = "0123456789abcdefghijABCDEFGHIJ+-";
    struct Case {
        std::string name;
        std::string settings;          // empty: no file
        std::vector<fs::path> files;   // below root_
        Source server, user;
        bool warning;
    } cases[] = {
        {"documents in a deep sealed folder keep the default", "InstallPath=/opt/x\n", {"cfg/.dir_opc/.dir_s/.dir_b/ser"},
         Source::Default, Source::Created, true},
        {"documents of the user folders keep theirs", "", {"cfg/.store/k"}, Source::Created, Source::Default, true},
        {"a write temporary is no document", "", {"cfg/.dir_dbs/a\\tmp1"}, Source::Created, Source::Created, false},
        {"documents of unsealed folders do not count", "", {"cfg/.dir_lib/x", "cfg/main"}, Source::Created, Source::Created,
         false},
        {"a key in the settings wins over sealed documents", "ServerFoldersKey=" + own + "\n", {"cfg/.dir_dbs/s"},
         Source::Settings, Source::Created, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(root_ / "cfg", ec);
        fs::remove(settings_, ec);
        if (!c.settings.empty()) {
            std::ofstream(settings_) << c.settings;
            fs::permissions(settings_, fs::perms(0644));
        }
        // Documents of the sealed folders are sealed under the default key, as stores were
        // before keys were settings.
        for (const auto& f : c.files) {
            std::string text = f.string();
            if (text.find(".dir_dbs") != std::string::npos || text.find(".dir_opc") != std::string::npos)
                Seal(root_ / f, ServerDefault);
            else if (text.find(".store") != std::string::npos || text.find(".userStore") != std::string::npos)
                Seal(root_ / f, UserDefault);
            else
                Touch(root_ / f);
        }
        size_t logged = Stdout().size();

        auto keys = store_key::Resolve(Rules(), settings_);
        ASSERT_TRUE(keys) << keys.error().Message();
        EXPECT_EQ((*keys)[0].From, c.server);
        EXPECT_EQ((*keys)[1].From, c.user);
        const std::string* defaults[] = {&ServerDefault, &UserDefault};
        for (size_t i = 0; i < 2; ++i) {
            Source from = (*keys)[i].From;
            if (from == Source::Default) {
                EXPECT_EQ((*keys)[i].Key, *defaults[i]);
            } else if (from == Source::Created) {
                ExpectRandomKey((*keys)[i].Key);
            } else {
                EXPECT_EQ((*keys)[i].Key, own);
            }
        }
        std::string lines = Stdout().substr(logged);
        EXPECT_EQ(lines.find("WARNING: ") == 0, c.warning) << lines;
        if (c.warning) {
            EXPECT_NE(lines.find("default key"), std::string::npos) << lines;
        }
        for (const auto& k : *keys) EXPECT_EQ(lines.find(k.Key), std::string::npos) << lines;
        // Lines that were there stay; a file that gained a key is private.
        if (!c.settings.empty()) {
            EXPECT_EQ(testing::ReadAll(settings_).rfind(c.settings, 0), 0u);
        }
        EXPECT_EQ(Mode(), c.server == Source::Created || c.user == Source::Created ? 0600u : 0644u);
    }
}

// A key removed from the settings of a store sealed under it: neither the default nor a new
// key may take its place, or new documents would be sealed under another key than their
// neighbours.
TEST_F(StoreKeyTest, AMissingKeyOfDocumentsSealedUnderItStopsTheRuleNamingTheSetting) {
    const std::string own(32, 'k');
    Seal(root_ / "cfg/.dir_opc/srv", own);
    Seal(root_ / "cfg/.store/k", own);
    std::ofstream(settings_) << "InstallPath=.\nUserFoldersKey=" << own << "\n";
    const std::string before = testing::ReadAll(settings_);
    auto keys = store_key::Resolve(Rules(), settings_);
    ASSERT_FALSE(keys);
    const std::string m = keys.error().Message();
    EXPECT_NE(m.find("have no ServerFoldersKey"), std::string::npos) << m;
    EXPECT_NE(m.find((root_ / "cfg/.dir_opc/srv").string()), std::string::npos) << m;
    EXPECT_EQ(m.find(own), std::string::npos) << m;
    EXPECT_EQ(testing::ReadAll(settings_), before) << "no key was made";
}

TEST_F(StoreKeyTest, AKeyOfTheWrongLengthFailsWithoutShowingIt) {
    std::ofstream(settings_) << "InstallPath=.\nUserFoldersKey=short secret\n";
    auto keys = store_key::Resolve(Rules(), settings_);
    ASSERT_FALSE(keys);
    EXPECT_NE(keys.error().Message().find("UserFoldersKey is not 32 bytes long"), std::string::npos)
        << keys.error().Message();
    EXPECT_EQ(keys.error().Message().find("short secret"), std::string::npos);
    // Nothing was written: the server key made for this call would belong to no store.
    EXPECT_EQ(testing::ReadAll(settings_), "InstallPath=.\nUserFoldersKey=short secret\n");
}

}  // namespace
}  // namespace velmora
