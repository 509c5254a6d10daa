#include "app/users/users.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/cust_error.h"
#include "app/logger.h"
#include "app/util.h"
#include "store/pdb/cust_error/cust_error.h"
#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"
#include "store/pdb/select.h"

namespace velmora::users {
namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

const std::string* TextField(const pdb::Doc& d, std::string_view name) {
    auto it = d.find(name);
    return it == d.end() ? nullptr : it->second.Text();
}

bool Disabled(const pdb::Doc& d) {
    auto it = d.find("disabled");
    return it != d.end() && it->second.Bool() && *it->second.Bool();
}

Error SysError(const std::string& op, const std::string& path, int err) {
    return Error::Text(op + " " + path + ": " + std::strerror(err));
}

// 32 lower-case hexadecimal digits of 16 bytes from the cryptographic source.
std::expected<std::string, Error> RandomPassword() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return std::unexpected(Error::Text("random initial password: no random bytes"));
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    OPENSSL_cleanse(b, sizeof b);
    return out;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SysError("write", path, errno);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Puts `content` into `path` with mode 0600 from its first byte: a temporary made
// exclusively beside it, made durable and renamed over it, so no reader ever sees a
// partial password or a wider mode. A file left by an earlier default user is replaced:
// its password belonged to a user that no longer exists.
Error WriteSecretFile(const std::string& path, const std::string& content) {
    std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return SysError("open", tmp, errno);
    Error e = WriteAll(fd, content + "\n", tmp);
    if (!e && ::fsync(fd) != 0) e = SysError("sync", tmp, errno);
    if (::close(fd) != 0 && !e) e = SysError("close", tmp, errno);
    if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = SysError("rename", tmp, errno);
    if (e) ::unlink(tmp.c_str());
    return e;
}

}  // namespace

std::string Md5Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) len = 0;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

pdb::OptionsT StoreOptions(std::string key) {
    pdb::OptionsT o;
    o.Opt.Encryption = true;
    o.Opt.SecureKey = std::move(key);
    o.Opt.PK = "id";
    o.Opt.Encoder = &pdb::encoders::Json;
    return o;
}

Error LoginsT::Load(std::shared_ptr<pdb::ProjectDbT> db, InitialPasswordT init) {
    std::lock_guard lock(mu_);
    list_.clear();
    db_ = std::move(db);
    init_ = std::move(init);
    if (!db_) return Error::Text("users: no store");

    // A folder that is not there yet is a fresh installation; one that is there must be
    // read, or the program does not start.
    auto exists = util::IsExistsFile(db_->Path());
    if (!exists) return exists.error();
    if (!*exists) return generateLocked();

    // The users are the files of the root folder. A folder there stands where a user
    // document belongs (nothing the store makes): a store that holds one is damaged, and
    // a default user made beside it would be a second administrator.
    auto entries = db_->LS("/");
    if (!entries) return Error::Wrap("users: ", entries.error());
    for (const auto& e : *entries)
        if (e.IsDir)
            return Error::Text("users: " + db_->Path() + "/" + e.Name + " is a folder where a user document belongs");
    auto recs = db_->NewSelect().From("/").Select();
    if (!recs) return Error::Wrap("users: ", recs.error());
    for (auto& r : *recs) {
        const std::string* login = TextField(r.Data, "login");
        // Such a document cannot log in by any name; it still counts as a user, so its
        // store gets no default user beside it.
        if (!login) continue;
        std::string key = *login;
        list_.insert_or_assign(std::move(key), std::make_shared<const pdb::Doc>(std::move(r.Data)));
    }
    if (!recs->empty()) return {};
    return generateLocked();
}

Error LoginsT::generateLocked() {
    if (!db_) return Error::Text("users: no store");
    std::string password;
    // An empty setting counts as none: an administrator without a password is no default.
    bool fromSetting = init_.Setting && !init_.Setting->empty();
    if (fromSetting) {
        password = *init_.Setting;
    } else {
        auto p = RandomPassword();
        if (!p) {
            logger::ErrorLogger.Println(p.error());
            return p.error();
        }
        password = std::move(*p);
        // Written before the user exists, so there is never an administrator whose
        // password nobody can read.
        if (Error e = WriteSecretFile(init_.File, password)) {
            OPENSSL_cleanse(password.data(), password.size());
            logger::ErrorLogger.Println(e);
            return e;
        }
    }
    std::string salt = util::GenSUid();
    std::string digest = Md5Hex(password + salt);
    OPENSSL_cleanse(password.data(), password.size());

    pdb::Doc doc{
        {"id", util::GenSUid()},      {"login", "admin"},    {"name", "Administrator"},
        {"token", ""},                {"password", digest},  {"salt", salt},
        {"disabled", false},          {"deleted", false},
    };
    if (Error e = db_->NewInsert().To("/").Insert(doc)) {
        logger::ErrorLogger.Println(e);
        return e;
    }
    if (!fromSetting) logger::InfoLogger.Printf("initial password of user admin written to %v", init_.File);
    list_.insert_or_assign("admin", std::make_shared<const pdb::Doc>(std::move(doc)));
    return {};
}

