/*
 * Gives tests a real secure channel whose writes end up in memory, and a clock that moves only on
 * request. RecordingConn stores each chunk under its mutex, and FakeChannel decodes the stored
 * chunks again when asked for messages. A test can hold writes or make them fail to play a stalled
 * or broken client. FakeClock blocks sleepers on a condition variable until Advance reaches their
 * deadline; a test should call AwaitSleeps first, so that the worker is already asleep.
 */
#include "services/fake_channel.h"

#include <gtest/gtest.h>

#include "stack/ui/secure_message.h"

namespace velmora::testing {

std::expected<size_t, velmora::Error> RecordingConn::Write(std::span<const uint8_t> chunk) {
    std::unique_lock lock(mu_);
    if (hold_) {
        ++waiting_;
        cv_.notify_all();
        // The wait releases the mutex, so AwaitHeldWrite can see the raised count and HoldWrites
        // can let go. The failure check comes after it, so an error set during the hold still hits
        // this write.
        cv_.wait(lock, [&] { return !hold_; });
        --waiting_;
    }
    if (fail_) return std::unexpected(fail_);
    chunks_.emplace_back(chunk.begin(), chunk.end());
    return chunk.size();
}

void RecordingConn::HoldWrites(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
}

bool RecordingConn::AwaitHeldWrite() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ > 0; });
}

void RecordingConn::FailWrites(velmora::Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
}

std::vector<opc::Bytes> RecordingConn::Chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
}

std::vector<Written> FakeChannel::Messages() const {
    std::vector<Written> out;
    for (opc::Bytes chunk : Conn->Chunks()) {
        const size_t n = chunk.size();
        auto m = ui::MessagesChainUnmarshalDefaultBinary(chunk, ui::ReadChunk{n, n}, nullptr, nullptr);
        if (!m) {
            ADD_FAILURE() << "written chunk does not decode: " << m.error().Message();
            continue;
        }
        Written w{(*m)->SecureChannelId(), (*m)->RequestId(), (*m)->TypeId(), *m, std::nullopt};
        if (const auto* f = dynamic_cast<const tns::ServiceFault*>((*m)->Body())) w.Fault = f->ResponseHeader;
        out.push_back(std::move(w));
    }
    return out;
}

FakeChannel NewFakeChannel(uint32_t channelId, opc::ByteString clientCertificate) {
    FakeChannel f;
    f.Conn = std::make_shared<RecordingConn>();
    f.Channel = uasc::NewSecureConn(f.Conn, 3600000);
    tns::ChannelSecurityToken t;
    t.ChannelId = channelId;
    t.TokenId = 1;
    f.Channel->SetSecurityToken(t);
    ui::AsymmetricSecurityHeader h = f.Channel->RemoteAsymmetricSecurityHeader();
    h.SenderCertificate = std::move(clientCertificate);
    f.Channel->SetRemoteAsymmetricSecurityHeader(h);
    return f;
}

FakeClock::FakeClock() : now_(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}) {}

FakeClock::TimePoint FakeClock::Now() const {
    std::lock_guard lock(mu_);
    return now_ + std::chrono::duration_cast<TimePoint::duration>(wallOffset_);
}

FakeClock::SteadyPoint FakeClock::Steady() const {
    std::lock_guard lock(mu_);
    return SteadyPoint(std::chrono::duration_cast<SteadyPoint::duration>(now_.time_since_epoch()));
}

void FakeClock::SetWall(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    // Offsets add up: an hour forward and then an hour back returns to the start.
    wallOffset_ += d;
}

bool FakeClock::Sleep(std::chrono::nanoseconds d, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The deadline is in steady terms, so SetWall neither wakes nor delays a sleeper.
    const TimePoint until = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
    ++sleeps_;
    cv_.notify_all();
    // True once the deadline is reached, at once for a zero duration; false if stop is requested
    // first.
    return cv_.wait(lock, stop, [&] { return now_ >= until; });
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    cv_.notify_all();
}

uint64_t FakeClock::Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
}

bool FakeClock::AwaitSleeps(uint64_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sleeps_ >= n; });
}

}  // namespace velmora::testing
