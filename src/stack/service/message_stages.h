#pragma once
// The stages between a chain and the secured message exchange of a channel: read the next
// whole message, write the message in hand, and send a request to hand on its reply. With
// a Ticker they make a connection's request loop: read one request, dispatch it, write the
// reply, until an error.
//
// All three read and write through the connection's buffer (the one the accept path made
// for the connection), so they allocate nothing per message; the receiving stage lets
// the buffer go while the connection idles (IdleRelease).
#include <chrono>
#include <memory>

#include "stack/service/single_service_provider.h"

namespace velmora::service {

// How long a connection waits for its next message before it gives back the buffers it
// reads and writes with (the connection buffer, the read-ahead block, the room kept for
// gathered replies); the next message takes them again. A fixed default.
inline constexpr std::chrono::milliseconds IdleRelease{1000};

// Reads the next message that no waiting sender awaits (requests without a decoder are
// answered with a ServiceFault and skipped by the read) and runs the next stage with it
// in place of the message argument. A read error ends the stage with that error. Either
// error, its own or that of the stages after it, ends the connection, and in the server
// role the peer is told by one ERR message with the error's status first.
class ReceiveMessage final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Writes the message in hand on the channel, split into chunks by the negotiated limits
// and secured under the channel's current mode; with no message (a service without a
// reply) writes nothing. Then runs the next stage with the same arguments.
class WriteMessage final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

// Writes the request in hand and waits for the message with its RequestId, which the
// channel's concurrent reader hands over, or for the end of the run; then runs the next
// stage with the reply in place of the message argument.
class Send final : public SingleServiceProvider {
public:
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
