#include "stack/ui/secure_message.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <typeinfo>

#include "address_space/ui/application.h"
#include "address_space/ui/block_cache.h"
#include "address_space/ui/event_manager.h"
#include "messages/tns/browse.h"
#include "messages/tns/read_write.h"
#include "messages/tns/registry.h"
#include "stack/pki/peer_certificate.h"
#include "stack/uapolicy/name.h"
#include "stack/uapolicy/policy.h"
#include "types/status_code/status_code.h"

namespace velmora::ui {

namespace {

uint32_t Le32(std::span<const uint8_t> b, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

void PutLe32(std::span<uint8_t> b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

std::unexpected<velmora::Error> Decoding(const std::string& words) {
    return std::unexpected(velmora::Error::Wrap(words + ": ", status_code::BadDecodingError.ToError()));
}

std::unexpected<velmora::Error> Checks(const std::string& words) {
    return std::unexpected(velmora::Error::Wrap(words + ": ", status_code::BadSecurityChecksFailed.ToError()));
}

bool IsSymmetricType(uint32_t t) {
    return t == message_type::Final || t == message_type::Intermediate || t == message_type::Abort ||
           t == message_type::Close;
}

bool IsConnectionType(uint32_t t) {
    return t == message_type::Hello || t == message_type::Acknowledge || t == message_type::Error ||
           t == message_type::ReverseHello;
}

// A padding size takes a second byte when the key that encrypts the chunk is longer than
// 2048 bits. Writing, that is the peer's key, whose modulus is the block size; reading, it
// is our own, whose modulus is the length of our signatures under an asymmetric algorithm
// (a symmetric algorithm's block and signature are never that long).
size_t ExtraWritten(const uapolicy::Algorithm& a) { return a.BlockSize() > 256 ? 1 : 0; }
size_t ExtraRead(const uapolicy::Algorithm& a) { return a.LocalSignatureLength() > 256 ? 1 : 0; }

// Where the body of a decrypted chunk ends: before the signature, the padding-size bytes
// and the padding they name. A size that reaches back before the body is refused.
std::expected<size_t, velmora::Error> Unpad(std::span<const uint8_t> chunk, size_t end, size_t h, size_t signature,
                                   size_t extra) {
    const size_t bodyStart = 12 + h + 8;
    if (end < bodyStart + signature + 1 + extra) return Checks("chunk too short for its padding and signature");
    const size_t sigStart = end - signature;
    size_t padding = chunk[sigStart - 1];
    if (extra) padding = padding << 8 | chunk[sigStart - 2];
    const size_t footer = padding + 1 + extra;
    if (sigStart - bodyStart < footer)
        return Checks("padding size " + std::to_string(padding) + " points before the body");
    return sigStart - footer;
}

// A complete request that is answered with a fault in place of its service: one whose
// encoding id has no decoder, or one beyond the decode limits. Only its header is read.
struct UnsupportedRequest final : opc::UA {
    tns::RequestHeader Header;
    status_code::StatusCode Status = status_code::BadServiceUnsupported;
    opc::Result MarshalDefaultBinary(opc::WriteBuf, size_t off) const override { return off; }
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override {
        return Header.UnmarshalDefaultBinary(buf, off);
    }
    size_t SizeDefaultBinary() const override { return 0; }
    std::string String() const override { return "unsupported request " + Header.String(); }
};

struct SymmetricHeaders {
    uint32_t ChannelId = 0;
    uint32_t TokenId = 0;
    uint32_t SequenceNumber = 0;
    uint32_t RequestId = 0;
};

std::expected<SymmetricHeaders, velmora::Error> DecodeSymmetric(std::span<const uint8_t> chunk, size_t bodyEnd) {
    if (bodyEnd < SymmetricHeadersSize || bodyEnd > chunk.size())
        return Decoding(message_type::Letters(Le32(chunk, 0)) + " chunk of " + std::to_string(bodyEnd) +
                        " bytes is shorter than its headers");
    return SymmetricHeaders{Le32(chunk, 8), Le32(chunk, 12), Le32(chunk, 16), Le32(chunk, 20)};
}

// The record after the encoding id at the start of `body`: a fresh value from the
// registry, or an UnsupportedRequest when the registry does not know the id but the
// request header decodes.
std::expected<std::pair<std::string, std::unique_ptr<opc::UA>>, velmora::Error> DecodeBody(std::span<const uint8_t> body,
                                                                                  bool answerUnknown) {
    ua::ExpandedNodeId id;
    auto r = id.UnmarshalDefaultBinary(body, 0);
    if (!r) return std::unexpected(r.error());
    auto made = tns::New(ua::NodeId(id.Text));
    if (!made) {
        if (!answerUnknown) return std::unexpected(made.error());
        auto u = std::make_unique<UnsupportedRequest>();
        if (!u->UnmarshalDefaultBinary(body, *r)) return std::unexpected(made.error());
        return std::pair{std::move(id.Text), std::unique_ptr<opc::UA>(std::move(u))};
    }
    std::unique_ptr<opc::UA> rec(std::move(*made));
    auto d = rec->UnmarshalDefaultBinary(body, *r);
    if (!d) {
        // Well formed, only longer than this server takes: the request is refused and the
        // channel goes on. A header that is itself too long leaves the fault without the
        // request's handle; the request id still pairs it.
        if (!answerUnknown || !d.error().Is(opc::EncodingLimitsExceeded())) return std::unexpected(d.error());
        auto u = std::make_unique<UnsupportedRequest>();
        u->Status = status_code::BadEncodingLimitsExceeded;
        if (!u->UnmarshalDefaultBinary(body, *r)) u->Header = tns::RequestHeader{};
        return std::pair{std::move(id.Text), std::unique_ptr<opc::UA>(std::move(u))};
    }
    return std::pair{std::move(id.Text), std::move(rec)};
}

// The requests whose decoded message the reader may keep for the next of their type
// (ChunkerPool::KeepSpare): the ones a client sends in streams, whose handlers keep
// nothing of them. Their number, or 0.
uint16_t SpareTypeNumber(const std::string& encodingId) {
    if (encodingId == "i=631") return 631;  // ReadRequest
    if (encodingId == "i=527") return 527;  // BrowseRequest
    return 0;
}

// Readies a kept record of a spare type for the next decode. Every field is decoded anew
// but one: an extension object without a body leaves the body it had, so the header's
// is dropped here, or the next request would carry the last one's. Lists keep their
// memory (their elements are made afresh), strings theirs. False when the record is not
// of a spare type after all.
template <class T>
bool ReadyIf(opc::UA& rec) {
    if (typeid(rec) != typeid(T)) return false;
    static_cast<T&>(rec).RequestHeader.AdditionalHeader.Body.reset();
    return true;
}
bool ReadyForDecode(opc::UA& rec, uint16_t number) {
    switch (number) {
        case 631: return ReadyIf<tns::ReadRequest>(rec);
        case 527: return ReadyIf<tns::BrowseRequest>(rec);
        default: return false;
    }
}

// The first byte of a node id in its four-byte form (namespace below 256, number below
// 65536).
constexpr uint8_t kFourByteNodeId = 0x01;

// A request is kept only when it came in one chunk of at most this many body bytes: a
// kept record holds its lists' memory until the next request, so a large one is not kept.
constexpr size_t kSpareBodyBytes = 8192;

// A served channel lives only as long as its token: the wait for the next chunk ends
// when the token and its grace period do, unless a renewal came first. Sets that read
// deadline and tells a wait that ran into it apart from other time-outs.
class TokenWait {
public:
    explicit TokenWait(SecureChannel& ch) : ch_(ch) {
        if (ch.Role() == ConnectionRole::Server) until_ = ch.TokenDeadline();
        if (until_) (void)ch.SetReadDeadline(*until_);
    }
    velmora::Error Expired(const velmora::Error& e) const {
        if (!until_ || !e.Is(tcp::Timeout())) return e;
        auto now = ch_.TokenTimeLeft();
        if (!now || *now > tcp::Clock::duration::zero()) return e;
        return velmora::Error::Wrap("token " + std::to_string(ch_.SecurityToken().TokenId) + " expired without renewal: ",
                                    status_code::BadSecureChannelTokenUnknown.ToError());
    }

private:
    SecureChannel& ch_;
    std::optional<tcp::Deadline> until_;
};

}  // namespace

// ---- receiving ----

std::expected<size_t, velmora::Error> ReadMessage(SecureChannel& ch, std::span<uint8_t> buf) {
    auto readFull = [&](std::span<uint8_t> part) -> velmora::Error {
        while (!part.empty()) {
            auto r = ch.Read(part);
            if (!r) return r.error();
            part = part.subspan(*r);
        }
        return velmora::Error();
    };
    if (buf.size() < 8) return std::unexpected(ShortBuffer());
    const ConnectionRole role = ch.Role();
    const TokenWait until(ch);
    if (velmora::Error e = readFull(buf.first(8))) return std::unexpected(until.Expired(e));
    const uint32_t size = Le32(buf, 4);
    // The buffer is the endpoint's; once a Hello has been answered, the receive buffer
    // negotiated with that peer is the bound. (A client's limits hold the server's view.)
    uint64_t limit = buf.size();
    if (role != ConnectionRole::Client) {
        const uint32_t negotiated = ch.Acknowledge().ReceiveBufferSize;
        if (negotiated != 0 && negotiated < limit) limit = negotiated;
    }
    if (size > limit)
        return std::unexpected(velmora::Error::Wrap("chunk of " + std::to_string(size) + " bytes exceeds the receive buffer of " +
                                                        std::to_string(limit) + ": ",
                                                    status_code::BadTcpMessageTooLarge.ToError()));
    if (size > 8)
        if (velmora::Error e = readFull(buf.subspan(8, size - 8))) return std::unexpected(until.Expired(e));
    return size < 8 ? size_t(8) : size_t(size);
}

std::expected<bool, velmora::Error> AwaitMessage(SecureChannel& ch, tcp::Clock::duration idle) {
    const TokenWait until(ch);
    auto r = ch.AwaitInput(idle);
    if (!r) return std::unexpected(until.Expired(r.error()));
    return r;
}

std::expected<size_t, velmora::Error> SecurityHeaderLength(std::span<const uint8_t> chunk) {
    if (chunk.empty() || chunk[0] != 'O') return 4;
    size_t off = 12;
    for (int i = 0; i < 3; ++i) {
        if (chunk.size() < off + 4) return Decoding("security header longer than the chunk");
        const int32_t len = static_cast<int32_t>(Le32(chunk, off));
        off += 4;
        if (len > 0) {
            if (chunk.size() - off < size_t(len)) return Decoding("security header longer than the chunk");
            off += size_t(len);
        }
    }
    return off - 12;
}

velmora::Error Verify(uapolicy::Algorithm& a, std::span<const uint8_t> chunk) {
    const size_t s = a.RemoteSignatureLength();
    if (chunk.size() < s) return Checks("chunk shorter than its signature").error();
    // The peer is told why its chunk was refused, so the failure carries the status.
    if (velmora::Error e = a.RemoteVerify(chunk.first(chunk.size() - s), chunk.subspan(chunk.size() - s)))
        return Checks(e.Message()).error();
    return velmora::Error();
}

std::expected<size_t, velmora::Error> DecryptAndVerify(uapolicy::Algorithm& a, std::span<uint8_t> chunk) {
    auto h = SecurityHeaderLength(chunk);
    if (!h) return std::unexpected(h.error());
    const size_t start = 12 + *h;
    if (chunk.size() < start) return Decoding("chunk shorter than its security header");
    auto plain = a.LocalDecrypt(chunk.subspan(start));
    if (!plain) return Checks(plain.error().Message());
    if (plain->size() > chunk.size() - start) return Checks("decrypted data longer than the chunk");
    // std::copy: an empty plaintext has no data pointer to hand memcpy.
    std::copy(plain->begin(), plain->end(), chunk.begin() + static_cast<std::ptrdiff_t>(start));
    const size_t end = start + plain->size();
    if (velmora::Error e = Verify(a, chunk.first(end))) return std::unexpected(e);
    return end;
}

std::expected<ReadChunk, velmora::Error> ReadSecurityMessage(SecureChannel& ch, std::span<uint8_t> buf) {
    auto n = ReadMessage(ch, buf);
    if (!n) return std::unexpected(n.error());
    const std::span<uint8_t> chunk = buf.first(*n);
    const uint32_t type = Le32(chunk, 0);
    const MessageSecurityMode mode = ch.SecurityMode();
    const bool secured = mode == MessageSecurityMode::Sign || mode == MessageSecurityMode::SignAndEncrypt;
    if (mode != MessageSecurityMode::None && !secured && type != message_type::Open)
        return std::unexpected(status_code::BadSecurityModeRejected.ToError());

    // A server serves symmetric chunks only on the channel it issued, under a token it
    // issued and that is still alive, whatever the mode: an unsecured channel is no
    // less a channel, and a chunk that names none must not reach a service.
    std::shared_ptr<uapolicy::Algorithm> a;
    const bool serving = ch.Role() == ConnectionRole::Server;
    if (IsSymmetricType(type) && (serving || secured)) {
        if (chunk.size() < 16) return Decoding("chunk shorter than its security header");
        if (serving) {
            const uint32_t own = ch.ChannelId();
            const uint32_t named = Le32(chunk, 8);
            if (own == 0 || named != own)
                return std::unexpected(velmora::Error::Wrap(
                    own == 0 ? "no secure channel is open: "
                             : "secure channel " + std::to_string(named) + " is not this connection's: ",
                    status_code::BadSecureChannelIdInvalid.ToError()));
        }
        if (secured) {
            auto got = ch.ReceiveAlgorithm(Le32(chunk, 12));
            if (!got) return std::unexpected(got.error());
            a = *got;
        } else if (velmora::Error e = ch.AcceptToken(Le32(chunk, 12))) {
            // Unsecured: the token is checked, and no keys are needed.
            return std::unexpected(e);
        }
    } else {
        a = ch.Algorithm();
    }
    if (mode == MessageSecurityMode::None || type == message_type::Open) return ReadChunk{*n, *n};
    if (!a) return Checks("no algorithm to open a secured chunk");
    if (mode == MessageSecurityMode::Sign) {
        if (velmora::Error e = Verify(*a, chunk)) return std::unexpected(e);
        return ReadChunk{*n, *n - a->RemoteSignatureLength()};
    }
    auto end = DecryptAndVerify(*a, chunk);
    if (!end) return std::unexpected(end.error());
    auto h = SecurityHeaderLength(chunk);
    if (!h) return std::unexpected(h.error());
    auto bodyEnd = Unpad(chunk, *end, *h, a->RemoteSignatureLength(), ExtraRead(*a));
    if (!bodyEnd) return std::unexpected(bodyEnd.error());
    return ReadChunk{*n, *bodyEnd};
}

std::expected<std::shared_ptr<Message>, velmora::Error> MessagesChainUnmarshalDefaultBinary(std::span<uint8_t> buf,
                                                                                    ReadChunk rc, ChunkerPool* store,
                                                                                    const Endpoint* ep) {
    if (rc.Size > buf.size() || rc.BodyEnd > rc.Size || rc.Size < 8) return Decoding("chunk outside its buffer");
    const std::span<uint8_t> chunk = buf.first(rc.Size);
    const uint32_t type = Le32(chunk, 0);
    const uint32_t size = Le32(chunk, 4);

    if (IsConnectionType(type)) {
        auto m = std::make_shared<MSG>();
        auto r = m->UnmarshalDefaultBinary(chunk.first(rc.BodyEnd), 0);
        if (!r) return std::unexpected(r.error());
        return m;
    }

    if (type == message_type::Open) {
        auto h = SecurityHeaderLength(chunk);
        if (!h) return std::unexpected(h.error());
        auto ash = std::make_shared<AsymmetricSecurityHeader>();
        auto r = ash->UnmarshalDefaultBinary(chunk, 12);
        if (!r) return std::unexpected(r.error());
        size_t bodyEnd = rc.BodyEnd;
        // A policy URI that names no policy is refused by the OpenSecureChannel stage with
        // its own fault; the chunk has no security this side could undo.
        const bool knownPolicy = ash->SecurityPolicyURI &&
            uapolicy::IsKnown(std::string(ash->SecurityPolicyURI->begin(), ash->SecurityPolicyURI->end()));
        if (!uapolicy::IsNone(ash->SecurityPolicyURI) && knownPolicy) {
            // Parsed once here for the whole exchange: the OpenSecureChannel stage checks and
            // keys the channel with this same parsed form.
            auto parsed = pki::PeerCertificate::Parse(ash->SenderCertificate.value_or(opc::Bytes{}));
            if (!parsed->Leaf())
                return std::unexpected(velmora::Error::Status(status_code::BadCertificateInvalid.Code,
                                                              "x509: malformed sender certificate"));
            ash->ParsedSenderCertificate = parsed;
            const std::string uri(ash->SecurityPolicyURI->begin(), ash->SecurityPolicyURI->end());
            // A key the policy does not allow is the certificate's fault, and the client
            // is told so, with the size, before any of its bytes are taken for secured.
            const uapolicy::RsaKey& key = parsed->PublicKey();
            const uapolicy::PolicyLimits& limits = uapolicy::LimitsOf(uri);
            if (key.Empty())
                return std::unexpected(velmora::Error::Status(status_code::BadCertificatePolicyCheckFailed.Code,
                                                              "certificate: the key is not an RSA key"));
            if (key.Size() < limits.MinAsymmetricKeyLength || key.Size() > limits.MaxAsymmetricKeyLength)
                return std::unexpected(velmora::Error::Status(
                    status_code::BadCertificatePolicyCheckFailed.Code,
                    "certificate: a " + std::to_string(key.Bits()) + "-bit key does not fit the security policy " +
                        uri + " (" + std::to_string(limits.MinAsymmetricKeyLength * 8) + " to " +
                        std::to_string(limits.MaxAsymmetricKeyLength * 8) + " bits)"));
            auto a = ep ? Asymmetric(uri, key, ep->Certificate()) : nullptr;
            if (!a)
                return std::unexpected(velmora::Error::Status(status_code::BadSecurityChecksFailed.Code,
                                                              "no asymmetric algorithm for the channel's keys"));
            auto end = DecryptAndVerify(*a, chunk);
            if (!end) return std::unexpected(end.error());
            auto unpadded = Unpad(chunk, *end, *h, a->RemoteSignatureLength(), ExtraRead(*a));
            if (!unpadded) return std::unexpected(unpadded.error());
            bodyEnd = *unpadded;
        }
        const size_t seqAt = 12 + *h;
        if (bodyEnd < seqAt + 8) return Decoding("OPNF chunk shorter than its headers");
        if (store)
            if (velmora::Error e = store->AcceptSequenceNumber(Le32(chunk, seqAt))) return std::unexpected(e);
        auto body = DecodeBody(chunk.subspan(seqAt + 8, bodyEnd - seqAt - 8), false);
        if (!body) return std::unexpected(body.error());
        return std::make_shared<MSG>(type, size, Le32(chunk, 8), ash, Le32(chunk, seqAt), Le32(chunk, seqAt + 4),
                                     std::move(body->first), std::move(body->second));
    }

    if (!IsSymmetricType(type))
        return std::unexpected(velmora::Error::Wrap("message type " + message_type::Letters(type) + ": ",
                                           status_code::BadTcpMessageTypeInvalid.ToError()));

    auto hd = DecodeSymmetric(chunk, rc.BodyEnd);
    if (!hd) return std::unexpected(hd.error());
    if (store)
        if (velmora::Error e = store->AcceptSequenceNumber(hd->SequenceNumber)) return std::unexpected(e);
    const std::span<const uint8_t> body = chunk.subspan(SymmetricHeadersSize, rc.BodyEnd - SymmetricHeadersSize);
    auto make = [&](std::string id, auto rec) {
        auto m = std::make_shared<MSG>(type, size, 0, nullptr, hd->SequenceNumber, hd->RequestId, std::move(id),
                                       std::move(rec));
        m->SetSymmetricToken(hd->ChannelId, hd->TokenId);
        return m;
    };

    // What a peer may make the channel hold before its message is complete.
    auto bound = [&](bool intermediate) -> velmora::Error {
        if (!store || !ep) return velmora::Error();
        const Acknowledge limits = ep->Acknowledge();
        // Only an intermediate chunk adds to its request's count; a final one (nearly every
        // request, in one chunk) need not take the store's lock to learn it.
        if (intermediate && limits.MaxChunkCount != 0 && store->Count(hd->RequestId) + 1 >= limits.MaxChunkCount) {
            store->Clear();
            return velmora::Error::Wrap("request " + std::to_string(hd->RequestId) + " exceeds " +
                                   std::to_string(limits.MaxChunkCount) + " chunks: ",
                               status_code::BadTcpMessageTooLarge.ToError());
        }
        if (limits.MaxMessageSize != 0 && store->Bytes() + body.size() > limits.MaxMessageSize) {
            store->Clear();
            return velmora::Error::Wrap("requests exceed " + std::to_string(limits.MaxMessageSize) + " bytes: ",
                               status_code::BadRequestTooLarge.ToError());
        }
        return velmora::Error();
    };

    if (type == message_type::Intermediate) {
        if (velmora::Error e = bound(true)) return std::unexpected(e);
        auto copy = std::make_shared<opc::Bytes>(body.begin(), body.end());
        auto m = make(std::string(), std::make_shared<Chunk>(std::span<uint8_t>(*copy), copy));
        if (store && !store->TryAppendChunk(m)) {
            // The unfinished messages of all connections hold what the server allows
            // them: this one is refused, as one too large for its own limits is.
            store->Clear();
            return std::unexpected(velmora::Error::Wrap(
                "request " + std::to_string(hd->RequestId) + ": unfinished messages hold the server's " +
                    std::to_string(store->Budget().Limit()) + " bytes: ",
                status_code::BadTcpNotEnoughResources.ToError()));
        }
        return m;
    }
    if (type == message_type::Abort) {
        if (store) store->DeleteChunk(hd->RequestId);
        auto e = std::make_shared<ui::Error>();
        auto m = make(std::string(), e);
        auto r = e->UnmarshalDefaultBinary(body, 0);
        if (!r) return std::unexpected(r.error());
        return m;
    }
    if (type == message_type::Close) {
        auto b = DecodeBody(body, false);
        if (!b) return std::unexpected(b.error());
        return make(std::move(b->first), std::move(b->second));
    }
    // MSGF
    if (velmora::Error e = bound(false)) return std::unexpected(e);
    opc::Bytes joined;
    std::span<const uint8_t> whole = body;
    // A request in one chunk (nearly every one) has nothing stored to join it with.
    if (store && store->Count(hd->RequestId) != 0) {
        joined = store->GetChunk(hd->RequestId, body);
        store->DeleteChunk(hd->RequestId);
        whole = joined;
    }
    const bool oneChunk = whole.data() == body.data();
    // A large request is decoded as a new message even when one is kept: decoded into
    // the kept one it would grow it and stay with the connection.
    if (oneChunk && store && whole.size() <= kSpareBodyBytes)
        if (std::shared_ptr<MSG> kept = store->TakeSpare()) {
            // The kept request's record takes the new one when the body is of its type, in
            // the four-byte form every client sends a service id in; anything else is
            // decoded as a new message. A record that fails to decode is not kept.
            const uint16_t id = SpareTypeNumber(kept->TypeId());
            opc::UA* rec = kept->OwnedBody();
            if (rec && id != 0 && whole.size() >= 4 && whole[0] == kFourByteNodeId && whole[1] == 0 &&
                (uint16_t(whole[2]) | uint16_t(whole[3]) << 8) == id && ReadyForDecode(*rec, id)) {
                auto d = rec->UnmarshalDefaultBinary(whole, 4);
                if (d) {
                    kept->Renew(type, size, hd->ChannelId, hd->TokenId, hd->SequenceNumber, hd->RequestId);
                    return kept;
                }
                // One beyond the limits is refused as a new message would be, below.
                if (!d.error().Is(opc::EncodingLimitsExceeded())) return std::unexpected(d.error());
            }
        }
    auto b = DecodeBody(whole, true);
    if (!b) return std::unexpected(b.error());
    const bool spare = oneChunk && whole.size() <= kSpareBodyBytes && SpareTypeNumber(b->first) != 0;
    auto m = make(std::move(b->first), std::move(b->second));
    m->SetSpare(spare);
    return m;
}

std::expected<std::shared_ptr<Message>, velmora::Error> ReadFinal(std::span<uint8_t> buf, SecureChannel& ch,
                                                         const Endpoint* ep) {
    for (;;) {
        auto rc = ReadSecurityMessage(ch, buf);
        if (!rc) return std::unexpected(rc.error());
        auto m = MessagesChainUnmarshalDefaultBinary(buf, *rc, &ch.Chunks(), ep);
        if (!m) return std::unexpected(m.error());
        if ((*m)->MessageType() == message_type::Intermediate) continue;
        if (const auto* u = ExactCast<UnsupportedRequest>((*m)->Body())) {
            if (velmora::Error e = WriteMessage(ch, NewServiceFault(ch, (*m)->RequestId(), u->Header, u->Status), buf))
                return std::unexpected(velmora::Error::Wrap("service fault for " + (*m)->TypeId() + ": ", e));
            continue;
        }
        return m;
    }
}

std::expected<std::shared_ptr<Message>, velmora::Error> Receive(std::stop_token stop, std::span<uint8_t> buf,
                                                       SecureChannel& ch, const Endpoint* ep) {
    for (;;) {
        auto m = ReadFinal(buf, ch, ep);
        if (!m) return m;
        auto q = ch.Subscription((*m)->RequestId());
        if (!q) return m;
        if (!q->Put(*m, stop) && stop.stop_requested()) return std::unexpected(velmora::Error::Text("context canceled"));
    }
}

std::shared_ptr<uapolicy::Algorithm> Asymmetric(std::string_view uri, EVP_PKEY* remotePublicKey,
                                                const Certificate& local) {
    auto remote = uapolicy::RsaKey::FromEVP(remotePublicKey);
    if (!remote) return nullptr;
    return Asymmetric(uri, *remote, local);
}

std::shared_ptr<uapolicy::Algorithm> Asymmetric(std::string_view uri, const uapolicy::RsaKey& remotePublicKey,
                                                const Certificate& local) {
    auto own = uapolicy::RsaKey::FromEVP(local.PrivateKey.get());
    if (remotePublicKey.Empty() || !own) return nullptr;
    auto a = uapolicy::NewAsymmetric(uri, *own, remotePublicKey);
    return a ? *a : nullptr;
}

// ---- sending ----

uint32_t ChunkPayload(uint32_t sendBufferSize, const ChannelSecurity& s) {
    const int64_t send = sendBufferSize;
    const uapolicy::Algorithm* a = s.Algorithm.get();
    int64_t payload = 0;
    switch (s.Mode) {
    case MessageSecurityMode::Sign: payload = send - SymmetricHeadersSize - (a ? a->LocalSignatureLength() : 0); break;
    case MessageSecurityMode::SignAndEncrypt: {
        if (!a) return 0;
        // Whole cipher blocks after the 16 bytes left in clear; of their plaintext, the
        // sequence header, at least one padding byte with the padding size, and the
        // signature are not body.
        const int64_t blocks = (send - 16) / int64_t(a->BlockSize());
        payload = blocks * int64_t(a->PlaintextBlockSize()) - 8 - 2 - int64_t(ExtraWritten(*a)) -
                  int64_t(a->LocalSignatureLength());
        break;
    }
    default: payload = send - SymmetricHeadersSize;
    }
    return payload > 0 ? static_cast<uint32_t>(payload) : 0;
}

ChunkPlan Chunks(const Message& m, const Acknowledge& limits, const ChannelSecurity& s) {
    ChunkPlan p;
    p.ChunkSize = ChunkPayload(limits.SendBufferSize, s);
    // A single-chunk message goes out with the MessageSize its builder set from its encoded
    // size, which then also gives its body's size without sizing the record a second time.
    // Only a size that claims one chunk is taken so: the split of a larger message always
    // comes from the record itself.
    const uint32_t known = m.MessageSize();
    if (m.MessageType() == message_type::Final && known > SymmetricHeadersSize &&
        ExactCast<SymmetricSecurityHeader>(m.SecurityHeader()) && ExactCast<Chunk>(m.Body()) == nullptr &&
        (p.ChunkSize == 0 || known - SymmetricHeadersSize <= p.ChunkSize)) {
        p.BodySize = known - SymmetricHeadersSize;
        p.FinalSize = p.BodySize;
        return p;
    }
    const opc::UA* body = m.Body();
    p.BodySize = static_cast<uint32_t>(ua::detail::SizeNodeIdText(m.TypeId()) +
                                       (body ? body->SizeDefaultBinary() : 0));
    if (p.ChunkSize == 0 || p.BodySize <= p.ChunkSize) {
        p.FinalSize = p.BodySize;
        return p;
    }
    p.ChunkCount = p.BodySize / p.ChunkSize;
    p.FinalSize = p.BodySize % p.ChunkSize;
    if (p.FinalSize == 0) {
        --p.ChunkCount;
        p.FinalSize = p.ChunkSize;
    }
    return p;
}

std::expected<size_t, velmora::Error> Sign(uapolicy::Algorithm& a, std::span<uint8_t> buf, size_t n) {
    const size_t s = a.LocalSignatureLength();
    const size_t total = n + s;
    if (buf.size() < total) return std::unexpected(ShortBuffer());
    PutLe32(buf, 4, static_cast<uint32_t>(total));
    auto sig = a.LocalSign(buf.first(n));
    if (!sig) return std::unexpected(sig.error());
    if (sig->size() != s) return std::unexpected(velmora::Error::Text("signature of unexpected length"));
    std::memcpy(buf.data() + n, sig->data(), s);
    return total;
}

std::expected<size_t, velmora::Error> SignAndEncrypt(uapolicy::Algorithm& a, std::span<uint8_t> buf, size_t n) {
    auto hl = SecurityHeaderLength(buf.first(n));
    if (!hl) return std::unexpected(hl.error());
    const size_t h = *hl;
    if (n < 12 + h) return Decoding("chunk shorter than its security header");
    const size_t b = a.PlaintextBlockSize(), s = a.LocalSignatureLength(), extra = ExtraWritten(a);
    const size_t r = (n - 12 - h + 1 + extra + s) % b;
    const size_t padding = b - r;
    const size_t m = n + padding + 1 + extra;
    if (buf.size() < m) return std::unexpected(ShortBuffer());
    std::memset(buf.data() + n, static_cast<int>(padding & 0xFF), padding + 1);
    if (extra) buf[n + padding + 1] = static_cast<uint8_t>(padding >> 8);
    const size_t plain = m + s - 12 - h;
    const size_t total = 12 + h + plain / b * a.BlockSize();
    if (buf.size() < total || buf.size() < m + s) return std::unexpected(ShortBuffer());
    PutLe32(buf, 4, static_cast<uint32_t>(total));
    auto sig = a.LocalSign(buf.first(m));
    if (!sig) return std::unexpected(sig.error());
    if (sig->size() != s) return std::unexpected(velmora::Error::Text("signature of unexpected length"));
    std::memcpy(buf.data() + m, sig->data(), s);
    auto cipher = a.RemoteEncrypt(buf.subspan(12 + h, plain));
    if (!cipher) return std::unexpected(cipher.error());
    if (12 + h + cipher->size() != total) return std::unexpected(velmora::Error::Text("ciphertext of unexpected length"));
    std::memcpy(buf.data() + 12 + h, cipher->data(), cipher->size());
    return total;
}

namespace {

// Secures the chunk of n plain bytes at the start of `buf` and writes it.
std::expected<size_t, velmora::Error> SecureAndWrite(SecureChannel& ch, const ChannelSecurity& s, std::span<uint8_t> buf,
                                                     size_t n) {
    size_t total = n;
    switch (s.Mode) {
    case MessageSecurityMode::None: break;
    case MessageSecurityMode::Sign:
    case MessageSecurityMode::SignAndEncrypt: {
        if (!s.Algorithm) return Checks("no algorithm to secure a chunk");
        auto r = s.Mode == MessageSecurityMode::Sign ? Sign(*s.Algorithm, buf, n) : SignAndEncrypt(*s.Algorithm, buf, n);
        if (!r) return std::unexpected(r.error());
        total = *r;
        break;
    }
    default: return std::unexpected(status_code::BadSecurityModeRejected.ToError());
    }
    return ch.Write(buf.first(total));
}

}  // namespace

std::expected<size_t, velmora::Error> WriteSecurityMessage(SecureChannel& ch, const ChannelSecurity& s, const Message& chunk,
                                                  std::span<uint8_t> buf) {
    auto n = chunk.MarshalDefaultBinary(buf, 0);
    if (!n) return std::unexpected(n.error());
    return SecureAndWrite(ch, s, buf, *n);
}

namespace {

// The response header at the start of a reply's record, read back from its encoding:
// responses share no base type, but every one begins with its header.
std::optional<tns::ResponseHeader> ResponseHeaderOf(const Message& m) {
    const opc::UA* body = m.Body();
    if (!body) return std::nullopt;
    opc::Bytes bytes(body->SizeDefaultBinary());
    if (!body->MarshalDefaultBinary(bytes, 0)) return std::nullopt;
    tns::ResponseHeader h;
    if (!h.UnmarshalDefaultBinary(bytes, 0)) return std::nullopt;
    return h;
}

// Offsets in a chunk under a symmetric security header.
constexpr size_t kMessageSizeAt = 4;
constexpr size_t kSequenceNumberAt = 16;

// The bytes that a chunk of n plain bytes under a symmetric header (n at least its
// headers) takes on the wire once Sign or SignAndEncrypt has secured it.
uint64_t SecuredChunkSize(uint64_t n, const ChannelSecurity& s) {
    const uapolicy::Algorithm* a = s.Algorithm.get();
    if (!a) return n;
    if (s.Mode == MessageSecurityMode::Sign) return n + a->LocalSignatureLength();
    if (s.Mode != MessageSecurityMode::SignAndEncrypt) return n;
    // From the sequence header on: the body, the padding size and the signature, padded
    // up with at least one byte to whole blocks, which encrypt to whole blocks.
    constexpr uint64_t clear = 16;
    const uint64_t b = a->PlaintextBlockSize();
    const uint64_t counted = n - clear + 1 + ExtraWritten(*a) + a->LocalSignatureLength();
    return clear + (counted / b + 1) * a->BlockSize();
}

// Everything a message takes on the wire, its chunks' headers and security included: a
// peer may count its MaxMessageSize so, and a reply within it is within any count.
uint64_t WireSize(const ChunkPlan& p, const ChannelSecurity& s) {
    return uint64_t(p.ChunkCount) * SecuredChunkSize(SymmetricHeadersSize + uint64_t(p.ChunkSize), s) +
           SecuredChunkSize(SymmetricHeadersSize + uint64_t(p.FinalSize), s);
}

// Writes a final message that is sized on write the short way: encoded once into the
// buffer, its MessageSize and sequence number filled in after, when it turns out to fit
// one chunk that, secured, is within the peer's MaxMessageSize. Returns nothing when it
// does not, or when it does not encode into the buffer: the message then carries the
// size of its record, as if its builder had set it, and goes the general way, which
// splits it, refuses it or fails exactly as for any other message. Nothing is sent and
// no sequence number is taken before that is settled.
std::optional<velmora::Error> WriteSizedOnWrite(SecureChannel& ch, const ChannelSecurity& s, Message& m,
                                                const Acknowledge& limits, std::span<uint8_t> buf) {
    m.SetSizedOnWrite(false);
    if (ExactCast<SymmetricSecurityHeader>(m.SecurityHeader())) {
        auto n = m.MarshalDefaultBinary(buf, 0);
        if (n && *n > SymmetricHeadersSize && *n <= std::numeric_limits<uint32_t>::max()) {
            const uint32_t total = static_cast<uint32_t>(*n);
            const uint32_t bodySize = total - SymmetricHeadersSize;
            const uint32_t chunk = ChunkPayload(limits.SendBufferSize, s);
            if ((chunk == 0 || bodySize <= chunk) &&
                (limits.MaxMessageSize == 0 || SecuredChunkSize(total, s) <= limits.MaxMessageSize)) {
                m.SetMessageSize(total);
                m.SetSequenceNumber(ch.NextSequenceNumber());
                PutLe32(buf, kMessageSizeAt, total);
                PutLe32(buf, kSequenceNumberAt, m.SequenceNumber());
                auto w = SecureAndWrite(ch, s, buf, total);
                return w ? velmora::Error() : w.error();
            }
        }
    }
    m.SetMessageSize(static_cast<uint32_t>(m.SizeDefaultBinary()));
    return std::nullopt;
}

velmora::Error WriteLocked(SecureChannel& ch, const ChannelSecurity& s, const std::shared_ptr<Message>& m,
                  std::span<uint8_t> buf) {
    const uint32_t type = m->MessageType();
    if (IsConnectionType(type)) {
        auto w = WriteSecurityMessage(ch, s, *m, buf);
        return w ? velmora::Error() : w.error();
    }
    // A message names the token whose keys secure it. Both come from the one snapshot
    // taken for this write: a reply built before a renewal and sent after it would
    // otherwise carry the old token id under the new keys, and the client drops the
    // channel.
    if (IsSymmetricType(type))
        if (const auto* sh = ExactCast<SymmetricSecurityHeader>(m->SecurityHeader());
            sh && (sh->TokenId != s.Token.TokenId || m->SecureChannelId() != s.Token.ChannelId))
            m->SetSymmetricToken(s.Token.ChannelId, s.Token.TokenId);
    if (type == message_type::Final && ExactCast<Chunk>(m->Body()) == nullptr) {
        const Acknowledge limits = ch.Acknowledge();
        if (m->SizedOnWrite())
            if (auto done = WriteSizedOnWrite(ch, s, *m, limits, buf)) return *done;
        const ChunkPlan p = Chunks(*m, limits, s);
        const uint64_t wire = limits.MaxMessageSize != 0 ? WireSize(p, s) : 0;
        const bool tooLarge = wire > limits.MaxMessageSize ||
                              (limits.MaxChunkCount != 0 && p.ChunkCount >= limits.MaxChunkCount);
        if (tooLarge) {
            const std::string why = std::to_string(p.BodySize) + " bytes in " + std::to_string(p.ChunkCount + 1) +
                                    " chunks exceed the peer's limits: ";
            // A reply the client cannot take is answered with a fault it can, and the
            // channel goes on; a request of ours that is too large is our own failure.
            std::optional<tns::ResponseHeader> h;
            if (ch.Role() != ConnectionRole::Client && m->TypeId() != "i=397") h = ResponseHeaderOf(*m);
            if (!h) return velmora::Error::Wrap(why, status_code::BadTcpMessageTooLarge.ToError());
            tns::ResponseHeader fh;
            fh.Timestamp = h->Timestamp;
            fh.RequestHandle = h->RequestHandle;
            fh.ServiceResult = status_code::BadResponseTooLarge;
            auto fault = NewServiceFault(ch, m->RequestId(), fh);
            fault->SetMessageSize(static_cast<uint32_t>(fault->SizeDefaultBinary()));
            m->SetNext(fault);
            return WriteLocked(ch, s, fault, buf);
        }
        if (p.ChunkCount > 0) {
            auto chunks = m->Split(p.BodySize, p.ChunkCount, p.ChunkSize, p.FinalSize);
            if (!chunks) return chunks.error();
            m->SetNext((*chunks)[0]);
            for (size_t i = 0; i + 1 < chunks->size(); ++i) (*chunks)[i]->SetNext((*chunks)[i + 1]);
            for (const auto& c : *chunks) {
                c->SetSequenceNumber(ch.NextSequenceNumber());
                auto w = WriteSecurityMessage(ch, s, *c, buf);
                if (!w) return w.error();
            }
            return velmora::Error();
        }
    }
    m->SetSequenceNumber(ch.NextSequenceNumber());
    auto w = WriteSecurityMessage(ch, s, *m, buf);
    return w ? velmora::Error() : w.error();
}

// Writes one message under the channel's write deadline; a message that misses it leaves
// the stream cut mid-chunk, so the channel is closed (which also ends its reader).
velmora::Error WriteBounded(SecureChannel& ch, const ChannelSecurity* s, const std::shared_ptr<Message>& m,
                            std::span<uint8_t> buf) {
    auto lock = ch.LockSend();
    const auto timeout = ch.WriteTimeout();
    if (timeout > std::chrono::nanoseconds::zero())
        (void)ch.SetWriteDeadline(tcp::After(std::chrono::duration_cast<tcp::Clock::duration>(timeout)));
    velmora::Error e = WriteLocked(ch, s ? *s : ch.Security(), m, buf);
    if (timeout > std::chrono::nanoseconds::zero()) (void)ch.SetWriteDeadline(tcp::NoDeadline);
    if (e && e.Is(tcp::Timeout())) {
        (void)ch.Close();
        return velmora::Error::Wrap("write deadline passed, secure channel closed: ", e);
    }
    return e;
}

}  // namespace

tcp::Deadline WriteDeadline(const SecureChannel& ch) {
    const auto timeout = ch.WriteTimeout();
    return timeout > std::chrono::nanoseconds::zero()
               ? tcp::After(std::chrono::duration_cast<tcp::Clock::duration>(timeout))
               : tcp::NoDeadline;
}

velmora::Error FlushWrites(SecureChannel& ch) {
    // Nearly always nothing was kept: then no deadline is worth a clock read.
    if (!ch.HasKept()) return velmora::Error();
    velmora::Error e = ch.Flush(WriteDeadline(ch));
    if (e && e.Is(tcp::Timeout())) {
        (void)ch.Close();
        return velmora::Error::Wrap("write deadline passed, secure channel closed: ", e);
    }
    return e;
}

velmora::Error WriteMessage(SecureChannel& ch, const std::shared_ptr<Message>& m, std::span<uint8_t> buf) {
    if (!m) return velmora::Error();
    return WriteBounded(ch, nullptr, m, buf);
}

velmora::Error WriteMessageWith(SecureChannel& ch, const ChannelSecurity& s, const std::shared_ptr<Message>& m,
                       std::span<uint8_t> buf) {
    if (!m) return velmora::Error();
    return WriteBounded(ch, &s, m, buf);
}

std::shared_ptr<MSG> NewSymmetric(const SecureChannel& ch, uint32_t requestId, uint32_t messageType,
                                  std::string encodingId, std::shared_ptr<opc::UA> body) {
    // Every reply is one of these, made and freed per request: the block comes from the
    // thread's cache, not the heap.
    auto m = std::allocate_shared<MSG>(BlockCacheAllocator<MSG>{}, messageType, 0, 0, nullptr, 0, requestId,
                                       std::move(encodingId), std::move(body));
    // The two ids are read one by one; the writer stamps the pair it secures the message
    // under anyway.
    m->SetSymmetricToken(ch.ChannelId(), ch.TokenId());
    return m;
}

std::shared_ptr<MSG> NewAsymmetric(const SecureChannel& ch, uint32_t requestId, uint32_t messageType,
                                   std::string encodingId, std::shared_ptr<opc::UA> body) {
    const tns::ChannelSecurityToken t = ch.SecurityToken();
    return std::make_shared<MSG>(messageType, 0, t.ChannelId,
                                 std::make_shared<AsymmetricSecurityHeader>(ch.AsymmetricSecurityHeader()), 0,
                                 requestId, std::move(encodingId), std::move(body));
}

bool IsBadSecureChannelIdInvalid(const SecureChannel& ch, const Message& m) {
    return ch.ChannelId() != m.SecureChannelId();
}

Written WriteMSG(SecureChannel& ch, std::span<uint8_t> buf, uint32_t requestId, std::string encodingId,
                 std::shared_ptr<opc::UA> body) {
    auto m = NewSymmetric(ch, requestId, message_type::Final, std::move(encodingId), std::move(body));
    m->SetMessageSize(static_cast<uint32_t>(m->SizeDefaultBinary()));
    velmora::Error e = WriteMessage(ch, m, buf);
    return Written{m, e};
}

std::shared_ptr<MSG> NewServiceFault(const SecureChannel& ch, uint32_t requestId, const tns::ResponseHeader& header) {
    auto f = std::make_shared<tns::ServiceFault>();
    f->ResponseHeader = header;
    return NewSymmetric(ch, requestId, message_type::Final, "i=397", f);
}

std::shared_ptr<MSG> NewServiceFault(const SecureChannel& ch, uint32_t requestId, const tns::RequestHeader& request,
                                     status_code::StatusCode status) {
    auto f = NewServiceFault(ch, requestId, tns::NewResponseHeader(request, status));
    f->SetMessageSize(static_cast<uint32_t>(f->SizeDefaultBinary()));
    return f;
}

velmora::Error WriteServiceUnsupported(SecureChannel& ch, uint32_t requestId, const tns::RequestHeader& request,
                                       std::span<uint8_t> buf) {
    return WriteMessage(ch, NewServiceFault(ch, requestId, request, status_code::BadServiceUnsupported), buf);
}

std::expected<std::shared_ptr<Message>, velmora::Error> Send(std::stop_token stop, SecureChannel& ch, std::span<uint8_t> buf,
                                                    const std::shared_ptr<Message>& request) {
    const uint32_t id = request->RequestId();
    auto q = std::make_shared<ReplyQueue>();
    ch.Subscribe(id, q);
    auto done = [&] {
        ch.Unsubscribe(id);
        q->Close();
    };
    if (velmora::Error e = WriteMessage(ch, request, buf)) {
        done();
        return std::unexpected(e);
    }
    auto reply = q->Take(stop);
    done();
    if (!reply) return std::unexpected(velmora::Error::Text("context canceled"));
    return reply;
}

std::optional<status_code::StatusCode> ErrorReportStatus(const velmora::Error& why) {
    if (!why) return std::nullopt;
    // Nobody is left to tell: the peer went, or this side closed the channel.
    if (why.Is(tcp::Closed()) || why.Is(tcp::EndOfFile())) return std::nullopt;
    if (auto code = why.AsStatus()) {
        // Good and Uncertain end a connection in order (a CloseSecureChannel), not in error.
        if ((*code & 0x80000000u) == 0) return std::nullopt;
        return status_code::StatusCode{*code};
    }
    if (why.Is(tcp::Timeout())) return status_code::BadTimeout;
    if (why.Is(ShortBuffer())) return status_code::BadTcpMessageTooLarge;
    return status_code::BadTcpInternalError;
}

void ReportError(SecureChannel& ch, const velmora::Error& why, std::span<uint8_t> buf) {
    if (ch.Role() == ConnectionRole::Client) return;
    const std::optional<status_code::StatusCode> code = ErrorReportStatus(why);
    if (!code || !ch.TakeErrorReport()) return;
    auto m = MSG::Connection(message_type::Error, std::make_shared<ui::Error>(*code, why.Message()));
    // The connection ends whatever becomes of this write; its error adds nothing.
    (void)WriteMessage(ch, m, buf);
}

velmora::Error CloseSecureChannel(SecureChannel* ch, Endpoint* ep) {
    if (!ch) return velmora::Error::Text("secure channel is nil");
    if (ep) ep->DeleteSecureChannel(*ch);
    return ch->Close();
}

velmora::Error CloseSecureChannel(const std::shared_ptr<SecureChannel>& ch, const std::shared_ptr<Endpoint>& ep,
                                  const std::shared_ptr<Application>& app) {
    if (velmora::Error e = CloseSecureChannel(ch.get(), ep.get())) return e;
    if (!app) return velmora::Error();
    const std::shared_ptr<EventManager> events = app->EventManager();
    if (!events) return velmora::Error();
    const SecureChannelCloseEvent hook = events->GetCloseChannelEvent();
    // The connection's own thread reports the same close when its chain unwinds; the
    // hook hears of each channel once.
    if (hook && ch->TakeCloseReport()) hook(ep, ch);
    return velmora::Error();
}

}  // namespace velmora::ui
