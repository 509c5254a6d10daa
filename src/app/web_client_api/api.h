#pragma once
// What the web client API answers, apart from the HTTP transport: the routes, the info
// reply, the login handshake and the browser client's files. Requests and answers are
// plain records here, so this file knows nothing of the HTTP library.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <chrono>
#include <functional>

#include "app/users/users.h"
#include "app/web_client_api/login_keys.h"
#include "app/web_client_api/sessions.h"
#include "platform/error.h"
#include "platform/login_throttle.h"

namespace velmora::web_client_api {

// The port of an options record whose port is 0.
inline constexpr uint16_t DefaultPort = 7775;

struct ListenAddressT {
    std::string Host;  // empty: every interface
    uint16_t Port = DefaultPort;
};

// Where the server listens for the options' address and port: "*" is every interface, an
// empty address is 127.0.0.1, any other text is used as it is (an IPv6 address without
// brackets); port 0 is DefaultPort.
ListenAddressT ListenAddress(std::string_view address, int port);

// The three headers of every answer, to every method.
const std::vector<std::pair<std::string, std::string>>& CorsHeaders();

enum class Route { WebSocket, Info, Login, File };

// The route of a decoded first path element.
Route RouteOf(std::string_view first);

// The first element of the request target's path (after the leading "/", up to the next
// "/", "?" or "#"), percent-decoded; nothing when its escapes do not decode.
std::optional<std::string> FirstElement(std::string_view target);

// The query parameters of a request target: the first value of each name, with "+" as a
// blank and percent escapes decoded. A pair that does not decode is left out.
std::map<std::string, std::string, std::less<>> ParseQuery(std::string_view target);

// The host part of a remote address text: "10.0.0.5:5000" gives "10.0.0.5", "[::1]:5000"
// gives "[::1]".
std::string RemoteHost(std::string_view remoteAddr);

// The remote address text of a peer: IPv4 clients that reach an IPv6 socket
// ("[::ffff:10.0.0.5]:5000") are written as IPv4 ("10.0.0.5:5000"); others unchanged.
std::string PeerAddress(std::string_view remoteAddr);

// Whether `name` may name a file directly inside the client folder: not empty, not "." or
// "..", holding no "/", "\" or NUL.
bool PlainFileName(std::string_view name);

// The media type of a client file, by its extension.
std::string MediaType(std::string_view name);

struct RequestT {
    std::string Method;
    std::string Target;      // as sent: path and query, still escaped
    std::string RemoteAddr;  // "host:port" as PeerAddress writes it
};

struct ResponseT {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
};

// How a refused login's reply is held back; the connection's thread sleeps by default.
using SleepFor = std::function<void(std::chrono::milliseconds)>;

class ApiT {
public:
    // `clientFolder` ends in "/". The users and the sessions outlive the API. Failed logins
    // are slowed by a throttle of `throttle`'s settings, per login and per remote host.
    ApiT(const users::LoginsT& users, SessionTableT& sessions, std::string clientFolder,
         login_throttle::Settings throttle = {}, SleepFor sleep = {});

    // The answer to any request that is not a WebSocket upgrade, without the CORS
    // headers (the transport adds those to every answer): a method other than GET gets 200
    // and an empty body.
    ResponseT Handle(const RequestT& r) const;

    // Answers of the routes.
    ResponseT GetInfo() const;
    // The login handshake. The salt step answers the login's salt (a stable one for an
    // unknown login too) and a new single-use key (login_keys.h); the password step is
    // checked against the live keys of its login and spends one. A refused step is logged
    // at WARNING with the login and the address (never the hash), counted by the throttle
    // and its reply held back as long as the throttle says; while the login or the host
    // is cooling, steps are refused without being checked.
    ResponseT PassLogin(std::string_view target, std::string_view remoteAddr) const;
    ResponseT ClientFile(const std::optional<std::string>& first) const;

    // Checks a token, or else a login with its hashed password and key, and enters a new
    // login session; returns its identifier. The users' lock is released before the
    // session table's is taken.
    [[nodiscard]] std::expected<std::string, Error> ValidateLogin(std::string_view login, std::string_view pass,
                                                                  std::string_view token, std::string_view key) const;

    SessionTableT& Sessions() const { return sessions_; }
    LoginKeysT& Keys() const { return keys_; }

private:
    ResponseT refused(const Error& e, std::string_view login, std::string_view remoteAddr, std::string_view why) const;

    const users::LoginsT& users_;
    SessionTableT& sessions_;
    std::string clientFolder_;
    // Both are safe to share between the connections' threads.
    mutable LoginKeysT keys_;
    mutable login_throttle::Throttle throttle_;
    SleepFor sleep_;
};

}  // namespace velmora::web_client_api
