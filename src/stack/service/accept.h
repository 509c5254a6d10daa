#pragma once
// The accept path: the stages that listen on an endpoint, turn each accepted connection
// into a secure channel served by a thread of its own, and take the channel apart again
// when its request loop ends. As the assembly links them per endpoint:
//
//     endpoint thread:   ... -> AcceptSecureChannel -> EndpointAddSecureChannel -> MakeBuffer
//                             -> Async ->
//     connection thread: ErrorLogger -> SecureChannelCloser -> AcceptLog -> AcceptEvent
//                             -> SecureChannelCloseEvent -> ReceiveMessage -> ... handshake
//
// An error of the connection's chain unwinds outwards through that list: the close hook
// runs, the closer removes the channel from the endpoint's table and closes it, the
// connection thread's ErrorLogger writes the joined error, the thread ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "address_space/ui/event_manager.h"
#include "platform/burst_log.h"
#include "platform/line_logger.h"
#include "platform/tcp.h"
#include "stack/service/flow.h"
#include "stack/service/hooks.h"
#include "stack/service/single_service_provider.h"

namespace velmora::service {

// How long a new connection may take to send its Hello before it is closed: a peer that
// connects and stays silent would otherwise hold a thread and a connection buffer for
// ever. A fixed default, not a setting.
inline constexpr Duration DefaultHelloTimeout = std::chrono::seconds(10);
// How many connections an endpoint serves at once, so that unauthenticated peers cannot
// exhaust threads and memory. A fixed default.
inline constexpr size_t DefaultMaxConnections = 256;
// The first and the longest pause after a failed accept (out of descriptors, buffers or
// memory); the pause doubles from one to the other while accepts keep failing.
// The host part of a "host:port" remote address ("[::1]:4840" gives "::1"): the key that
// connection slots and the login throttle count an address under.
std::string RemoteHost(std::string_view address);

inline constexpr Duration FirstAcceptRetryPause = std::chrono::milliseconds(10);
inline constexpr Duration MaxAcceptRetryPause = std::chrono::milliseconds(100);
inline constexpr uint32_t DefaultMaxSecurityTokenLifetime = 3600000;

// Builds the transport connection and the secure channel over a network connection
// (limits and path of the endpoint argument, security None) and runs the next stage with
// that channel. The channel's first read must arrive within HelloTimeout (<= 0: no
// limit); the handshake lifts that deadline once the Hello or Acknowledge is in.
// The connection is the accepting or dialling stage's own per-run state, so it is handed
// over as an argument of RunConn: the stage's fields are configuration, shared by every
// run.
class SecureChannel : public SingleServiceProvider {
public:
    uint32_t MaxSecurityTokenLifetime = DefaultMaxSecurityTokenLifetime;
    Duration HelloTimeout = DefaultHelloTimeout;

    void SetMaxSecurityTokenLifetime(uint32_t ms) { MaxSecurityTokenLifetime = ms; }

    // A run of its own has no connection to wrap: "secure channel: conn is nil".
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;

protected:
    // The channel over `conn`, which the run takes over, then the next stage with it.
    ui::RunResult RunConn(tcp::Conn conn, ui::Context& ctx, const ui::Buffer& buf,
                          const std::shared_ptr<ui::Message>& m, const std::shared_ptr<ui::Endpoint>& ep,
                          const std::shared_ptr<ui::Application>& app);
};

// The accept loop of the endpoint argument: listens, then accepts and runs the embedded
// SecureChannel step per connection until the listener is closed (the endpoint's Close)
// or the context has ended, looked at between two accepts. Any other accept failure
// (EMFILE, ENFILE, ENOBUFS, ENOMEM, ...) is logged and retried after a short pause that
// grows while the failures last: running out of descriptors for a moment must not end the
// endpoint for good. Closes the listener at the end and gives the loop's error joined
// with the close error.
//
// Connection slots: a new connection from an address that already holds
// MaxConnectionsPerAddress connections, or one that finds all MaxConnections in use, takes
// the place of the oldest connection (of that address, or of all) that has not opened a
// secure channel yet; when every one of them has, the new connection gets an ERR
// (BadMaxConnectionsReached for its address's share, BadTcpServerTooBusy for the server's
// cap) and is closed, and Refusals logs the limit and the address, once a second. So idle
// or Hello-only connections cannot lock out a client that goes on to open its channel,
// and one address cannot take every slot.
class AcceptSecureChannel final : public SecureChannel {
public:
    // 0: no limit.
    size_t MaxConnections = DefaultMaxConnections;
    // 0: a quarter of MaxConnections (at least one).
    size_t MaxConnectionsPerAddress = 0;
    // Where failed accepts are reported; may be null.
    std::shared_ptr<const line_logger::Logger> Logger;
    // Where connections refused for the limits are reported; may be null.
    std::shared_ptr<burst_log::BurstLog> Refusals;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Files the channel in the endpoint's table, then runs the next stage.
class EndpointAddSecureChannel final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Runs the next stage with a new zero-filled buffer of the endpoint's ReceiveBufferSize:
// the one buffer of the connection, for every read and every outgoing chunk.
class MakeBuffer final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Runs the next stage; afterwards removes the channel from the endpoint's table and
// closes it, and gives the next stage's error joined with the close error. Drops what
// the channel's unfinished messages held.
class SecureChannelCloser final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Logs "accept <local endpoint URL>" (the URL blue on a console), then runs the next stage.
class AcceptLog final : public SingleServiceProvider {
public:
    std::shared_ptr<const line_logger::Logger> Logger;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;

private:
    std::mutex loggerLocker_;  // held only around the one line
};

// Calls the accept hook, when set, with the endpoint and the channel; its error ends the
// connection before any message is read. Then runs the next stage.
class AcceptEvent final : public SingleServiceProvider, public AcceptEventSetter {
public:
    void SetAcceptEvent(ui::AcceptEvent hook) override { acceptEvent_ = std::move(hook); }

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;

private:
    ui::AcceptEvent acceptEvent_;  // set during assembly only
};

// Runs the next stage, then calls the close hook, when set, with the endpoint and the
// channel; gives the next stage's result.
class SecureChannelCloseEvent final : public SingleServiceProvider, public SecureChannelCloseEventSetter {
public:
    void SetSecureChannelCloseEvent(ui::SecureChannelCloseEvent hook) override {
        secureChannelCloseEvent_ = std::move(hook);
    }

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;

private:
    ui::SecureChannelCloseEvent secureChannelCloseEvent_;  // set during assembly only
};

}  // namespace velmora::service
