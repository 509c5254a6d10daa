// The WebSocket itself, through Boost.Beast: admission, upgrade, the socket's executor and
// the reader. The packets and the session's threads are in ws_session.cpp.
#include "app/web_client_api/ws.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <list>
#include <thread>

#include "app/event.h"
#include "app/logger.h"
#include "app/web_client_api/api.h"
#include "app/web_client_api/upgrade.h"
#include "platform/threads.h"


namespace velmora::web_client_api {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

using Completion = std::move_only_function<void(error_code, std::size_t)>;

// The connection's bytes for Beast's asynchronous WebSocket stream. The connection only
// blocks, so a read waits in a helper thread (the pump) and completes on the executor; a
// write runs in the executor itself, bounded by the deadline of the message being written
// (or the write time-out for Beast's own control frames).
class AsyncConnStream {
public:
    using executor_type = net::any_io_executor;

    AsyncConnStream(ConnStream& s, executor_type ex, std::string early, std::chrono::milliseconds writeTimeout)
        : s_(s), ex_(std::move(ex)), early_(std::move(early)), writeTimeout_(writeTimeout) {
        s_.SetReadDeadline(tcp::NoDeadline);
    }
    ~AsyncConnStream() { StopPump(); }
    AsyncConnStream(AsyncConnStream&&) = delete;

    executor_type get_executor() noexcept { return ex_; }
    tcp::Conn& Conn() { return s_.Conn(); }

    // Starts the pump; the error when the system has no thread for it.
    Error StartPump() {
        auto t = threads::StartThread([this] { pumpLoop(); });
        if (!t) return t.error();
        pump_ = std::move(*t);
        return {};
    }

    // The deadline of the message now written; cleared after it.
    void SetMessageDeadline(std::optional<tcp::Deadline> d) { message_ = d; }

    // Ends the pump; reads asked for later fail at once. The connection must have been
    // shut down first, so that a blocked read returns.
    void StopPump() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (pump_.joinable()) pump_.join();
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return net::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                net::mutable_buffer first;
                for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
                    first = *it;
                    if (first.size() != 0) break;
                }
                startRead(first, completeOnExecutor(std::move(handler)));
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return net::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                error_code ec;
                std::size_t n = 0;
                for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
                    net::const_buffer c = *it;
                    if (c.size() == 0) continue;
                    s_.SetWriteDeadline(message_ ? *message_ : tcp::After(writeTimeout_));
                    n = s_.WriteSome({static_cast<const unsigned char*>(c.data()), c.size()}, ec);
                    break;
                }
                completeOnExecutor(std::move(handler))(ec, n);
            },
            token, buffers);
    }

private:
    template <class Handler>
    Completion completeOnExecutor(Handler handler) {
        return [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
            auto hex = net::get_associated_executor(h, ex_);
            net::post(hex, [h = std::move(h), ec, n]() mutable { h(ec, n); });
        };
    }

    void startRead(net::mutable_buffer b, Completion done) {
        {
            std::lock_guard lock(mu_);
            if (!stop_) {
                pending_.emplace(Read{b, std::move(done)});
                cv_.notify_all();
                return;
            }
        }
        done(net::error::operation_aborted, 0);
    }

    void pumpLoop() {
        for (;;) {
            Read r;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return stop_ || pending_; });
                if (!pending_) return;
                r = std::move(*pending_);
                pending_.reset();
            }
            error_code ec;
            std::size_t n = 0;
            if (!early_.empty()) {
                n = std::min(early_.size(), r.Buf.size());
                std::memcpy(r.Buf.data(), early_.data(), n);
                early_.erase(0, n);
            } else if (r.Buf.size() != 0) {
                n = s_.ReadSome({static_cast<unsigned char*>(r.Buf.data()), r.Buf.size()}, ec);
            }
            r.Done(ec, n);
        }
    }

    struct Read {
        net::mutable_buffer Buf;
        Completion Done;
    };

    ConnStream& s_;
    executor_type ex_;
    // Bytes the client sent behind its upgrade request, read with the request.
    std::string early_;
    std::chrono::milliseconds writeTimeout_;
    // Set and read on the executor only.
    std::optional<tcp::Deadline> message_;
    // Over pending_ and stop_; a leaf lock.
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Read> pending_;
    bool stop_ = false;
    std::jthread pump_;
};

// Beast's end of a closing handshake: the connection is shut down.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, AsyncConnStream& s, TeardownHandler&& handler) {
    Error e = s.Conn().Shutdown();
    error_code ec = e ? error_code(net::error::connection_reset) : error_code();
    auto ex = net::get_associated_executor(handler, s.get_executor());
    net::post(ex, [h = std::forward<TeardownHandler>(handler), ec]() mutable { h(ec); });
}

