#include "history/korvid_connector/connection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "history/korvid_connector/codes.h"
#include "platform/threads.h"

namespace velmora::korvid_connector {

namespace {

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

BaseListT ConnectionT::OpenBaseList() const {
    std::lock_guard lock(basesMu_);
    return openBases_;
}

BaseListT ConnectionT::TryBaseList() const {
    std::lock_guard lock(basesMu_);
    return triedBases_;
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

tcp::Deadline ConnectionT::deadlineFrom(Begun begun) const {
    const std::chrono::nanoseconds t = TimeOut.load();
    if (t <= std::chrono::nanoseconds::zero()) return tcp::NoDeadline;
    const auto d = std::chrono::duration_cast<tcp::Clock::duration>(t);
    // A time-out too long to add is as good as none.
    if (begun > tcp::NoDeadline - d) return tcp::NoDeadline;
    return begun + d;
}

void DeadlineLock::lock() {
    std::unique_lock l(mu_);
    free_.wait(l, [this] { return !held_; });
    held_ = true;
}

void DeadlineLock::unlock() {
    {
        std::lock_guard l(mu_);
        held_ = false;
    }
    free_.notify_one();
}

bool DeadlineLock::try_lock() {
    std::lock_guard l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
}

bool DeadlineLock::try_lock_until(tcp::Deadline d) {
    std::unique_lock l(mu_);
    if (!free_.wait_until(l, d, [this] { return !held_; })) return false;
    held_ = true;
    return true;
}

Error ConnectionT::lockBy(DeadlineLock& m, tcp::Deadline d, const ui::RequestContext* ctx) {
    if (!ctx) {
        if (d == tcp::NoDeadline) {
            m.lock();
            return {};
        }
        return m.try_lock_until(d) ? Error() : tcp::Timeout();
    }
    for (;;) {
        const tcp::Deadline slice = d - tcp::Clock::now() > WatchEvery ? tcp::After(WatchEvery) : d;
        if (m.try_lock_until(slice)) return {};
        if (slice == d) return tcp::Timeout();
        if (!ctx->Wanted()) return GivenUp();
    }
}

Error ConnectionT::lockForRequest(tcp::Deadline d, const ui::RequestContext& ctx) {
    for (;;) {
        // A request that found the stream connected may queue here behind the background
        // reconnect of a connection that went silent after its check; it waits for that
        // reconnect only while it is young, as check() has the requests after it do.
        tcp::Deadline until = d;
        if (stream_.Silent.load() && backgroundRuns_.load()) {
            std::lock_guard lock(backgroundMu_);
            if (backgroundRuns_.load()) until = std::min(d, backgroundBegan_ + QuickRecovery);
        }
        // Each slice ends with a look at the request, as in lockBy: the look also notes
        // the messages that arrive behind it on its channel, whose deadlines run from then.
        const tcp::Deadline slice = until - tcp::Clock::now() > WatchEvery ? tcp::After(WatchEvery) : until;
        if (cmd_.try_lock_until(slice)) return {};
        if (slice >= d) return Busy();
        if (slice >= until) return Reconnecting();
        if (!ctx.Wanted()) return GivenUp();
    }
}

const Error& ConnectionT::Busy() {
    static const Error e = Error::Wrap("time-series connection busy: ", tcp::Timeout());
    return e;
}

const Error& ConnectionT::GivenUp() { return korvid_connector::GivenUp(); }

bool ConnectionT::Unsent(const Error& e) {
    return e.Is(Reconnecting()) || e.Is(ConnectionLost()) || e.Is(Busy()) || e.Is(GivenUp());
}

void ConnectionT::timedOut() {
    stream_.Silent.store(true);
    // The stream already shut itself down when its read or write ran out of time; this
    // covers a deadline met between two operations as well.
    stream_.Abort();
}

Error ConnectionT::dialLocked() {
    // The stream's own close result is no concern here: a fresh socket replaces it.
    static_cast<void>(stream_.Close());
    stream_.SetTimeout(TimeOut.load());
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
    stream_.Silent.store(false);
    stream_.IsConnect.store(true);
    return {};
}

Error ConnectionT::Connect() {
    std::lock_guard conn(mu_);
    std::lock_guard cmd(cmd_);
    return loginLocked();
}

Error ConnectionT::ReConnect() {
    const tcp::Deadline d = deadline();
    if (lockBy(mu_, d)) return Reconnecting();
    std::lock_guard conn(mu_, std::adopt_lock);
    return reconnectLocked(d, nullptr);
}

Error ConnectionT::reconnectLocked(tcp::Deadline d, const ui::RequestContext* ctx) {
    {
        // A command that still holds the stream ends by its own deadline; this reconnect
        // waits for it no longer than its own.
        if (Error e = lockBy(cmd_, d, ctx)) return e.Is(GivenUp()) ? e : Busy();
        std::lock_guard cmd(cmd_, std::adopt_lock);
        stream_.SetCap(d, ctx);
        struct Uncap {
            KorvidInOutTCP& s;
            ~Uncap() { s.SetCap(tcp::NoDeadline); }
        } uncap{stream_};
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
                stream_.Silent.store(false);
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
    bool unanswered = false;
    auto reopen = [&](const BaseListT& bases) {
        for (const auto& [id, name] : bases) {
            Error e = openBase(id, name, false, d, ctx);
            unanswered = unanswered || (e && !e.Is(ServerAnswered()));
        }
    };
    reopen(OpenBaseList());
    reopen(TryBaseList());
    // A base whose opening got no answer is not open in this session; a resume would
    // keep it shut, so the next reconnect logs in afresh and opens every base again.
    if (unanswered) Wipe(SessionKey);
    Reconnect.State.store(0);
    return {};
}

Error ConnectionT::checkConnect() { return check(deadline()); }

Error ConnectionT::check(tcp::Deadline d, bool wait, const ui::RequestContext* ctx) {
    if (Reconnect.State.load() != 0) return Reconnecting();
    if (Reconnect.ReConnectTime <= std::chrono::nanoseconds::zero() || stream_.IsConnect.load()) return {};
    if (nowSeconds() < Reconnect.TimeStamp.load()) return {};
    if (!wait || stream_.Silent.load()) {
        const tcp::Clock::time_point began = reconnectInBackground(d);
        if (!wait) return Reconnecting();
        // A silent server seldom answers the next dial; it is waited for only while that
        // dial is young, so requests that follow each other cost next to nothing each.
        const tcp::Deadline quick = began + QuickRecovery;
        return awaitBackground(std::min(d, quick));
    }
    // One reconnect at a time: behind one that is running, wait for its outcome (never
    // past this command's deadline) rather than dial again.
    return redial(d, ctx);
}

Error ConnectionT::redial(tcp::Deadline d, const ui::RequestContext* ctx) {
    if (Error e = lockBy(mu_, d, ctx)) return e.Is(GivenUp()) ? e : Reconnecting();
    std::lock_guard conn(mu_, std::adopt_lock);
    if (Reconnect.State.load() != 0) return Reconnecting();
    if (stream_.IsConnect.load() || nowSeconds() < Reconnect.TimeStamp.load()) return {};
    Error e = reconnectLocked(d, ctx);
    if (e.Ok()) return {};
    // A request given up leaves the next one to try at once.
    if (e.Is(GivenUp())) return e;
    // A dial the server's kernel took but the server never answered: the requests behind
    // this one must not each wait a time-out for the next.
    if (e.Is(tcp::Timeout())) stream_.Silent.store(true);
    auto backOff = std::chrono::duration_cast<std::chrono::seconds>(Reconnect.ReConnectTime).count();
    Reconnect.TimeStamp.store(nowSeconds() + backOff);
    return ConnectionLost();
}

tcp::Clock::time_point ConnectionT::reconnectInBackground(tcp::Deadline d) {
    std::unique_lock lock(backgroundMu_);
    if (backgroundRuns_.load()) return backgroundBegan_;
    backgroundRuns_.store(true);
    backgroundBegan_ = tcp::Clock::now();
    // The attempt before this one has ended (it cleared the flag): joined here, at once.
    auto t = threads::StartThread([this, d] {
        static_cast<void>(redial(d, nullptr));
        {
            std::lock_guard l(backgroundMu_);
            backgroundRuns_.store(false);
        }
        backgroundDone_.notify_all();
    });
    if (!t) {
        // No thread to give: no reconnect now, this request fails, and a later one asks
        // again.
        backgroundRuns_.store(false);
        lock.unlock();  // the logger's lock is not taken under this one
        Warnings->Println("series server " + Address + ":" + Port + ": no reconnect now: " + t.error().Message());
        return tcp::Clock::time_point::min();
    }
    background_ = std::move(*t);
    return backgroundBegan_;
}

Error ConnectionT::awaitBackground(tcp::Deadline until) {
    {
        std::unique_lock lock(backgroundMu_);
        backgroundDone_.wait_until(lock, until, [this] { return !backgroundRuns_.load(); });
        if (backgroundRuns_.load()) return Reconnecting();
    }
    if (Reconnect.State.load() != 0) return Reconnecting();
    return stream_.IsConnect.load() ? Error() : ConnectionLost();
}

Error ConnectionT::Close() { return closeBy(deadline(), nullptr); }

Error ConnectionT::Close(const ui::RequestContext& ctx) { return closeBy(deadlineFrom(ctx.Begun()), &ctx); }

Error ConnectionT::closeBy(tcp::Deadline d, const ui::RequestContext* ctx) {
    // A command stuck on a silent server would hold the locks until its deadline; the
    // stream is shut down first, which ends such a wait at once.
    if (lockBy(mu_, d, ctx)) {
        stream_.Abort();
        return {};
    }
    std::lock_guard conn(mu_, std::adopt_lock);
    if (lockBy(cmd_, d, ctx)) {
        stream_.Abort();
        return {};
    }
    std::lock_guard cmd(cmd_, std::adopt_lock);
    return stream_.Close();
}

std::expected<std::vector<uint8_t>, Error> ConnectionT::exchange(flow_buf::FlowBufT& req, AnswerTest test,
                                                                 bool withBody, tcp::Deadline d,
                                                                 const ui::RequestContext* ctx) {
    if (Error e = lockBy(cmd_, d, ctx)) {
        req.Free();
        return std::unexpected(e.Is(GivenUp()) ? e : Busy());
    }
    std::lock_guard lock(cmd_, std::adopt_lock);
    stream_.SetCap(d, ctx);
    auto r = stream_.Exchange(req, test, withBody);
    stream_.SetCap(tcp::NoDeadline);
    if (!r && r.error().Is(tcp::Timeout())) timedOut();
    return r;
}

std::expected<std::vector<uint8_t>, Error> ConnectionT::Command(flow_buf::FlowBufT& req, AnswerTest test,
                                                                bool withBody) {
    const tcp::Deadline d = deadline();
    if (Error e = check(d)) {
        req.Free();
        return std::unexpected(e);
    }
    return exchange(req, test, withBody, d);
}

Error ConnectionT::OpenBase(int64_t id, const std::string& name) { return openBase(id, name, true, deadline()); }

Error ConnectionT::openBase(int64_t id, const std::string& name, bool checked, tcp::Deadline d,
                             const ui::RequestContext* ctx) {
    // Remembered before anything can fail, so that the next reconnect tries it again.
    {
        std::lock_guard lock(basesMu_);
        triedBases_[id] = name;
    }
    // Only the re-open of a reconnect skips the check: it runs with State 1, which makes
    // every other opening fail with "reconnecting" like any other command.
    if (checked) {
        if (Error e = check(d, true, ctx)) return e;
    }
    flow_buf::FlowBufT req = flow_buf::NewFlow(BaseOpen, 8 + 4 + static_cast<int64_t>(name.size()));
    req.AddInt(id);
    req.AddString(name);
    auto r = exchange(req, AnswerTest::NonZero, false, d, ctx);
    if (!r) return r.error();
    std::lock_guard lock(basesMu_);
    triedBases_.erase(id);
    openBases_[id] = name;
    return {};
}

}  // namespace velmora::korvid_connector
