// The one file that speaks HTTP through Boost.Beast; everything it answers comes from api.h.
#include "app/web_client_api/server.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <thread>

#include "app/config.h"
#include "app/logger.h"
#include "app/web_client_api/objects.h"
#include "app/web_client_api/upgrade.h"
#include "app/web_client_api/ws.h"
#include "platform/threads.h"

namespace velmora::web_client_api {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// The codes chosen here steer serveConnection: Beast's header read turns eof into its own
// end_of_stream or partial_message, while a timeout or a reset passes through unchanged. An error
// of no listed kind counts as a reset.
error_code ToErrorCode(const Error& e) {
    if (e.Is(tcp::EndOfFile())) return boost::asio::error::eof;
    if (e.Is(tcp::Timeout())) return boost::beast::error::timeout;
    if (e.Is(tcp::Closed())) return boost::asio::error::operation_aborted;
    return boost::asio::error::connection_reset;
}

using Request = http::request<http::string_body>;

ResponseT Refusal(int status, std::string text) {
    ResponseT r;
    r.Status = status;
    r.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.Body = std::move(text);
    return r;
}

// Writes `r` with the CORS headers; false when the connection is to end (the client asked
// for that, or the write failed).
bool Send(ConnStream& stream, ResponseT r, unsigned version, bool keepAlive, std::chrono::milliseconds timeout) {
    http::response<http::string_body> res{static_cast<http::status>(r.Status), version};
    // set replaces a field of the same name, so a header in r.Headers wins over a CORS header, and
    // of two equal names in r.Headers the later one stays.
    for (const auto& [name, value] : CorsHeaders()) res.set(name, value);
    for (auto& [name, value] : r.Headers) res.set(name, value);
    res.body() = std::move(r.Body);
    res.keep_alive(keepAlive);
    // Derives the payload length fields from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    // One deadline covers the whole response, however many writes Beast splits it into.
    stream.SetWriteDeadline(tcp::After(timeout));
    error_code ec;
    http::write(stream, res, ec);
    return !ec && keepAlive;
}

}  // namespace

std::size_t ConnStream::ReadSome(std::span<unsigned char> buf, error_code& ec) {
    auto n = c_.Read(buf, read_);
    if (!n) {
        ec = ToErrorCode(n.error());
        return 0;
    }
    ec = {};
    return *n;
}

std::size_t ConnStream::WriteSome(std::span<const unsigned char> buf, error_code& ec) {
    auto n = c_.Write(buf, write_);
    if (!n) {
        ec = ToErrorCode(n.error());
        return 0;
    }
    ec = {};
    return *n;
}

// Thread is declared last and so destroyed first: the jthread's destructor joins before the socket
// and address its function uses go away. Done is that function's last store, so a join after it
// does not wait on a client.
struct HttpServer::Connection {
    tcp::Conn Conn;
    std::string RemoteAddr;
    std::atomic<bool> Done{false};
    std::jthread Thread;
};

// Members initialize in declaration order: opts_ takes over `opts` first, so ClientFolder and
// Throttle are read from opts_, and sessions_ exists before api_ receives it.
HttpServer::HttpServer(ServerOptionsT opts, const users::LoginsT& users, UnixClock clock)
    : opts_(std::move(opts)), sessions_(std::move(clock)), api_(users, sessions_, opts_.ClientFolder, opts_.Throttle) {}

HttpServer::~HttpServer() { Close(); }

Error HttpServer::Listen() {
    const ListenAddressT& at = opts_.Listen;
    // Starts out as an error, so a named host skips the wildcard attempt and reaches the second
    // Listen; a failed "::" gets there too, with the empty host.
    std::expected<tcp::Listener, Error> l = std::unexpected(Error());
    if (at.Host.empty()) {
        // Every interface: the IPv6 wildcard takes IPv4 clients too where the system
        // allows it; without IPv6 the IPv4 wildcard does.
        l = tcp::Listener::Listen("::", at.Port);
    }
    if (!l) l = tcp::Listener::Listen(at.Host, at.Port);
    if (!l) return l.error();
    std::lock_guard lock(mu_);
    // A Close that came first leaves nothing listening.
    if (closed_) {
        Error ignored = l->Close();
        (void)ignored;
        return {};
    }
    listener_ = std::move(*l);
    return {};
}