// What Beast does to a stream whose time-out has passed.
void beast_close_socket(AsyncConnStream& s) {
    Error ignored = s.Conn().Shutdown();
    (void)ignored;  // an already shut connection is what we want
}

using WsRequest = http::request<http::string_body>;

// One WebSocket: the stream and the executor that alone uses it.
class WsConnection final : public MessageWriterT {
public:
    WsConnection(UpgradeT& up, const WebSocketOptionsT& opts)
        : conn_(up.Stream.Conn()),
          guard_(net::make_work_guard(io_)),
          ws_(up.Stream, io_.get_executor(), boost::beast::buffers_to_string(up.Buffer.data()), opts.WriteTimeout) {
        up.Buffer.consume(up.Buffer.size());
        ws_.read_message_max(opts.MessageLimit);
    }
    // wsClient stops every connection it makes before it returns.
    ~WsConnection() override = default;

    // Starts the pump and the executor, before the handshake; the error when the system
    // has no thread for one of them (Stop ends the other).
    Error Start() {
        if (Error e = ws_.next_layer().StartPump()) return e;
        auto t = threads::StartThread([this] { io_.run(); });
        if (!t) return t.error();
        exec_ = std::move(*t);
        return {};
    }

    // The handshake, answering with `protocol` as the accepted sub-protocol. On failure
    // Beast has answered the request with an error status.
    Error Accept(const WsRequest& req, const std::string& protocol) {
        ws_.set_option(websocket::stream_base::decorator(
            [protocol](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, protocol); }));
        std::promise<error_code> done;
        net::post(io_, [&] { ws_.async_accept(req, [&](error_code ec) { done.set_value(ec); }); });
        error_code ec = done.get_future().get();
        return ec ? Error::Text(ec.message()) : Error();
    }

    // The next whole message, or the read error; `going` tells a close frame with code
    // 1001 (going away) from other errors.
    std::expected<pck, Error> ReadMessage(bool& going) {
        std::promise<std::expected<pck, Error>> done;
        net::post(io_, [&] {
            ws_.async_read(buf_, [&](error_code ec, std::size_t) {
                if (ec) {
                    const websocket::close_reason& r = ws_.reason();
                    going = ec == websocket::error::closed && r.code == websocket::close_code::going_away;
                    std::string text = ec.message();
                    if (ec == websocket::error::closed) {
                        text = "close " + std::to_string(r.code);
                        if (!r.reason.empty()) text += " " + std::string(r.reason.data(), r.reason.size());
                    }
                    done.set_value(std::unexpected(Error::Text(text)));
                    return;
                }
                pck m{ws_.got_text() ? MessageType::Text : MessageType::Binary,
                      boost::beast::buffers_to_string(buf_.data())};
                buf_.consume(buf_.size());
                done.set_value(std::move(m));
            });
        });
        return done.get_future().get();
    }

    Error WriteMessage(const pck& m, std::chrono::steady_clock::time_point deadline) override {
        auto job = std::make_shared<WriteJob>();
        job->Msg = m;
        job->Deadline = deadline;
        {
            std::lock_guard lock(postMu_);
            if (closed_) return Error::Text("the socket is closed");
            net::post(io_, [this, job] {
                queue_.push_back(job);
                if (!writing_) writeNext();
            });
        }
        std::unique_lock lock(job->Mu);
        if (!job->Cv.wait_until(lock, deadline, [&] { return job->Done; })) {
            lock.unlock();
            Close();
            return WriteTimedOut();
        }
        return job->Err;
    }

    // Refuses further writes and shuts the connection down, which ends the read and any
    // write in progress. Any thread, more than once.
    void Close() override {
        std::lock_guard lock(postMu_);
        closed_ = true;
        // After Stop the connection belongs to the HTTP server again, which may have
        // freed it: a session that outlives its socket must not reach it.
        if (stopped_) return;
        Error ignored = conn_.Shutdown();
        (void)ignored;  // an already shut connection is what we want
    }

    // Close, then ends the pump and the executor once their work is done. Called before
    // the WebSocket handler returns.
    void Stop() {
        Close();
        ws_.next_layer().StopPump();
        guard_.reset();
        if (exec_.joinable()) exec_.join();
        std::lock_guard lock(postMu_);
        stopped_ = true;
    }

