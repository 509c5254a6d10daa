#pragma once
// The HTTP server of the web client API: a thread per connection, every answer with the
// CORS headers, routing by the first path element (see api.h).
//
// A connection may carry several requests one after the other. Each request header must
// arrive within HeaderTimeout of the moment the server starts waiting for it, whatever the
// client sends meanwhile, so a silent or a trickling client holds its thread for that long
// at most; headers and bodies above their limits end the connection after a 431 or 413.
// Request targets are never logged: their queries carry "pass" and "token".
//
// The WebSocket route "ws" goes to the handler given with SetWebSocketHandler, in the
// connection's thread, with the request header already read (upgrade.h); without one it
// answers 404.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "app/users/users.h"
#include "app/web_client_api/api.h"
#include "app/web_client_api/sessions.h"
#include "platform/error.h"
#include "platform/tcp.h"

namespace velmora::web_client_api {

// The connection and its request as the WebSocket handler gets them (upgrade.h).
struct UpgradeT;
// Runs in the connection's thread and may use the connection until it returns; the server
// closes the connection afterwards. The server's Close shuts the connection down, which
// makes the handler's reads and writes fail, and waits for the handler to return.
using WebSocketHandler = std::function<void(UpgradeT&)>;

struct ServerOptionsT {
    // Where to listen: the host as ListenAddress gives it (empty: every interface, IPv6
    // and IPv4); port 0 lets the OS choose (read it back with Port()).
    ListenAddressT Listen;
    // The browser client's files, ending in "/".
    std::string ClientFolder;
    std::chrono::milliseconds HeaderTimeout{10000};
    std::chrono::milliseconds BodyTimeout{30000};
    std::chrono::milliseconds WriteTimeout{30000};
    size_t HeaderLimit = 8 * 1024;
    size_t BodyLimit = 1024 * 1024;
    // How failed logins are slowed (api.h).
    login_throttle::Settings Throttle;
};

class HttpServer {
public:
    // `users` outlives the server; `clock` is the login sessions' Unix clock.
    HttpServer(ServerOptionsT opts, const users::LoginsT& users, UnixClock clock = {});
    // Close.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Set before Serve.
    void SetWebSocketHandler(WebSocketHandler h) { ws_ = std::move(h); }

    // Starts listening.
    [[nodiscard]] Error Listen();
    // Accepts connections, each served by a thread of its own, until Close (success) or
    // the listener fails (the error).
    [[nodiscard]] Error Serve();
    // Stops listening, shuts every connection down and joins their threads. Any thread
    // may call it, more than once.
    void Close();

    // The port listened on, once Listen has succeeded.
    uint16_t Port() const { return listener_.Port(); }
    SessionTableT& Sessions() { return sessions_; }
    const ApiT& Api() const { return api_; }
    const ServerOptionsT& Options() const { return opts_; }

private:
    struct Connection;
    void serveConnection(Connection& c);
    // Joins the threads of connections that have ended.
    void reap();

    ServerOptionsT opts_;
    SessionTableT sessions_;
    ApiT api_;
    WebSocketHandler ws_;
    tcp::Listener listener_;

    // Guards conns_, closed_ and the setting and closing of listener_ (Accept runs
    // outside it). A leaf lock: never held while a thread is joined or a request is
    // served.
    std::mutex mu_;
    std::list<std::shared_ptr<Connection>> conns_;
    bool closed_ = false;
};

struct ObjectsT;  // objects.h

// Start-up's server on the program's objects `o`, which outlive it: made and listening on
// the address and port of o.Cfg, so that a port that another program holds ends start-up
// before anything is set up. The error names the address; nothing is served until Start.
// Calling it again, or after Stop, does nothing.
[[nodiscard]] Error Open(ObjectsT& o);
// Start-up's server (the one Open made, or else made now on `o`): listens on the address
// and port of o.Cfg, serves the client folder of the installation, the users of o.Users
// and the browser client's WebSocket with the program's packet handlers on `o` and the
// events of o.Event (ws.h), and runs until Stop. A failure to listen or to accept is
// logged at ERROR and ends it; the program goes on without the web client API.
void Start(ObjectsT& o);
// Ends Start's server (also one that has not started yet: it then does not start) and
// returns once its connections have ended.
void Stop(ObjectsT& o);

}  // namespace velmora::web_client_api
