#include "history/korvid_connector/connection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "history/korvid_connector/codes.h"

namespace velmora::korvid_connector {

namespace {

struct Remembered {
    // Guards both maps; held only for one read, update or copy, never with another lock
    // taken inside it.
    std::mutex mu;
    BaseListT open;
    BaseListT tried;
};

Remembered& remembered() {
    static Remembered r;
    return r;
}

// Overwrites a secret before its memory goes back to the allocator.
void Wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

std::string Md5Hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int n = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string out;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md.data(), &n) != 1)
        return out;  // an answer the server refuses: the login fails, nothing else does
    static const char* digits = "0123456789abcdef";
    out.reserve(2 * n);
    for (unsigned i = 0; i < n; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    OPENSSL_cleanse(md.data(), md.size());
    return out;
}

// A login-phase request: the code, a 4-byte big-endian length and the bytes without an
// inner text length. Built by hand because an empty payload (an empty user name) must
// still carry its length, which a packet of payload size 0 would leave out.
std::vector<uint8_t> LoginPacket(uint8_t code, std::string_view payload) {
    std::vector<uint8_t> p;
    p.reserve(5 + payload.size());
    p.push_back(code);
    auto n = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(n >> shift));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

void WipePacket(std::vector<uint8_t>& p) {
    if (!p.empty()) OPENSSL_cleanse(p.data(), p.size());
}

const Error& Reconnecting() {
    static const Error e = Error::Text("reconnecting");
    return e;
}

const Error& ConnectionLost() {
    static const Error e = Error::Text("connection lost");
    return e;
}

}  // namespace

BaseListT OpenBaseList() {
    std::lock_guard lock(remembered().mu);
    return remembered().open;
}

BaseListT TryBaseList() {
    std::lock_guard lock(remembered().mu);
    return remembered().tried;
}

void ForgetRememberedBases() {
    std::lock_guard lock(remembered().mu);
    remembered().open.clear();
    remembered().tried.clear();
}

std::string LoginAnswer(std::string_view password, std::string_view salt, std::string_view key) {
    std::string first(password);
    first += salt;
    std::string inner = Md5Hex(first);
    Wipe(first);
    inner += key;
    std::string answer = Md5Hex(inner);
    Wipe(inner);
    return answer;
}

int64_t ConnectionT::nowSeconds() const {
    auto t = Now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(t).count();
}

Error ConnectionT::dialLocked() {
    // The stream's own close result is no concern here: a fresh socket replaces it.
    static_cast<void>(stream_.Close());
    stream_.SetTimeout(TimeOut);
    return stream_.Init(Address, Port);
}

Error ConnectionT::loginLocked() {
    if (Error e = dialLocked()) return e;
    // Every failure from here on leaves the socket closed; the close's own result would
    // only hide the reason the login failed.
    auto fail = [this](Error e) {
        static_cast<void>(stream_.Close());
        return e;
    };

    std::vector<uint8_t> keysReq = LoginPacket(LoginGetKeys, Login);
    if (auto w = stream_.Write(keysReq); !w) return fail(Error::Wrap("error send packet: ", w.error()));
    auto code = stream_.readAnswerCode();
    if (!code) return fail(code.error());
    if (*code != 0) return fail(stream_.getError());
    auto keys = stream_.readAnswer();
    if (!keys) return fail(keys.error());

    // Salt, 0x00, key; anything after a further 0x00 is not ours to read.
    auto sep = std::find(keys->begin(), keys->end(), uint8_t{0});
    if (sep == keys->end()) {
        WipePacket(*keys);
        return fail(Error::Text("invalid login keys answer: no separator"));
    }
    auto keyEnd = std::find(sep + 1, keys->end(), uint8_t{0});
    std::string salt(keys->begin(), sep);
    std::string key(sep + 1, keyEnd);
    WipePacket(*keys);

    std::string answer = LoginAnswer(Pass, salt, key);
    Wipe(salt);
    Wipe(key);
    std::vector<uint8_t> passReq = LoginPacket(LoginValidPass, answer);
    Wipe(answer);
    auto w = stream_.Write(passReq);
    WipePacket(passReq);
    if (!w) return fail(Error::Wrap("error send packet: ", w.error()));
    code = stream_.readAnswerCode();
    if (!code) return fail(code.error());
    if (*code != 0) return fail(stream_.getError());
    auto body = stream_.readAnswer();
    if (!body) return fail(body.error());
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(*body));
    Wipe(SessionKey);
    SessionKey = r.GetString().value_or(std::string());
    stream_.IsConnect.store(true);
    return {};
}