private:
    static Error WriteTimedOut() {
        return Error::Text("write time-out: the client has not taken the message in time; the socket is closed");
    }

    struct WriteJob {
        pck Msg;
        std::chrono::steady_clock::time_point Deadline;
        std::mutex Mu;
        std::condition_variable Cv;
        bool Done = false;
        Error Err;
    };

    // On the executor: writes the next queued message, one at a time.
    void writeNext() {
        if (queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        ws_.text(job->Msg.mt == MessageType::Text);
        ws_.next_layer().SetMessageDeadline(job->Deadline);
        ws_.async_write(net::buffer(job->Msg.buf), [this, job](error_code ec, std::size_t) {
            ws_.next_layer().SetMessageDeadline(std::nullopt);
            // The connection's own deadline is the message's, and it may pass before the
            // waiter wakes: that is the same missed deadline. After any failed write
            // Beast refuses the stream, but the reader would go on waiting for a client
            // that may never send again, so the socket closes here.
            if (ec) Close();
            {
                std::lock_guard lock(job->Mu);
                job->Done = true;
                if (ec) job->Err = ec == boost::beast::error::timeout ? WriteTimedOut() : Error::Text(ec.message());
            }
            job->Cv.notify_all();
            writeNext();
        });
    }

    tcp::Conn& conn_;
    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> guard_;
    websocket::stream<AsyncConnStream> ws_;
    // On the executor only.
    boost::beast::flat_buffer buf_;
    std::deque<std::shared_ptr<WriteJob>> queue_;
    bool writing_ = false;
    // Over closed_, stopped_, the hand-over of writes (none is posted after Close) and
    // the connection's shutdown. Taken before the connection's own locks.
    std::mutex postMu_;
    bool closed_ = false;
    bool stopped_ = false;
    std::jthread exec_;
};

// The workers of one socket, at most `cap` at once; each thread is joined by its owner.
class WsWorkers {
public:
    explicit WsWorkers(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}
    ~WsWorkers() { JoinAll(); }

    // Waits for a free place, then runs `f` in a thread of its own; the error, with `f`
    // not run, when the system has no thread to give.
    Error Start(std::function<void()> f) {
        std::unique_lock lock(mu_);
        free_.wait(lock, [&] { return running_ < cap_; });
        reapLocked();
        auto& w = threads_.emplace_back();
        auto t = threads::StartThread([this, &w, f = std::move(f)] {
            f();
            std::lock_guard l(mu_);
            --running_;
            w.Ended = true;
            free_.notify_all();
        });
        if (!t) {
            threads_.pop_back();
            return t.error();
        }
        ++running_;
        w.Thread = std::move(*t);
        return {};
    }
    void JoinAll() {
        std::list<Worker> all;
        {
            std::lock_guard lock(mu_);
            all.swap(threads_);
        }
        for (auto& w : all) w.Thread.join();
    }

private:
    struct Worker {
        std::jthread Thread;
        bool Ended = false;
    };
    void reapLocked() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            auto next = std::next(it);
            // An ended worker has only its return left; the join is short.
            if (it->Ended) {
                it->Thread.join();
                threads_.erase(it);
            }
            it = next;
        }
    }

    const size_t cap_;
    // Over running_, threads_ and the Ended flags; a leaf lock.
    std::mutex mu_;
    std::condition_variable free_;
    size_t running_ = 0;
    std::list<Worker> threads_;
};

std::string WsLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Host and port of "host[:port]" or "[v6]:port"; the port empty when absent.
std::pair<std::string, std::string> WsSplitHostPort(std::string_view hp) {
    if (hp.starts_with('[')) {
        size_t end = hp.find(']');
        if (end == std::string_view::npos) return {std::string(hp), ""};
        std::string_view rest = hp.substr(end + 1);
        return {std::string(hp.substr(0, end + 1)), rest.starts_with(':') ? std::string(rest.substr(1)) : ""};
    }
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return {std::string(hp), ""};
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// A browser names the page's origin; only pages served from this server's own host and
// port may open the socket, so another site cannot use a logged-in browser's session.
Error WsCheckOrigin(const WsRequest& req) {
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return {};
    Error refused = Error::Text("request origin not allowed: " + std::string(origin->value()));
    std::string_view o = origin->value();
    size_t sep = o.find("://");
    if (sep == std::string_view::npos) return refused;
    std::string scheme = WsLower(o.substr(0, sep));
    std::string_view authority = o.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    std::string defaultPort = scheme == "http" || scheme == "ws" ? "80" : scheme == "https" || scheme == "wss" ? "443" : "";
    auto [oHost, oPort] = WsSplitHostPort(authority);
    auto host = req.find(http::field::host);
    if (host == req.end()) return refused;
    auto [hHost, hPort] = WsSplitHostPort(host->value());
    if (oPort.empty()) oPort = defaultPort;
    if (hPort.empty()) hPort = defaultPort;
    if (oHost.empty() || WsLower(oHost) != WsLower(hHost) || oPort != hPort) return refused;
    return {};
}

// The session identifier: the first of the sub-protocols the request lists.
std::string WsFirstProtocol(std::string_view list) {
    std::string_view first = list.substr(0, list.find(','));
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
    while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
    return std::string(first);
}

void WsRefuse(UpgradeT& up, http::status status, const char* body, std::chrono::milliseconds timeout) {
    http::response<http::string_body> res{status, up.Request.version()};
    for (const auto& [name, value] : CorsHeaders()) res.set(name, value);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = body;
    res.keep_alive(false);
    res.prepare_payload();
    up.Stream.SetWriteDeadline(tcp::After(timeout));
    error_code ec;
    http::write(up.Stream, res, ec);
}

void WsForbidden(UpgradeT& up, std::chrono::milliseconds timeout) {
    WsRefuse(up, http::status::forbidden, "403 Forbidden", timeout);
}

}  // namespace

