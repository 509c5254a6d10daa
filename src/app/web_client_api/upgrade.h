#pragma once
// The HTTP library's view of a connection, for the WebSocket handler. This header pulls in
// Boost.Beast: include it only from the .cpp files that speak HTTP, never from a header.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <string>

#include "app/web_client_api/sessions.h"
#include "platform/tcp.h"

namespace velmora::web_client_api {

// A connection as Beast's synchronous stream: every read and write is bounded by the
// deadline last set for its direction, and failures come back as error codes (end of
// stream as net::error::eof, a passed deadline as beast::error::timeout).
class ConnStream {
public:
    explicit ConnStream(tcp::Conn& c) : c_(c) {}

    void SetReadDeadline(tcp::Deadline d) { read_ = d; }
    void SetWriteDeadline(tcp::Deadline d) { write_ = d; }
    tcp::Conn& Conn() { return c_; }

    // Reads into the first non-empty buffer.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec);
    // Writes the first non-empty buffer whole.
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec);
    // The stream concepts also name the throwing forms; they are declared for the concept
    // checks only and never defined, so a call that would throw does not link.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers);
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers);

    // Beast's WebSocket stream asks its next layer for an executor even when it only runs
    // synchronous operations, which never use it; this one belongs to a context that never
    // runs.
    using executor_type = boost::asio::any_io_executor;
    executor_type get_executor() {
        static boost::asio::io_context idle;
        return idle.get_executor();
    }

    // The span forms the templates reduce to.
    std::size_t ReadSome(std::span<unsigned char> buf, boost::system::error_code& ec);
    std::size_t WriteSome(std::span<const unsigned char> buf, boost::system::error_code& ec);

private:
    tcp::Conn& c_;
    tcp::Deadline read_ = tcp::NoDeadline;
    tcp::Deadline write_ = tcp::NoDeadline;
};

template <class MutableBufferSequence>
std::size_t ConnStream::read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::mutable_buffer b = *it;
        if (b.size() == 0) continue;
        return ReadSome({static_cast<unsigned char*>(b.data()), b.size()}, ec);
    }
    ec = {};
    return 0;
}

template <class ConstBufferSequence>
std::size_t ConnStream::write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        if (b.size() == 0) continue;
        return WriteSome({static_cast<const unsigned char*>(b.data()), b.size()}, ec);
    }
    ec = {};
    return 0;
}

// Ends the connection once a WebSocket closing handshake is done (found by Beast through
// argument-dependent lookup).
inline void teardown(boost::beast::role_type, ConnStream& s, boost::system::error_code& ec) {
    Error e = s.Conn().Shutdown();
    ec = e ? boost::system::error_code(boost::asio::error::connection_reset) : boost::system::error_code();
}

// What the WebSocket handler receives. The request's header has been read (an upgrade
// has no body); the buffer may already hold bytes the client sent after it.
struct UpgradeT {
    ConnStream& Stream;
    boost::beast::flat_buffer& Buffer;
    boost::beast::http::request<boost::beast::http::string_body>& Request;
    // The peer as PeerAddress writes it.
    const std::string& RemoteAddr;
    // The login sessions, to admit the upgrade and to mark the session's end.
    SessionTableT& Sessions;
};

}  // namespace velmora::web_client_api