Error ConnectionT::Connect() {
    std::lock_guard conn(mu_);
    std::lock_guard cmd(cmd_);
    return loginLocked();
}

Error ConnectionT::ReConnect() {
    std::unique_lock conn(mu_);
    {
        std::lock_guard cmd(cmd_);
        if (!SessionKey.empty()) {
            if (Error e = dialLocked()) {
                static_cast<void>(stream_.Close());
                return e;
            }
            std::vector<uint8_t> req = LoginPacket(RestoreSession, SessionKey);
            auto w = stream_.Write(req);
            WipePacket(req);
            if (!w) {
                static_cast<void>(stream_.Close());
                return Error::Wrap("error send packet: ", w.error());
            }
            auto code = stream_.readAnswerCode();
            if (!code) {
                static_cast<void>(stream_.Close());
                return code.error();
            }
            if (*code == 0) {
                // The resumed session still holds the bases opened in it.
                stream_.IsConnect.store(true);
                return {};
            }
            // Refused: the error text is left unread; the login below starts on a new
            // socket, so it can never be taken for another answer.
            Wipe(SessionKey);
        }
        if (Error e = loginLocked()) return e;
    }
    Reconnect.State.store(1);
    // The maps are walked as copies, so the openings below can update them.
    for (const auto& [id, name] : OpenBaseList()) static_cast<void>(openBase(id, name, false));
    for (const auto& [id, name] : TryBaseList()) static_cast<void>(openBase(id, name, false));
    Reconnect.State.store(0);
    return {};
}

Error ConnectionT::checkConnect() {
    if (Reconnect.State.load() != 0) return Reconnecting();
    if (Reconnect.ReConnectTime > std::chrono::nanoseconds::zero() && !stream_.IsConnect.load()) {
        if (nowSeconds() < Reconnect.TimeStamp.load()) return {};
        if (ReConnect().Ok()) return {};
        auto wait = std::chrono::duration_cast<std::chrono::seconds>(Reconnect.ReConnectTime).count();
        Reconnect.TimeStamp.store(nowSeconds() + wait);
        return ConnectionLost();
    }
    return {};
}

Error ConnectionT::Close() {
    std::lock_guard conn(mu_);
    std::lock_guard cmd(cmd_);
    return stream_.Close();
}

std::expected<std::vector<uint8_t>, Error> ConnectionT::exchange(flow_buf::FlowBufT& req, AnswerTest test,
                                                                 bool withBody) {
    std::lock_guard lock(cmd_);
    return stream_.Exchange(req, test, withBody);
}

std::expected<std::vector<uint8_t>, Error> ConnectionT::Command(flow_buf::FlowBufT& req, AnswerTest test,
                                                                bool withBody) {
    if (Error e = checkConnect()) {
        req.Free();
        return std::unexpected(e);
    }
    return exchange(req, test, withBody);
}

Error ConnectionT::OpenBase(int64_t id, const std::string& name) { return openBase(id, name, true); }

Error ConnectionT::openBase(int64_t id, const std::string& name, bool check) {
    // Remembered before anything can fail, so that the next reconnect of any connection
    // tries it again.
    {
        std::lock_guard lock(remembered().mu);
        remembered().tried[id] = name;
    }
    // Only the re-open of a reconnect skips the check: it runs with State 1, which makes
    // every other opening fail with "reconnecting" like any other command.
    if (check) {
        if (Error e = checkConnect()) return e;
    }
    flow_buf::FlowBufT req = flow_buf::NewFlow(BaseOpen, 8 + 4 + static_cast<int64_t>(name.size()));
    req.AddInt(id);
    req.AddString(name);
    auto r = exchange(req, AnswerTest::NonZero, false);
    if (!r) return r.error();
    std::lock_guard lock(remembered().mu);
    remembered().tried.erase(id);
    remembered().open[id] = name;
    return {};
}

}  // namespace velmora::korvid_connector
