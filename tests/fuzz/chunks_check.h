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
//
// Each input is read twice, once decoding every request anew and once keeping each
// handled request for the next of its type to be decoded into, and the two must agree.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// One server-side reader of the input: the connection, its secure channel and endpoint.
struct Reader {
    explicit Reader(std::span<const uint8_t> in, uint8_t setup)
        : conn(std::make_shared<Replay>(in)), ch(std::make_shared<uasc::SecureConn>(conn, 3600000)),
          ep({"tcp", "127.0.0.1:0"}, "/fuzz"), buf(kFuzzBufferSize) {
        static const ui::MessageSecurityMode modes[] = {ui::MessageSecurityMode::None, ui::MessageSecurityMode::Sign,
                                                        ui::MessageSecurityMode::SignAndEncrypt,
                                                        ui::MessageSecurityMode::None};
        tns::ChannelSecurityToken token;
        token.ChannelId = 1;
        token.TokenId = 1;
        token.RevisedLifetime = 3600000;
        ch->SetSecurity({modes[setup & 3], token, OpenAlgorithm((setup & 4) != 0)});
        ep.SetAcknowledge(conn->Acknowledge());
    }
    std::expected<std::shared_ptr<ui::Message>, velmora::Error> Next() { return ui::ReadFinal(buf, *ch, &ep); }

    std::shared_ptr<Replay> conn;
    std::shared_ptr<uasc::SecureConn> ch;
    endpoint::Endpoint ep;
    std::vector<uint8_t> buf;
};

}  // namespace chunks_detail

// Empty on success, otherwise what went wrong. The input is read twice side by side: by a
// reader that decodes every request anew, and by one that hands each message back when it
// is done with it, as the server's stages do, so that a small Read or Browse is decoded
// into the last one; both must give the same messages and fail at the same chunk.
inline std::string CheckChunks(std::span<const uint8_t> in) {
    if (in.empty()) return {};
    chunks_detail::Reader fresh(in.subspan(1), in[0]), keeping(in.subspan(1), in[0]);
    // Each chunk is at least its 8-byte header, so this many reads end any input.
    for (size_t reads = 0; reads <= in.size() / 8 + 1; ++reads) {
        auto m = fresh.Next();
        auto k = keeping.Next();
        if (std::max(fresh.ch->Chunks().Bytes(), keeping.ch->Chunks().Bytes()) > kFuzzMaxMessageSize)
            return "the chunk store grew past MaxMessageSize";
        if (m.has_value() != k.has_value()) return "a kept request changed whether a chunk is refused";
        if (!m) {
            if (m.error().Message() != k.error().Message())
                return "a kept request changed the refusal: " + m.error().Message() + " / " + k.error().Message();
            return {};  // a clean refusal ends the connection
        }
        if (!*m || !*k) return "a read gave no message and no error";
        const std::string text = ui::MessageString(**m);
        (void)(*m)->String();
        if ((*m)->MessageType() == ui::message_type::Intermediate) return "ReadFinal returned an intermediate chunk";
        if (ui::MessageString(**k) != text || (*k)->String() != (*m)->String())
            return "a request decoded into the kept one differs from a fresh decode: " + text;
        keeping.ch->Chunks().KeepSpare(std::move(*k));
    }
    return "more messages than the input holds chunks";
}

}  // namespace velmora::fuzz
