#include "app/web_client_api/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/cust_error.h"
#include "app/logger.h"
#include "app/project.h"

namespace velmora::web_client_api {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes decoded, and "+" as a blank when `plusIsBlank`; nothing when an escape
// is not "%" and two hexadecimal digits.
std::optional<std::string> Unescape(std::string_view s, bool plusIsBlank) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string_view PathOf(std::string_view target) {
    size_t end = target.find_first_of("?#");
    return end == std::string_view::npos ? target : target.substr(0, end);
}

const char* TextType = "text/plain; charset=utf-8";

ResponseT Text(std::string body, int status = 200) {
    ResponseT r;
    r.Status = status;
    r.Headers.emplace_back("Content-Type", TextType);
    r.Body = std::move(body);
    return r;
}

// The absolute path without links of what `fd` has open; nothing when it is not known.
std::optional<std::string> OpenedPath(int fd) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// The whole file when `path` opens as a regular file that lies inside the folder `within`
// once every link is followed; nothing otherwise. A link in the client folder must not
// serve what lies beside it (the settings hold the sealing keys). Opened without blocking,
// so a FIFO put there cannot hold the connection's thread, and tested on the open
// descriptor, so a file swapped after the test is not read.
std::optional<std::string> ReadRegularFile(const std::string& path, const std::string& within) {
    char* folder = ::realpath(within.c_str(), nullptr);
    if (!folder) return std::nullopt;
    std::string inside = std::string(folder) + (std::string_view(folder) == "/" ? "" : "/");
    std::free(folder);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<std::string> opened;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(opened = OpenedPath(fd)) || !opened->starts_with(inside)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace


ListenAddressT ListenAddress(std::string_view address, int port) {
    ListenAddressT out;
    if (address == "*") out.Host = "";
    else if (address.empty()) out.Host = "127.0.0.1";
    else out.Host = std::string(address);
    out.Port = port == 0 ? DefaultPort : static_cast<uint16_t>(port);
    return out;
}

const std::vector<std::pair<std::string, std::string>>& CorsHeaders() {
    static const std::vector<std::pair<std::string, std::string>> h{
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE"},
        {"Access-Control-Allow-Headers",
         "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization"},
    };
    return h;
}

Route RouteOf(std::string_view first) {
    if (first == "ws") return Route::WebSocket;
    if (first == "info") return Route::Info;
    if (first == "login") return Route::Login;
    return Route::File;
}

std::optional<std::string> FirstElement(std::string_view target) {
    std::string_view path = PathOf(target);
    if (path.starts_with('/')) path.remove_prefix(1);
    return Unescape(path.substr(0, path.find('/')), false);
}

std::map<std::string, std::string, std::less<>> ParseQuery(std::string_view target) {
    std::map<std::string, std::string, std::less<>> out;
    size_t q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view query = target.substr(q + 1);
    if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        auto name = Unescape(pair.substr(0, eq), true);
        auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (!name || !value) continue;
        out.emplace(std::move(*name), std::move(*value));  // the first value stays
    }
    return out;
}

std::string RemoteHost(std::string_view remoteAddr) {
    size_t colon = remoteAddr.rfind(':');
    if (colon == std::string_view::npos || (remoteAddr.starts_with('[') && remoteAddr.find(']') > colon))
        return std::string(remoteAddr);
    return std::string(remoteAddr.substr(0, colon));
}

std::string PeerAddress(std::string_view remoteAddr) {
    constexpr std::string_view mapped = "[::ffff:";
    if (!remoteAddr.starts_with(mapped)) return std::string(remoteAddr);
    size_t close = remoteAddr.find(']');
    if (close == std::string_view::npos) return std::string(remoteAddr);
    std::string_view host = remoteAddr.substr(mapped.size(), close - mapped.size());
    if (host.find('.') == std::string_view::npos) return std::string(remoteAddr);
    return std::string(host) + std::string(remoteAddr.substr(close + 1));
}

bool PlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string MediaType(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".js", "text/javascript"},
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
    };
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        for (const auto& [e, t] : types)
            if (ext == e) return std::string(t);
    }
    return "application/octet-stream";
}

ApiT::ApiT(const users::LoginsT& users, SessionTableT& sessions, std::string clientFolder,
           login_throttle::Settings throttle, SleepFor sleep)
    : users_(users),
      sessions_(sessions),
      clientFolder_(std::move(clientFolder)),
      keys_([&sessions] { return sessions.Now(); }),
      throttle_(throttle),
      sleep_(sleep ? std::move(sleep) : SleepFor([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })) {}

ResponseT ApiT::Handle(const RequestT& r) const {
    if (r.Method != "GET") return ResponseT{};
    auto first = FirstElement(r.Target);
    if (first) {
        switch (RouteOf(*first)) {
            case Route::Info: return GetInfo();
            case Route::Login: return PassLogin(r.Target, r.RemoteAddr);
            // The transport hands upgrades to the WebSocket handler before they get here.
            case Route::WebSocket: return Text("404 page not found\n", 404);
            case Route::File: break;
        }
    }
    return ClientFile(first);
}

ResponseT ApiT::GetInfo() const {
    sessions_.ClearUidConnect();
    return Text("{\"product\":\"velmora\",\"protocol\":1,\"server_version\":\"" + std::string(project::Version) + "\"}");
}