Error HttpServer::Serve() {
    {
        std::lock_guard lock(mu_);
        if (closed_ || !listener_.Valid()) return {};
    }
    for (;;) {
        auto conn = listener_.Accept();
        // Threads are joined only here and in Close, so one that ends while no client arrives
        // stays in conns_ until the next Accept returns.
        reap();
        if (!conn) {
            std::lock_guard lock(mu_);
            if (closed_ || conn.error().Is(tcp::Closed())) return {};
            return conn.error();
        }
        auto c = std::make_shared<Connection>();
        c->RemoteAddr = PeerAddress(conn->RemoteAddr());
        c->Conn = std::move(*conn);
        Error refused;
        {
            // Held from the closed_ check through push_back: a concurrent Close is either seen
            // here or finds the connection listed with its thread. With the lock released in
            // between, Close could swap the list first and miss the new connection.
            std::lock_guard lock(mu_);
            if (closed_) {
                Error ignored = c->Conn.Close();
                (void)ignored;
                return {};
            }
            // The thread gets a bare pointer, and the list entry keeps the Connection alive until
            // the join. With an owning pointer in the lambda, the thread could drop the last
            // reference and try to join itself.
            Connection* raw = c.get();
            auto t = threads::StartThread([this, raw] {
                serveConnection(*raw);
                Error ignored = raw->Conn.Close();
                (void)ignored;
                raw->Done = true;
            });
            if (t) {
                c->Thread = std::move(*t);
                conns_.push_back(c);
                continue;
            }
            refused = t.error();
        }
        // No thread to serve it: the client sees its connection closed, and the server
        // goes on accepting.
        logger::ErrorLogger.Println(c->RemoteAddr + " connection refused:", refused);
        Error ignored = c->Conn.Close();
        (void)ignored;
    }
}

void HttpServer::reap() {
    std::list<std::shared_ptr<Connection>> ended;
    {
        std::lock_guard lock(mu_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            // Taken before the splice, which moves the node of `it` into `ended`; advancing `it`
            // afterwards would walk that list instead.
            auto next = std::next(it);
            if ((*it)->Done) ended.splice(ended.end(), conns_, it);
            it = next;
        }
    }
    for (auto& c : ended) c->Thread.join();
}

void HttpServer::Close() {
    std::list<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        // The swap hands these joins to this call alone: reap and a second Close no longer find
        // the connections. Shutdown then makes their blocked reads and writes fail, so that the
        // joins below can finish.
        all.swap(conns_);
        for (auto& c : all) {
            Error ignored = c->Conn.Shutdown();
            (void)ignored;
        }
        // Wakes a blocked Accept; a second Close only reports that it is closed.
        if (listener_.Valid()) {
            Error ignored = listener_.Close();
            (void)ignored;
        }
    }
    for (auto& c : all)
        if (c->Thread.joinable()) c->Thread.join();
}

