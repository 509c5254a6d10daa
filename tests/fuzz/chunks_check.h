#pragma once
// What the chunk fuzz target checks on every input, shared with the unit test that replays
// the kept inputs: hostile bytes read as a stream of chunks by a server's secure channel
// (message, security and sequence headers, padding and signature, the join of
// intermediate chunks, HEL/ACK/ERR/RHE records) either fail cleanly or give messages whose
// texts can be made, and the store of intermediate chunks never holds more than the
// endpoint's limits allow.
//
// Input: one byte of set-up, then the bytes the peer sends. The set-up's low two bits pick
// the channel's mode (None, Sign, SignAndEncrypt, None) and bit 2 an algorithm of RSA-like
// sizes instead of AES-like ones; the algorithm neither encrypts nor checks signatures, so
// every input reaches the steps behind them.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "stack/endpoint/endpoint.h"
#include "stack/uapolicy/policy.h"
#include "stack/uasc/secure_conn.h"
#include "stack/ui/message.h"
#include "stack/ui/secure_message.h"

namespace velmora::fuzz {

// The limits the fuzzed endpoint holds the peer to: small, so that inputs reach them.
inline constexpr uint32_t kFuzzBufferSize = 8192;
inline constexpr uint32_t kFuzzMaxChunkCount = 4;
inline constexpr uint32_t kFuzzMaxMessageSize = 16384;

namespace chunks_detail {

// A connection whose peer sent `in` and then closed.
class Replay final : public ui::UACPConn {
public:
    explicit Replay(std::span<const uint8_t> in) : in_(in) {}
    ui::Acknowledge Acknowledge() const override { return limits_; }
    void SetAcknowledge(const ui::Acknowledge& l) override { limits_ = l; }
    std::string Path() const override { return "/fuzz"; }
    std::expected<size_t, velmora::Error> Read(std::span<uint8_t> buf) override {
        if (at_ >= in_.size()) return std::unexpected(velmora::Error::Text("EOF"));
        const size_t n = std::min(buf.size(), in_.size() - at_);
        std::copy_n(in_.data() + at_, n, buf.data());
        at_ += n;
        return n;
    }
    std::expected<size_t, velmora::Error> Write(std::span<const uint8_t> chunk) override { return chunk.size(); }
    std::string LocalAddr() const override { return "127.0.0.1:4840"; }
    std::string RemoteAddr() const override { return "127.0.0.1:50000"; }
    velmora::Error SetDeadline(tcp::Deadline) override { return {}; }
    velmora::Error SetReadDeadline(tcp::Deadline) override { return {}; }
    velmora::Error SetWriteDeadline(tcp::Deadline) override { return {}; }
    velmora::Error Close() override { return {}; }
    std::string String() const override { return "fuzz"; }

private:
    std::span<const uint8_t> in_;
    size_t at_ = 0;
    ui::Acknowledge limits_{0, kFuzzBufferSize, kFuzzBufferSize, kFuzzMaxMessageSize, kFuzzMaxChunkCount};
};

// Copies bytes both ways and takes any signature: what is left to check is the framing.
class Open final : public uapolicy::Crypto, public uapolicy::Signature {
public:
    explicit Open(size_t signatureLength) : length_(signatureLength) {}
    std::expected<uapolicy::Bytes, velmora::Error> Decrypt(uapolicy::ByteView src) const override {
        return uapolicy::Bytes(src.begin(), src.end());
    }
    std::expected<uapolicy::Bytes, velmora::Error> Encrypt(uapolicy::ByteView src) const override {
        return uapolicy::Bytes(src.begin(), src.end());
    }
    std::expected<uapolicy::Bytes, velmora::Error> Sign(uapolicy::ByteView) override {
        return uapolicy::Bytes(length_, 0);
    }
    velmora::Error Verify(uapolicy::ByteView, uapolicy::ByteView) override { return {}; }

private:
    size_t length_;
};

inline std::shared_ptr<uapolicy::Algorithm> OpenAlgorithm(bool rsaSizes) {
    const size_t block = rsaSizes ? 384 : 16, signature = rsaSizes ? 384 : 32;
    auto open = std::make_shared<Open>(signature);
    uapolicy::Algorithm::Parts p;
    p.BlockSize = block;
    p.PlaintextBlockSize = block;
    p.LocalSignatureLength = signature;
    p.RemoteSignatureLength = signature;
    p.LocalCrypto = open;
    p.RemoteCrypto = open;
    p.LocalSignature = open;
    p.RemoteSignature = open;
    return std::make_shared<uapolicy::Algorithm>(std::move(p));
}

}  // namespace chunks_detail

// Empty on success, otherwise what went wrong.
inline std::string CheckChunks(std::span<const uint8_t> in) {
    if (in.empty()) return {};
    const uint8_t setup = in[0];
    auto conn = std::make_shared<chunks_detail::Replay>(in.subspan(1));
    auto ch = std::make_shared<uasc::SecureConn>(conn, 3600000);
    static const ui::MessageSecurityMode modes[] = {ui::MessageSecurityMode::None, ui::MessageSecurityMode::Sign,
                                                    ui::MessageSecurityMode::SignAndEncrypt,
                                                    ui::MessageSecurityMode::None};
    tns::ChannelSecurityToken token;
    token.ChannelId = 1;
    token.TokenId = 1;
    token.RevisedLifetime = 3600000;
    ch->SetSecurity({modes[setup & 3], token, chunks_detail::OpenAlgorithm((setup & 4) != 0)});

    endpoint::Endpoint ep({"tcp", "127.0.0.1:0"}, "/fuzz");
    ep.SetAcknowledge(conn->Acknowledge());
    std::vector<uint8_t> buf(kFuzzBufferSize);
    // Each chunk is at least its 8-byte header, so this many reads end any input.
    for (size_t reads = 0; reads <= in.size() / 8 + 1; ++reads) {
        auto m = ui::ReadFinal(buf, *ch, &ep);
        if (ch->Chunks().Bytes() > kFuzzMaxMessageSize) return "the chunk store grew past MaxMessageSize";
        if (!m) return {};  // a clean refusal ends the connection
        if (!*m) return "a read gave no message and no error";
        (void)(*m)->String();
        (void)ui::MessageString(**m);
        if ((*m)->MessageType() == ui::message_type::Intermediate) return "ReadFinal returned an intermediate chunk";
    }
    return "more messages than the input holds chunks";
}

}  // namespace velmora::fuzz
