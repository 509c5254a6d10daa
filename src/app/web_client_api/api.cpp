#include "app/web_client_api/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// The whole file when `path` opens as a regular file; nothing otherwise. Opened without
// blocking, so a FIFO put there cannot hold the connection's thread, and tested on the
// open descriptor, so a file swapped after the test is not read.
std::optional<std::string> ReadRegularFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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

std::string MainVersion;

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

std::string LoginKey(std::string_view remoteAddr) {
    return users::Md5Hex(remoteAddr.substr(0, remoteAddr.find(':')));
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

ApiT::ApiT(const users::LoginsT& users, SessionTableT& sessions, std::string clientFolder)
    : users_(users), sessions_(sessions), clientFolder_(std::move(clientFolder)) {}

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
    return Text("{\"product\":\"velmora\",\"protocol\":1,\"server_version\":\"" + MainVersion + "\"}");
}

ResponseT ApiT::PassLogin(std::string_view target, std::string_view remoteAddr) const {
    auto q = ParseQuery(target);
    auto login = q.find("login"), token = q.find("token"), pass = q.find("pass");
    if (login == q.end() && token == q.end()) return Text("{\"status\":\"error\"}");

    std::expected<std::string, Error> id;
    if (token != q.end()) {
        id = ValidateLogin("", "", token->second, "");
    } else {
        std::string key = LoginKey(remoteAddr);
        if (pass == q.end()) {
            auto salt = users_.GetLoginSalt(login->second);
            // An unknown login gets a fresh salt like a real one, so the answer does not
            // tell which logins exist.
            return Text("{\"status\":\"ok\",\"salt\":\"" + salt.Salt + "\",\"key\":\"" + key + "\"}");
        }
        id = ValidateLogin(login->second, pass->second, "", key);
    }
    if (!id) return Text(id.error().Message());
    sessions_.ClearUidConnect();
    ResponseT r = Text("{\"status\":\"ok\",\"session-uid\":\"" + *id + "\"}");
    r.Headers.emplace_back("session-uid", *id);
    return r;
}

ResponseT ApiT::ClientFile(const std::optional<std::string>& first) const {
    if (first && PlainFileName(*first)) {
        if (auto content = ReadRegularFile(clientFolder_ + *first)) {
            ResponseT r;
            r.Headers.emplace_back("Content-Type", MediaType(*first));
            r.Body = std::move(*content);
            return r;
        }
    }
    if (auto index = ReadRegularFile(clientFolder_ + "index.html")) {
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