namespace {

// A login as a log line may show it: control characters (a line break, say) as "?".
std::string Printable(std::string_view s) {
    std::string out(s.substr(0, 64));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// The name the throttle counts a login's failures under: the login as the users' table
// finds it (lower-cased), so that "ADMIN" and "admin" share one count, and cut short, so
// that invented names of any length cost the throttle's table little.
std::string ThrottleName(std::string_view login) {
    std::string out(login.substr(0, 128));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Why a step refused while its login or host is cooling was refused.
constexpr std::string_view Cooling = "too many failed logins, still cooling";

// What the throttle counts a token login's failures under: no user name.
constexpr std::string_view TokenUser = "\x01token";

}  // namespace

ResponseT ApiT::refused(const Error& e, std::string_view login, std::string_view remoteAddr,
                        std::string_view why) const {
    logger::WarningLogger.Printf("web login refused: user '%v' from %v: %v",
                                 login == TokenUser ? std::string("(token)") : Printable(login), remoteAddr, why);
    // A step refused while cooling was not checked: it is answered at once and not counted,
    // so that a flood of them holds no threads and does not lengthen the owner's wait.
    if (why == Cooling) return Text(e.Message());
    std::chrono::milliseconds hold =
        throttle_.Failed(login == TokenUser ? std::string(login) : ThrottleName(login), RemoteHost(remoteAddr));
    // Only this peer waits: its connection has a thread of its own.
    if (hold.count() > 0) sleep_(hold);
    return Text(e.Message());
}

ResponseT ApiT::PassLogin(std::string_view target, std::string_view remoteAddr) const {
    auto q = ParseQuery(target);
    auto login = q.find("login"), token = q.find("token"), pass = q.find("pass");
    if (login == q.end() && token == q.end()) return Text("{\"status\":\"error\"}");

    std::expected<std::string, Error> id;
    if (token != q.end()) {
        if (throttle_.Cooling(TokenUser, RemoteHost(remoteAddr)).count() > 0)
            return refused(cust_error::IncorrectUserToken(), TokenUser, remoteAddr, Cooling);
        id = ValidateLogin("", "", token->second, "");
        if (!id) return refused(id.error(), TokenUser, remoteAddr, id.error().Message());
    } else if (pass == q.end()) {
        auto key = keys_.Issue(login->second);
        if (!key) {
            logger::ErrorLogger.Println(key.error());
            return Text("{\"status\":\"error\"}");
        }
        // An unknown login gets a salt like a known one's, as stable, so the answer does
        // not tell which logins exist.
        auto salt = users_.GetLoginSalt(login->second);
        return Text("{\"status\":\"ok\",\"salt\":\"" + salt.Salt + "\",\"key\":\"" + *key + "\"}");
    } else {
        const std::string& who = login->second;
        std::string host = RemoteHost(remoteAddr);
        // While cooling the password is not even looked at, so guesses sent meanwhile,
        // however many at once, tell nothing.
        if (throttle_.Cooling(ThrottleName(who), host).count() > 0)
            return refused(cust_error::IncorrectLoginOrPassword(), who, remoteAddr, Cooling);
        std::vector<std::string> live = keys_.Live(who);
        id = std::unexpected(cust_error::IncorrectLoginOrPassword());
        std::string why = live.empty() ? "no key of a salt step within its lifetime" : "";
        for (const std::string& key : live) {
            auto user = users_.ValidateLogin(who, pass->second, key);
            if (!user) {
                id = std::unexpected(user.error());
                why = user.error().Message();
                // A disabled or broken user fails with every key alike.
                if (!user.error().Is(cust_error::IncorrectLoginOrPassword())) break;
                continue;
            }
            // Spent before the session is made: of two requests with one hash, one wins.
            if (!keys_.Spend(who, key)) {
                why = "key already spent";
                break;
            }
            id = sessions_.Add(std::move(*user));
            why.clear();
            break;
        }
        if (!id) {
            keys_.SpendOldest(who);
            return refused(id.error(), who, remoteAddr, why);
        }
        throttle_.Succeeded(ThrottleName(who));
    }
    sessions_.ClearUidConnect();
    ResponseT r = Text("{\"status\":\"ok\",\"session-uid\":\"" + *id + "\"}");
    r.Headers.emplace_back("session-uid", *id);
    return r;
}

ResponseT ApiT::ClientFile(const std::optional<std::string>& first) const {
    if (first && PlainFileName(*first)) {
        if (auto content = ReadRegularFile(clientFolder_ + *first, clientFolder_)) {
            ResponseT r;
            r.Headers.emplace_back("Content-Type", MediaType(*first));
            r.Body = std::move(*content);
            return r;
        }
    }
    if (auto index = ReadRegularFile(clientFolder_ + "index.html", clientFolder_)) {
        ResponseT r;
        r.Headers.emplace_back("Content-Type", MediaType("index.html"));
        r.Body = std::move(*index);
        return r;
    }
    return Text("404 page not found\n", 404);
}

std::expected<std::string, Error> ApiT::ValidateLogin(std::string_view login, std::string_view pass,
                                                      std::string_view token, std::string_view key) const {
    auto user = token.empty() ? users_.ValidateLogin(login, pass, key) : users_.ValidateToken(token);
    if (!user) return std::unexpected(user.error());
    return sessions_.Add(std::move(*user));
}

}  // namespace velmora::web_client_api