void wsClient(UpgradeT& up, const WebSocketOptionsT& opts) {
    // Counted while the socket is served, for the command getServerInfo.
    struct Count {
        std::atomic<int64_t>* open;
        explicit Count(std::atomic<int64_t>* n) : open(n) {
            if (open) open->fetch_add(1);
        }
        ~Count() {
            if (open) open->fetch_sub(1);
        }
    } count(opts.Connections);

    up.Sessions.ClearUidConnect();
    std::string id = WsFirstProtocol(up.Request[http::field::sec_websocket_protocol]);
    std::optional<std::string> login;
    if (!id.empty()) login = up.Sessions.Admit(id);
    if (!login) {
        WsForbidden(up, opts.WriteTimeout);
        return;
    }
    if (Error e = WsCheckOrigin(up.Request)) {
        WsForbidden(up, opts.WriteTimeout);
        logger::ErrorLogger.Println(up.RemoteAddr + " error upgrade:", e);
        return;
    }
    auto conn = std::make_shared<WsConnection>(up, opts);
    auto session = std::make_shared<SessionT>(*login, up.RemoteAddr, conn, opts.WriteTimeout);
    session->selectTimeLimit = opts.SelectTimeLimit;
    // Every thread of the socket but its workers starts before the handshake, so that a
    // system with no thread to give is answered as a busy server is.
    Error started = conn->Start();
    std::jthread writer;
    if (started.Ok()) {
        auto t = threads::StartThread([session] { session->workerOut(); });
        if (t) writer = std::move(*t);
        else started = t.error();
    }
    if (!started.Ok()) {
        WsRefuse(up, http::status::service_unavailable, "503 Service Unavailable", opts.WriteTimeout);
        logger::ErrorLogger.Println(up.RemoteAddr + " error upgrade:", started);
        conn->Stop();
        return;
    }
    if (Error e = conn->Accept(up.Request, id)) {
        logger::ErrorLogger.Println(up.RemoteAddr + " error upgrade:", e);
        session->results.Close();
        writer.join();
        conn->Stop();
        return;
    }
    logger::InfoLogger.Println("login user:", *login);

    // The observer holds the session: an event that reaches it after the detach below
    // meets a closed socket, never a freed one.
    std::optional<int> key;
    if (opts.Events)
        key = opts.Events->Attach([session](int type, const pdb::Value& payload) { session->PushEvent(type, payload); });
    PacketHandlersT handlers = opts.Handlers;
    {
        WsWorkers workers(opts.Workers);
        for (;;) {
            bool going = false;
            auto m = conn->ReadMessage(going);
            if (!m) {
                // The session ends before the line is logged, so that whoever reads the
                // line finds the session closed.
                up.Sessions.Closed(id);
                if (going) logger::InfoLogger.Println(up.RemoteAddr + " disconnect: ", m.error());
                else logger::ErrorLogger.Println(up.RemoteAddr + " read:", m.error());
                break;
            }
            if (Error e = workers.Start([session, &handlers] { session->workerIn(handlers); })) {
                // No thread for its handler: the request is answered with the error, and
                // the socket goes on reading.
                logger::ErrorLogger.Println(up.RemoteAddr + " request refused:", e);
                if (auto reply = session->Refusal(*m, e)) (void)session->results.Push(std::move(*reply));
                continue;
            }
            (void)session->jobs.Push(std::move(*m));
        }
        session->End();
        session->results.Close();
        session->jobs.Close();
        if (key) opts.Events->Detach(*key);
        conn->Close();
        writer.join();
        // The workers finish their handlers; their replies are dropped.
    }
    conn->Stop();
}

}  // namespace velmora::web_client_api