const UserDoc* LoginsT::findLocked(std::string_view login) const {
    auto it = list_.find(Lower(login));
    return it == list_.end() ? nullptr : &it->second;
}

void LoginsT::SetSaltSecret(std::string secret) {
    std::lock_guard lock(mu_);
    OPENSSL_cleanse(saltSecret_.data(), saltSecret_.size());
    saltSecret_ = std::move(secret);
}

LoginsT::SaltT LoginsT::GetLoginSalt(std::string_view login) const {
    std::lock_guard lock(mu_);
    if (const UserDoc* u = findLocked(login))
        if (const std::string* salt = TextField(**u, "salt")) return {*salt, {}};
    // A fresh salt per request would tell an unknown login from a known one, whose salt
    // stays; one derived from the name looks like a stored one and stays as well.
    static const std::string processSecret = [] {
        unsigned char b[32];
        if (RAND_bytes(b, sizeof b) != 1) return util::GenSUid() + util::GenSUid() + util::GenSUid();
        std::string out(reinterpret_cast<const char*>(b), sizeof b);
        OPENSSL_cleanse(b, sizeof b);
        return out;
    }();
    const std::string& secret = saltSecret_.empty() ? processSecret : saltSecret_;
    std::string name = Lower(login);
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                   reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, sizeof mac, &len) ||
        len < 8)
        return {util::GenSUid(), cust_error::IncorrectUserInitData()};
    uint64_t n = 0;
    for (size_t i = 0; i < 8; ++i) n = (n << 8) | mac[i];
    // The form of util::GenSUid: "f" and a number below 10^8.
    return {"f" + std::to_string(n % 100000000), cust_error::IncorrectUserInitData()};
}

std::expected<UserDoc, Error> LoginsT::ValidateLogin(std::string_view login, std::string_view pass,
                                                     std::string_view key) const {
    std::lock_guard lock(mu_);
    const UserDoc* u = findLocked(login);
    if (!u) return std::unexpected(cust_error::IncorrectLoginOrPassword());
    if (Disabled(**u)) return std::unexpected(cust_error::IncorrectUserNotFound());
    const std::string* digest = TextField(**u, "password");
    if (!digest) return std::unexpected(cust_error::IncorrectUserNotFound());
    std::string want = Md5Hex(*digest + std::string(key));
    if (!ConstantTimeEqual(want, pass)) return std::unexpected(cust_error::IncorrectLoginOrPassword());
    return *u;
}

std::expected<UserDoc, Error> LoginsT::ValidateToken(std::string_view token) const {
    std::lock_guard lock(mu_);
    // Every user is compared, so the time taken does not tell where a match stood.
    const UserDoc* found = nullptr;
    for (const auto& [login, u] : list_) {
        const std::string* t = TextField(*u, "token");
        if (t && ConstantTimeEqual(*t, token) && !found) found = &u;
    }
    if (!found) return std::unexpected(cust_error::IncorrectUserToken());
    return *found;
}

Error LoginsT::CheckPassword(std::string_view login, std::string_view password) const {
    std::lock_guard lock(mu_);
    const UserDoc* u = findLocked(login);
    if (!u) return cust_error::IncorrectLoginOrPassword();
    if (Disabled(**u)) return cust_error::IncorrectUserNotFound();
    const std::string* digest = TextField(**u, "password");
    const std::string* salt = TextField(**u, "salt");
    if (!digest) return cust_error::IncorrectUserNotFound();
    std::string have = Md5Hex(std::string(password) + (salt ? *salt : std::string()));
    if (!ConstantTimeEqual(have, *digest)) return cust_error::IncorrectLoginOrPassword();
    return {};
}

std::map<std::string, UserDoc, std::less<>> LoginsT::List() const {
    std::lock_guard lock(mu_);
    return list_;
}

}  // namespace velmora::users
