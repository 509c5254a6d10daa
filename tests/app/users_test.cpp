// The users table on temporary stores: the default user, the login checks and the OPC UA
// user check.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "app/cust_error.h"
#include "app/users/authenticator.h"
#include "app/users/users.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"
#include "store/run_child.h"
#include "store/store_fixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string Key = "0123456789abcdef0123456789abcdef";
// The letter f and a decimal number of at most eight digits without leading zeros: f0 and
// f99999999 match, f007 does not.
const std::regex IdForm("f(0|[1-9][0-9]{0,7})");

// A failed opening is recorded as a test failure and gives a null pointer, so a caller that uses
// the store directly has to check it first, as Insert does.
std::shared_ptr<pdb::ProjectDbT> OpenStore(const std::string& root, const std::string& key = Key) {
    auto db = pdb::Open(root + "/users.db", users::StoreOptions(key));
    EXPECT_TRUE(db.has_value());
    return db ? *db : nullptr;
}

// md5 of `text` as the openssl command line prints it.
std::string OpensslMd5(const std::string& text) {
    testing::TempFile in(text);
    // With -r the digest comes first on the line, before the file name, so the first 32 characters
    // are the hex digest.
    auto out = testing::RunCapture("openssl md5 -r " + in.Path());
    EXPECT_TRUE(out.has_value()) << out.error();
    return out ? out->substr(0, 32) : "";
}

