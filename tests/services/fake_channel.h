#pragma once
// A real secure channel over a transport that records what is written to it, and a clock
// that tests move by hand.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "address_space/ui/clock.h"
#include "messages/tns/headers.h"
#include "platform/line_logger.h"
#include "stack/stage_fakes.h"
#include "stack/uasc/secure_conn.h"
#include "stack/ui/uacp_conn.h"

namespace velmora::testing {

// Every chunk written is kept; reads fail at once (nothing arrives).
class RecordingConn final : public ui::UACPConn {
public:
    ui::Acknowledge Acknowledge() const override { return limits_; }
    void SetAcknowledge(const ui::Acknowledge& limits) override { limits_ = limits; }
    std::string Path() const override { return "/"; }
    std::expected<size_t, velmora::Error> Read(std::span<uint8_t>) override {
        return std::unexpected(velmora::Error::Text("recording connection: nothing to read"));
    }
    std::expected<size_t, velmora::Error> Write(std::span<const uint8_t> chunk) override;
    std::string LocalAddr() const override { return "127.0.0.1:4840"; }
    std::string RemoteAddr() const override { return "127.0.0.1:50000"; }
    velmora::Error SetDeadline(tcp::Deadline) override { return {}; }
    velmora::Error SetReadDeadline(tcp::Deadline) override { return {}; }
    velmora::Error SetWriteDeadline(tcp::Deadline) override { return {}; }
    velmora::Error Close() override { return {}; }
    std::string String() const override { return "recording connection"; }

    // Makes every later write fail with this error (or succeed again with an empty one).
    void FailWrites(velmora::Error e);
    std::vector<opc::Bytes> Chunks() const;
    // While held, a write waits, as one to a client that stopped reading does; letting go
    // lets the waiting writes finish.
    void HoldWrites(bool hold);
    // Waits (a few seconds at most) until a write is waiting; false on time-out.
    bool AwaitHeldWrite() const;

private:
    ui::Acknowledge limits_{0, 65535, 65535, 0, 0};
    mutable std::mutex mu_;  // guards the fields below
    mutable std::condition_variable cv_;
    std::vector<opc::Bytes> chunks_;
    velmora::Error fail_;
    bool hold_ = false;
    int waiting_ = 0;
};

// One written message, decoded.
struct Written {
    uint32_t SecureChannelId = 0;
    uint32_t RequestId = 0;
    std::string TypeId;
    std::shared_ptr<ui::Message> Msg;
    // Set when the body is a ServiceFault.
    std::optional<tns::ResponseHeader> Fault;
};

struct FakeChannel {
    std::shared_ptr<RecordingConn> Conn;
    std::shared_ptr<uasc::SecureConn> Channel;

    // The messages written so far, each decoded from its one chunk.
    std::vector<Written> Messages() const;
};

// A channel under security mode None whose current token carries `channelId`, opened by a
// client with `clientCertificate`.
FakeChannel NewFakeChannel(uint32_t channelId, opc::ByteString clientCertificate = std::nullopt);

// Keeps every line it is given.
using RecordingLogger = stages_testing::FakeLogger;

// A clock that stands still until Advance moves it. Its wall clock can be set apart from
// its steady time, as an operator or a time service sets a server's clock.
class FakeClock final : public ui::Clock {
public:
    FakeClock();
    TimePoint Now() const override;
    SteadyPoint Steady() const override;
    bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override;

    // Moves both readings.
    void Advance(std::chrono::nanoseconds d);
    // Sets the wall clock forward (or back, when negative) without time passing.
    void SetWall(std::chrono::nanoseconds d);
    // How often Sleep was entered so far.
    uint64_t Sleeps() const;
    // Waits (at most a few seconds) until Sleep was entered at least `n` times; false on
    // time-out. A periodic worker that entered Sleep again has finished its last round.
    bool AwaitSleeps(uint64_t n) const;

private:
    mutable std::mutex mu_;  // guards the fields below
    mutable std::condition_variable_any cv_;
    TimePoint now_;  // the steady time, in the wall clock's terms before any SetWall
    std::chrono::nanoseconds wallOffset_{0};
    uint64_t sleeps_ = 0;
};

}  // namespace velmora::testing