void HttpServer::serveConnection(Connection& c) {
    ConnStream stream(c.Conn);
    // Kept across requests: a read may fetch bytes past the current message, and those begin the
    // next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(opts_.HeaderLimit));
        parser.body_limit(opts_.BodyLimit);
        stream.SetReadDeadline(tcp::After(opts_.HeaderTimeout));
        error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec == http::error::header_limit) {
            // The header was not read to its end, so the answer uses version 11, Beast's number
            // for HTTP/1.1.
            Send(stream, Refusal(431, "431 Request Header Fields Too Large"), 11, false, opts_.WriteTimeout);
            return;
        }
        // A declared length above the limit is refused before any of the body is read.
        if (ec == http::error::body_limit) {
            Send(stream, Refusal(413, "413 Request Entity Too Large"), 11, false, opts_.WriteTimeout);
            return;
        }
        // bad_target only serves to name Beast's HTTP error category, which parse errors carry and
        // the timeout and reset of ToErrorCode do not. end_of_stream and partial_message carry it
        // too but mean that the client left, hence their exclusion.
        if (ec) {
            // A client that went away or stayed silent gets nothing; one that sent what
            // is no HTTP request is told so.
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
                Send(stream, Refusal(400, "400 Bad Request"), 11, false, opts_.WriteTimeout);
            return;
        }
        Request& req = parser.get();
        // With another method, or without a handler, a request for this route goes on to
        // api_.Handle.
        if (req.method() == http::verb::get && ws_) {
            auto first = FirstElement(req.target());
            if (first && RouteOf(*first) == Route::WebSocket) {
                UpgradeT up{stream, buffer, req, c.RemoteAddr, sessions_};
                ws_(up);
                return;
            }
        }
        if (!parser.is_done()) {
            stream.SetReadDeadline(tcp::After(opts_.BodyTimeout));
            http::read(stream, buffer, parser, ec);
            // A chunked body declares no length, so its excess shows only while it is being read.
            if (ec == http::error::body_limit) {
                Send(stream, Refusal(413, "413 Request Entity Too Large"), req.version(), false, opts_.WriteTimeout);
                return;
            }
            if (ec) return;
        }
        // The body is not handed on; reading it has moved the buffer to the start of the next
        // request.
        RequestT r{std::string(req.method_string()), std::string(req.target()), c.RemoteAddr};
        if (!Send(stream, api_.Handle(r), req.version(), req.keep_alive(), opts_.WriteTimeout)) return;
    }
}

// Works in two locked steps with the listening between them, outside o.Web.Mu. Stop may therefore
// run in the gap, which is why Stopped is checked again before the server is published in Running.
Error Open(ObjectsT& o) {
    std::shared_ptr<HttpServer> s;
    {
        std::lock_guard lock(o.Web.Mu);
        if (o.Web.Stopped || o.Web.Running) return {};
        ServerOptionsT opts;
        opts.Listen = ListenAddress(o.Cfg.WebClientApi.Address, o.Cfg.WebClientApi.Port);
        opts.ClientFolder = o.Cfg.InstallFolder + "client/";
        s = std::make_shared<HttpServer>(std::move(opts), o.Users);
        WebSocketOptionsT ws;
        ws.Handlers = DefaultPacketHandlers(o);
        ws.Events = &o.Event;
        ws.Connections = &o.WebApiConnections;
        // Captures `ws` by value because the handler outlives this block; the pointers inside it
        // refer to members of `o`, which must outlive the server.
        s->SetWebSocketHandler([ws](UpgradeT& up) { wsClient(up, ws); });
    }
    if (Error e = s->Listen()) return Error::Wrap("web client API, port " + std::to_string(s->Options().Listen.Port) + ": ", e);
    std::lock_guard lock(o.Web.Mu);
    if (o.Web.Stopped) {
        s->Close();
        return {};
    }
    o.Web.Running = s;
    return {};
}

void Start(ObjectsT& o) {
    if (Error e = Open(o)) {
        logger::ErrorLogger.Println(e);
        return;
    }
    std::shared_ptr<HttpServer> s;
    {
        std::lock_guard lock(o.Web.Mu);
        s = o.Web.Running;
    }
    // Open also succeeds without making a server once Stop has run, and Stop may have taken
    // Running since.
    if (!s) return;
    Error e = s->Serve();
    if (e) logger::ErrorLogger.Println(e);
    // Needed after a failed Accept too: Serve returns then with connection threads still running,
    // and this joins them.
    s->Close();
    // No server may be left for the static destructors: its sockets' errors are statics too.
    std::lock_guard lock(o.Web.Mu);
    if (o.Web.Running == s) o.Web.Running.reset();
}

void Stop(ObjectsT& o) {
    std::shared_ptr<HttpServer> s;
    {
        std::lock_guard lock(o.Web.Mu);
        o.Web.Stopped = true;
        // Moved out so that Close, which waits for connection threads, runs without o.Web.Mu.
        // Start holds its own reference, so the server survives until both are finished with it.
        s = std::move(o.Web.Running);
    }
    if (s) s->Close();
}

}  // namespace velmora::web_client_api