int Mode(const std::string& path) {
    struct stat st;
    // The mask keeps the set-id and sticky bits, so a comparison with 0600 also rules those out. A
    // missing file gives -1, which equals no mode.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Gives each test a temporary folder with the store in a subfolder and the password file beside
// it, so a listing of the store never includes the password file.
class Users : public ::testing::Test {
protected:
    std::string Root() const { return dir_.Path() + "/users"; }
    std::string PasswordFile() const { return dir_.Path() + "/velmora.admin-password"; }
    // No value asks for a random password, which goes to the file. Tulip passes the same path
    // along with a fixed password, so a test can see that the file stays absent.
    users::InitialPasswordT Random() const { return {std::nullopt, PasswordFile()}; }
    users::InitialPasswordT Tulip() const { return {"tulip", PasswordFile()}; }

    // Seals one document under Key through a store handle of its own, which is released on return.
    // A failed assertion leaves only this helper; the calling test carries on.
    void Insert(const pdb::Doc& d) {
        fs::create_directories(Root());
        auto db = OpenStore(Root());
        ASSERT_TRUE(db);
        ASSERT_FALSE(db->NewInsert().To("/").Insert(d));
    }

    TempDir dir_;
};

TEST_F(Users, AMissingOrEmptyFolderGetsOneAdminWithTheRandomPasswordWrittenOnce) {
    for (bool makeFolder : {false, true}) {
        SCOPED_TRACE(makeFolder ? "empty folder" : "missing folder");
        // Both rounds share one temporary folder. Without this clearing, the second would find the
        // first one's admin and create nobody.
        fs::remove_all(Root());
        fs::remove(PasswordFile());
        if (makeFolder) fs::create_directories(Root());
        users::LoginsT t;
        ASSERT_FALSE(t.Load(OpenStore(Root()), Random()));

        auto list = t.List();
        ASSERT_EQ(list.size(), 1u);
        ASSERT_TRUE(list.contains("admin"));
        const pdb::Doc& d = *list.at("admin");
        std::string password = testing::ReadFile(PasswordFile());
        // 32 characters of password and the closing newline.
        ASSERT_EQ(password.size(), 33u);
        ASSERT_EQ(password.back(), '\n');
        password.pop_back();
        EXPECT_EQ(Mode(PasswordFile()), 0600);
        // No temporary file may stay behind next to the finished one, since it could hold the
        // password as well.
        EXPECT_FALSE(fs::exists(PasswordFile() + ".tmp"));

        const std::string salt = *d.at("salt").Text();
        EXPECT_TRUE(std::regex_match(salt, IdForm)) << salt;
        EXPECT_TRUE(std::regex_match(*d.at("id").Text(), IdForm));
        // The stored value is the MD5 of the password followed directly by the salt. The expected
        // digest comes from the openssl program, so a mistake in the project's own MD5 cannot hide
        // itself.
        EXPECT_EQ(*d.at("password").Text(), OpensslMd5(password + salt));
        EXPECT_EQ(d.at("name"), pdb::Value("Administrator"));
        EXPECT_EQ(d.at("token"), pdb::Value(""));
        EXPECT_EQ(d.at("disabled"), pdb::Value(false));
        EXPECT_EQ(d.at("deleted"), pdb::Value(false));

        // It is in the store, sealed: a second load reads it back and makes no other.
        users::LoginsT again;
        // Asking for a random password again is deliberate: if this load made another user, the
        // password file compared below would change.
        ASSERT_FALSE(again.Load(OpenStore(Root()), Random()));
        ASSERT_EQ(again.List().size(), 1u);
        EXPECT_EQ(*again.List().at("admin"), d);
        EXPECT_EQ(testing::ReadFile(PasswordFile()), password + "\n");
        EXPECT_EQ(fs::file_size(fs::path(Root()) / *d.at("id").Text()) > 0, true);
        // A document's file is named after its id. The login must not be readable in it, which
        // shows that the content is sealed.
        auto sealed = testing::ReadFile(Root() + "/" + *d.at("id").Text());
        EXPECT_EQ(sealed.find("admin"), std::string::npos);
    }
}

TEST_F(Users, AnInitialPasswordFromTheSettingsIsUsedAndWritesNoFile) {
    users::LoginsT t;
    ASSERT_FALSE(t.Load(OpenStore(Root()), Tulip()));
    const pdb::Doc& d = *t.List().at("admin");
    // The document is salted even when the password is given, so the expected digest needs the
    // salt read back from it.
    EXPECT_EQ(*d.at("password").Text(), OpensslMd5("tulip" + *d.at("salt").Text()));
    EXPECT_FALSE(fs::exists(PasswordFile()));
}

TEST_F(Users, AStoreSealedUnderAnotherKeyFailsAndGetsNoUser) {
    Insert({{"id", "f1"}, {"login", "ann"}, {"password", "x"}, {"salt", "f2"}});
    // Taken after the insert and over the whole temporary folder, so the comparison at the end
    // would reveal a new user document as well as a new password file.
    auto before = testing::Tree(dir_.Path());
    users::LoginsT t;
    // This key is also 32 bytes long, so it differs from Key in value alone.
    Error e = t.Load(OpenStore(Root(), "another key of thirty-two bytes!"), Random());
    EXPECT_TRUE(e);
    EXPECT_TRUE(t.List().empty());
    EXPECT_EQ(testing::Tree(dir_.Path()), before);
}

// A numeric login keeps the document out of the list, yet the store is not empty. Load must
// therefore succeed without creating an admin; an empty list alone does not mean a fresh
// installation.
TEST_F(Users, ADocumentWithoutATextLoginStillCountsAsAUser) {
    Insert({{"id", "f1"}, {"login", 5}});
    users::LoginsT t;
    ASSERT_FALSE(t.Load(OpenStore(Root()), Random()));
    EXPECT_TRUE(t.List().empty());
    EXPECT_FALSE(fs::exists(PasswordFile()));
}

// md5hex(md5hex(password + salt) + key): what the browser client sends as "pass".
std::string Pass(const std::string& password, const std::string& salt, const std::string& key) {
    return users::Md5Hex(users::Md5Hex(password + salt) + key);
}

// The salt is the letter s before the id, so user f1 has salt sf1; the tests below write these
// salts out literally. The password is stored as the digest of password and salt.
pdb::Doc User(const std::string& id, const std::string& login, const std::string& password, bool disabled = false,
              bool deleted = false, const std::string& token = "") {
    return {{"id", id},         {"login", login},         {"name", login},  {"token", token},
            {"salt", "s" + id}, {"password", users::Md5Hex(password + "s" + id)},
            {"disabled", disabled}, {"deleted", deleted}};
}

// Six users that differ in one respect each: a plain one, a login with a capital, a disabled one,
// a deleted one with a token, one whose password is a number, and one with a token only.
class Logins : public Users {
protected:
    void SetUp() override {
        Insert(User("f1", "admin", "secret"));
        Insert(User("f2", "Bob", "bobpw"));
        Insert(User("f3", "carl", "carlpw", true));
        Insert(User("f4", "dora", "dorapw", false, true, "tok-dora"));
        Insert({{"id", "f5"}, {"login", "eve"}, {"salt", "sf5"}, {"password", 7}});
        Insert(User("f6", "fay", "faypw", false, false, "tok-fay"));
        // The store already has documents, so no default user is made and "admin" keeps the
        // password "secret" inserted above.
        ASSERT_FALSE(t_.Load(OpenStore(Root()), Random()));
        // Disabled and deleted users are listed too, and so is eve, whose login is a text although
        // her password is not.
        ASSERT_EQ(t_.List().size(), 6u);
    }
    users::LoginsT t_;
};

TEST_F(Logins, PasswordChecks) {
    // The key that the client's pass must be built with. The "another key" case hashes the right
    // password with a different one and has to be refused.
    const std::string key = users::Md5Hex("127.0.0.1");
    struct Case {
        std::string name, login, pass;
        const Error* want;  // nullptr: logged in as `id`
        std::string id;
    } cases[] = {
        {"right password", "admin", Pass("secret", "sf1", key), nullptr, "f1"},
        {"login in capitals", "ADMIN", Pass("secret", "sf1", key), nullptr, "f1"},
        {"wrong password", "admin", Pass("wrong", "sf1", key), &cust_error::IncorrectLoginOrPassword(), ""},
        {"another key", "admin", Pass("secret", "sf1", users::Md5Hex("[")), &cust_error::IncorrectLoginOrPassword(), ""},
        {"upper-case hex", "admin", [&] {
             std::string p = Pass("secret", "sf1", key);
             // The digests are compared as text with case significant, so the same hex digits in
             // capitals are a wrong password.
             for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return p;
         }(), &cust_error::IncorrectLoginOrPassword(), ""},
        {"unknown login", "nobody", Pass("secret", "sf1", key), &cust_error::IncorrectLoginOrPassword(), ""},
        {"stored in capitals", "Bob", Pass("bobpw", "sf2", key), &cust_error::IncorrectLoginOrPassword(), ""},
        {"disabled, right password", "carl", Pass("carlpw", "sf3", key), &cust_error::IncorrectUserNotFound(), ""},
        {"deleted still logs in", "dora", Pass("dorapw", "sf4", key), nullptr, "f4"},
        {"password not a text", "eve", Pass("", "sf5", key), &cust_error::IncorrectUserNotFound(), ""},
        {"empty pass", "admin", "", &cust_error::IncorrectLoginOrPassword(), ""},
    };
    for (const auto& c : cases) {
        // The typed login is folded to lower case before the lookup: ADMIN finds admin, while the
        // stored "Bob" is out of reach even when typed exactly so.
        auto u = t_.ValidateLogin(c.login, c.pass, key);
        if (!c.want) {
            ASSERT_TRUE(u.has_value()) << c.name << ": " << u.error().Message();
            EXPECT_EQ((*u)->at("id"), pdb::Value(c.id)) << c.name;
            // The very document of the table, shared, not a copy.
            EXPECT_EQ(u->get(), t_.List().at(*(*u)->at("login").Text()).get()) << c.name;
        } else {
            ASSERT_FALSE(u.has_value()) << c.name;
            // The kind of error matters: an unknown login and a wrong password give the same one,
            // while a disabled user or an unusable stored password gives another.
            EXPECT_TRUE(u.error().Is(*c.want)) << c.name << ": " << u.error().Message();
        }
    }
}

TEST_F(Logins, SaltsAndTokens) {
    // A known login is found in any case and returns its stored salt without an error.
    auto known = t_.GetLoginSalt("ADMIN");
    EXPECT_EQ(known.Salt, "sf1");
    EXPECT_FALSE(known.Err);

    // An unknown login gets a salt of the same form and as stable as a known one's (so the
    // salt step does not tell which logins exist), and 13012. It follows from the name and
    // the installation's secret: another name or another installation gives another salt.
    t_.SetSaltSecret("secret of one installation");
    // The reference for the table below, taken under the first secret.
    const std::string nobody = t_.GetLoginSalt("nobody").Salt;
    struct SaltCase {
        std::string login, secret;
        bool same;  // as nobody's salt under the first secret
    } salts[] = {
        {"nobody", "secret of one installation", true},
        {"NoBody", "secret of one installation", true},
        {"nobody2", "secret of one installation", false},
        {"nobody", "secret of another installation", false},
    };
    for (const auto& c : salts) {
        t_.SetSaltSecret(c.secret);
        // Repeated calls must agree with each other, so a salt drawn at random for each call would
        // fail here.
        for (int i = 0; i < 3; ++i) {
            auto s = t_.GetLoginSalt(c.login);
            EXPECT_TRUE(s.Err.Is(cust_error::IncorrectUserInitData())) << c.login;
            EXPECT_TRUE(std::regex_match(s.Salt, IdForm)) << s.Salt;
            // NoBody gives the same salt as nobody because case is folded before the salt is
            // derived; a changed name or a changed secret must give a different one.
            EXPECT_EQ(s.Salt == nobody, c.same) << c.login << " under " << c.secret << ": " << s.Salt;
        }
    }
    // A known login keeps its stored salt whatever the secret.
    EXPECT_EQ(t_.GetLoginSalt("admin").Salt, "sf1");

    struct Case {
        std::string token;
        std::string id;  // empty: refused with 130010
    } cases[] = {{"tok-dora", "f4"}, {"tok-fay", "f6"}, {"tok-fa", ""}, {"tok-fayy", ""}, {"TOK-FAY", ""}};
    for (const auto& c : cases) {
        auto u = t_.ValidateToken(c.token);
        if (c.id.empty()) {
            ASSERT_FALSE(u.has_value()) << c.token;
            EXPECT_TRUE(u.error().Is(cust_error::IncorrectUserToken())) << c.token;
            EXPECT_EQ(u.error().Message(), "#130010 incorrect token");
        } else {
            ASSERT_TRUE(u.has_value()) << c.token;
            EXPECT_EQ((*u)->at("id"), pdb::Value(c.id)) << c.token;
        }
    }
}

// Here the caller hands over the password itself, not the keyed digest that ValidateLogin takes.
// Logins still ignore case and passwords do not: Admin with "secret" passes, admin with "Secret"
// fails.
TEST_F(Logins, TheAuthenticatorChecksThePasswordInClear) {
    users::UsersAuthenticator a(t_);
    // The check goes through a const reference to the interface, so Authenticate has to be
    // callable without changing the authenticator.
    const ui::Authenticator& check = a;
    struct Case {
        std::string user, password;
        bool ok;
    } cases[] = {
        {"admin", "secret", true}, {"Admin", "secret", true}, {"admin", "Secret", false}, {"admin", "", false},
        {"carl", "carlpw", false},  // disabled
        {"nobody", "secret", false}, {"eve", "", false},
    };
    // eve is refused with an empty password too: a stored password that is not a text must not be
    // treated as an empty one.
    for (const auto& c : cases) EXPECT_EQ(check.Authenticate(c.user, c.password).Ok(), c.ok) << c.user << "/" << c.password;
}

}  // namespace
}  // namespace velmora
