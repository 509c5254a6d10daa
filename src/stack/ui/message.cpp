/*
 * Encodes, decodes, sizes, splits and prints whole messages of the binary protocol, from the type
 * word down to the body. The type word decides the layout: connection messages have an 8-byte
 * header and a body, while the others add a channel id, a security header and sequence numbers.
 * MarshalDefaultBinary, UnmarshalDefaultBinary and SizeDefaultBinary each branch on that word and
 * must be changed together. For a body too large for one chunk, Split encodes it once and hands
 * out messages that view slices of the shared buffer.
 */
#include "stack/ui/message.h"

#include <algorithm>
#include <cstring>

#include "messages/tns/registry.h"
#include "stack/ui/connection.h"
#include "stack/ui/fields.h"
#include "stack/uapolicy/name.h"
#include "types/opc/text.h"
#include "types/status_code/status_code.h"

namespace velmora::ui {

using detail::Reader;
using detail::Writer;

// The lowest byte comes first, the order in which the word lies in a little-endian stream:
// 0x464C4548 gives "HELF".
std::string message_type::Letters(uint32_t word) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((word >> (8 * i)) & 0xFF);
    return s;
}

// ---- security and sequence headers ----

opc::Result AsymmetricSecurityHeader::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    // These three fields vary in length, so unlike the symmetric header this one has no fixed size
    // and cannot use the 24-byte shortcut in MSG.
    return Writer{buf, off}(SecurityPolicyURI)(SenderCertificate)(ReceiverCertificateThumbprint).r;
}

opc::Result AsymmetricSecurityHeader::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    return Reader{buf, off}(SecurityPolicyURI)(SenderCertificate)(ReceiverCertificateThumbprint).r;
}

size_t AsymmetricSecurityHeader::SizeDefaultBinary() const {
    return opc::Size(SecurityPolicyURI) + opc::Size(SenderCertificate) + opc::Size(ReceiverCertificateThumbprint);
}

std::string AsymmetricSecurityHeader::String() const {
    // Enough of each certificate to tell them apart in a trace, not to leak them.
    auto head = [](const opc::ByteString& b) { return opc::Text(b).substr(0, 4); };
    return "ASH{" + uapolicy::Name(SecurityPolicyURI) + " " + head(SenderCertificate) + " " +
           head(ReceiverCertificateThumbprint) + "}";
}

opc::Result SymmetricSecurityHeader::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    return opc::Encode(buf, off, TokenId);
}

opc::Result SymmetricSecurityHeader::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    return opc::Decode(buf, off, TokenId);
}

std::string SymmetricSecurityHeader::String() const { return "SSH" + std::to_string(TokenId); }

opc::Result SequenceHeader::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    return Writer{buf, off}(SequenceNumber)(RequestId).r;
}

opc::Result SequenceHeader::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    return Reader{buf, off}(SequenceNumber)(RequestId).r;
}

std::string SequenceHeader::String() const {
    return std::to_string(SequenceNumber) + ":" + std::to_string(RequestId);
}

// Advances the header's own number and returns the new one. After WrapAt comes 1, so the wrap does
// not yield 0.
uint32_t SequenceHeader::NextSequenceNumber() {
    SequenceNumber = SequenceNumber == WrapAt ? 1 : SequenceNumber + 1;
    return SequenceNumber;
}

uint32_t SequenceHeader::NextRequestId() { return ++RequestId; }

// ---- chunks and counters ----

opc::Result Chunk::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    // Copies what fits and reports no error for the rest: a chunk of 30 bytes with room for 10
    // returns off + 10. The caller must therefore provide a buffer of the full size. Testing the
    // offset first keeps the unsigned subtraction from wrapping.
    size_t room = off < buf.size() ? buf.size() - off : 0;
    size_t n = std::min(room, view_.size());
    if (n) std::memcpy(buf.data() + off, view_.data(), n);
    return off + n;
}

opc::Result Chunk::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    size_t left = off < buf.size() ? buf.size() - off : 0;
    // The writable span sets how much is taken, so it must have its length before decoding. With
    // no writable bytes nothing is read and the offset stays put.
    size_t n = std::min(left, writable_.size());
    if (n) std::memcpy(writable_.data(), buf.data() + off, n);
    return off + n;
}

std::string Chunk::String() const { return "chunk size " + std::to_string(view_.size()); }

uint32_t SequenceNumbers::NextSequenceNumber() {
    // One compare-and-swap moves the counter and skips 0 in the same step, so two callers
    // at the wrap can never both be handed 1.
    uint32_t cur = current_.load();
    // A failed exchange reloads the current value into cur, so each round computes its successor
    // afresh. From 4294967295 the sum wraps to 0 and 1 is handed out instead.
    for (;;) {
        uint32_t next = cur + 1;
        if (next == 0) next = 1;
        if (current_.compare_exchange_weak(cur, next)) return next;
    }
}

// ---- MSG ----

namespace {

bool IsConnection(uint32_t t) {
    return t == message_type::Hello || t == message_type::Acknowledge || t == message_type::Error ||
           t == message_type::ReverseHello;
}

size_t SizeOf(const opc::UA* v) { return v ? v->SizeDefaultBinary() : 0; }

std::unexpected<velmora::Error> Missing(uint32_t type, const char* what) {
    return std::unexpected(velmora::Error::Text(message_type::Letters(type) + ": no " + what));
}

}  // namespace

std::shared_ptr<MSG> MSG::Connection(uint32_t messageType, std::shared_ptr<opc::UA> body) {
    // The size is filled in afterwards, since it is computed from the finished message. Channel,
    // sequence and request numbers are 0 because a connection message does not carry them.
    auto m = std::make_shared<MSG>(messageType, 0, 0, nullptr, 0, 0, std::string(), std::move(body));
    m->SetMessageSize(static_cast<uint32_t>(m->SizeDefaultBinary()));
    return m;
}

// A chunk body is raw bytes, with the encoding id already among them where there is one. The codec
// and the size must therefore not add an id again for a final chunk.
bool MSG::BodyIsChunk() const { return ExactCast<Chunk>(BodyPtr()) != nullptr; }

// The message size is written as it is held, not computed here, so it must be set before encoding.
opc::Result MSG::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    const uint32_t t = messageType_;
    const bool secure = t == message_type::Open || t == message_type::Close || t == message_type::Final ||
                        t == message_type::Intermediate || t == message_type::Abort;
    // Nearly every message has the symmetric header held here: its 24 header bytes go in
    // one go when they fit, as the field by field way below would write them.
    if (secure && HeaderPtr() == &symmetric_ && off <= buf.size() && buf.size() - off >= SymmetricHeadersSize) {
        // Six 4-byte numbers make up the 24 bytes. The condition above compares the offset before
        // subtracting, as the unsigned difference would wrap for an offset past the end.
        uint8_t* p = buf.data() + off;
        p = opc::StoreLE(p, t);
        p = opc::StoreLE(p, messageSize_);
        p = opc::StoreLE(p, secureChannelId_);
        p = opc::StoreLE(p, symmetric_.TokenId);
        p = opc::StoreLE(p, sequenceNumber_);
        opc::StoreLE(p, requestId_);
        return MarshalSecureBody(buf, off + SymmetricHeadersSize);
    }
    // Headers that do not fit also come this way, so the codec of the first field without room
    // supplies the error.
    Writer w{buf, off};
    w(messageType_)(messageSize_);
    if (!w.r) return w.r;
    if (IsConnection(t)) {
        if (!BodyPtr()) {
            // An error message may go out as its 8-byte header alone; the other connection
            // messages need a body.
            if (t == message_type::Error) return w.r;
            return Missing(t, "body");
        }
        return w(*BodyPtr()).r;
    }
    if (!secure) return w.r;  // an unknown word carries its 8-byte header alone
    const opc::UA* header = HeaderPtr();
    if (!header) return Missing(t, "security header");
    w(secureChannelId_);
    if (header == &symmetric_) w(symmetric_.TokenId);  // its whole encoding
    else w(*header);
    w(sequenceNumber_)(requestId_);
    // The offset is inside the result, so a failure has to leave before it is read on the next
    // line.
    if (!w.r) return w.r;
    return MarshalSecureBody(buf, *w.r);
}

opc::Result MSG::MarshalSecureBody(opc::WriteBuf buf, size_t off) const {
    const uint32_t t = messageType_;
    Writer w{buf, off};
    // An abort carries its error record directly, with no encoding id, and may have no body at
    // all.
    if (t == message_type::Abort) {
        if (BodyPtr()) w(*BodyPtr());
        return w.r;
    }
    if (t == message_type::Intermediate) {
        // A body that is not a chunk is left out without an error, and SizeDefaultBinary leaves it
        // out in the same way.
        if (BodyIsChunk()) w(*BodyPtr());
        return w.r;
    }
    // The encoding id is written from the text in place: a copy into an identifier value
    // first would be one more string per message.
    if (!(t == message_type::Final && BodyIsChunk())) w.r = ua::detail::MarshalNodeIdText(bodyTypeId_, buf, *w.r);
    if (!w.r) return w.r;
    // By now the encoding id may already be in the buffer, so after a failure its contents are
    // incomplete.
    if (!BodyPtr()) return Missing(t, "body");
    return w(*BodyPtr()).r;
}

opc::Result MSG::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    // The message size counts from the type word, so the chunk bounds further down need this
    // position and not the moving offset.
    const size_t start = off;
    Reader rd{buf, off};
    rd(messageType_)(messageSize_);
    if (!rd.r) return rd.r;
    const uint32_t t = messageType_;

    if (IsConnection(t)) {
        // The object may hold an earlier message, so whatever a connection message does not carry
        // is cleared.
        secureChannelId_ = 0;
        sequenceNumber_ = 0;
        requestId_ = 0;
        securityHeader_.reset();
        symmetricInline_ = false;
        bodyTypeId_.clear();
        // The type word alone selects the record, because connection messages have no encoding id.
        if (t == message_type::Hello) SetBody(std::make_shared<Hello>());
        else if (t == message_type::Acknowledge) SetBody(std::make_shared<Acknowledge>());
        else if (t == message_type::Error) SetBody(std::make_shared<Error>());
        else SetBody(std::make_shared<ReverseHello>());
        return rd(*MutableBody()).r;
    }

    const bool symmetric = t == message_type::Close || t == message_type::Final ||
                           t == message_type::Intermediate || t == message_type::Abort;
    if (!symmetric && t != message_type::Open) {
        // An unknown word is not a decoding failure: the result is the offset after the 8-byte
        // header, and the Error body tells the caller what happened.
        SetBody(std::make_shared<Error>(status_code::BadTcpMessageTypeInvalid,
                                        "invalid message type " + message_type::Letters(t)));
        return rd.r;
    }

    rd(secureChannelId_);
    if (symmetric) {
        // The header held inside the message is selected first and then filled by the read, which
        // avoids an allocation for the common message types.
        SetSymmetricHeader(0);
        rd(symmetric_);
    } else {
        auto h = std::make_shared<AsymmetricSecurityHeader>();
        // The header is installed before it is read; both pointers share one object, so the fields
        // decoded below appear in the message.
        securityHeader_ = h;
        symmetricInline_ = false;
        rd(*h);
    }
    rd(sequenceNumber_)(requestId_);
    // Later steps take the offset out of the result, so any header failure ends here.
    if (!rd.r) return rd.r;

    // An abort has no encoding id: its error record follows the sequence header directly.
    if (t == message_type::Abort) {
        bodyTypeId_.clear();
        auto e = std::make_shared<Error>();
        SetBody(e);
        return rd(*e).r;
    }
    if (t == message_type::Intermediate) {
        bodyTypeId_.clear();
        // The chunk's bytes run from here to the end that MessageSize gives; a size past
        // the buffer or short of the headers just read names no bytes at all.
        const size_t bodyStart = *rd.r;
        // With a symmetric header at the start of a 100-byte buffer the body begins at 24. Size 60
        // gives the 36 bytes from 24 to 60, size 20 ends before the body, and size 120 passes the
        // buffer. The first test also keeps the sum in the second within the buffer.
        if (messageSize_ > buf.size() - start || start + messageSize_ < bodyStart)
            return std::unexpected(velmora::Error::Wrap(
                "MSGC message size " + std::to_string(messageSize_) + " does not fit the " +
                    std::to_string(buf.size() - start) + " bytes received: ",
                status_code::BadDecodingError.ToError()));
        // The chunk views the received buffer and, unlike the pieces made by Split, is given no
        // owner for it, so that buffer must outlive the chunk's use.
        SetBody(std::make_shared<Chunk>(buf.subspan(bodyStart, start + messageSize_ - bodyStart)));
        // The offset returned is where the chunk's bytes begin, not where they end.
        return bodyStart;
    }

    // Open, close and final messages name their body by an encoding id, which selects the record
    // to create before its fields can be read.
    ua::ExpandedNodeId id;
    rd(id);
    if (!rd.r) return rd.r;
    bodyTypeId_ = id.Text;
    auto made = tns::New(ua::NodeId(id.Text));
    if (!made) {
        auto sc = status_code::FromError(made.error());
        // The message gets an Error body even though decoding fails, so a caller holding it can
        // still find a status. BadServiceUnsupported stands in when the error has no status code.
        SetBody(std::make_shared<Error>(sc ? *sc : status_code::BadServiceUnsupported, std::nullopt));
        return std::unexpected(made.error());
    }
    SetBody(std::move(*made));
    return rd(*MutableBody()).r;
}

// Mirrors the encoder branch by branch. With the 4-byte symmetric header the fixed part is 20 + 4
// = 24, to which a final message adds its encoding id and body, or just the chunk's bytes. A
// missing header or body counts as 0 here, even where encoding would fail.
size_t MSG::SizeDefaultBinary() const {
    const uint32_t t = messageType_;
    if (IsConnection(t)) return 8 + SizeOf(BodyPtr());
    constexpr size_t headers = 20;  // type word, size, channel id, sequence header
    const size_t sh = SizeOf(HeaderPtr());
    if (t == message_type::Abort) return headers + sh + SizeOf(BodyPtr());
    if (t == message_type::Intermediate) return headers + sh + (BodyIsChunk() ? BodyPtr()->SizeDefaultBinary() : 0);
    if (t == message_type::Final && BodyIsChunk()) return headers + sh + BodyPtr()->SizeDefaultBinary();
    if (t == message_type::Final || t == message_type::Open || t == message_type::Close)
        return headers + sh + ua::detail::SizeNodeIdText(bodyTypeId_) + SizeOf(BodyPtr());
    return 8;
}

// Cuts the encoded id and body into equal intermediate pieces and a final one. For 250 bytes, 2
// chunks of 100 need a final size of 50. The check multiplies in 64 bits, because 65536 chunks of
// 65536 would wrap to 0 in 32.
std::expected<std::vector<std::shared_ptr<Message>>, velmora::Error> MSG::Split(uint32_t bodySize, uint32_t chunkCount,
                                                                                uint32_t chunkSize,
                                                                                uint32_t finalSize) const {
    // Slices that do not tile the buffer exactly would view bytes outside it.
    if (uint64_t(chunkCount) * chunkSize + finalSize != bodySize)
        return std::unexpected(velmora::Error::Text(
            "split: " + std::to_string(chunkCount) + " chunks of " + std::to_string(chunkSize) + " and a final " +
            std::to_string(finalSize) + " bytes do not make " + std::to_string(bodySize)));
    if (!BodyPtr()) return std::unexpected(velmora::Error::Text("split: no body"));
    // Every piece shares ownership of this one buffer, so the bytes live until the last chunk is
    // gone. The body size must be the exact encoded length: unused space would stay zero and go
    // out with the pieces.
    auto buffer = std::make_shared<std::vector<uint8_t>>(bodySize);
    Writer w{*buffer, size_t(0)};
    w(ua::ExpandedNodeId(bodyTypeId_))(*BodyPtr());
    if (!w.r) return std::unexpected(w.r.error());

    std::vector<std::shared_ptr<Message>> out;
    out.reserve(size_t(chunkCount) + 1);
    auto piece = [&](uint32_t type, uint32_t from, uint32_t len) {
        auto chunk = std::make_shared<Chunk>(std::span<uint8_t>(buffer->data() + from, len), buffer);
        // Each piece repeats the channel and request id. The sequence number is left at 0, and the
        // type id is empty because the encoded id already lies at the start of the buffer.
        auto m = std::make_shared<MSG>(type, len + SymmetricHeadersSize, secureChannelId_, securityHeader_, 0,
                                       requestId_, std::string(), std::move(chunk));
        // A symmetric header held inside this message is not covered by the shared pointer passed
        // above, so its token has to be copied to each piece.
        if (!securityHeader_ && symmetricInline_) m->SetSymmetricHeader(symmetric_.TokenId);
        out.push_back(std::move(m));
    };
    for (uint32_t i = 0; i < chunkCount; ++i) piece(message_type::Intermediate, chunkSize * i, chunkSize);
    // There is always a final piece: with a chunk count of 0 it starts at 0 and holds the whole
    // body. In the 250-byte case it starts at 200.
    piece(message_type::Final, bodySize - finalSize, finalSize);
    return out;
}

std::string MSG::String() const {
    std::string s;
    std::shared_ptr<Message> hold;
    // The next message is fetched while the current one is still held. Assigning it to hold may
    // free the current one, which is no longer touched after that.
    for (const Message* m = this; m; hold = m->Next(), m = hold.get()) s += MessageString(*m) + "\n";
    return s;
}

std::string MessageString(const Message& m) {
    // A missing header or body becomes an empty string, which the builder below drops together
    // with its space.
    const opc::UA* sh = m.SecurityHeader();
    const opc::UA* body = m.Body();
    return MessageStringBuild(message_type::Letters(m.MessageType()), std::to_string(m.MessageSize()),
                              std::to_string(m.SecureChannelId()), sh ? sh->String() : std::string(),
                              std::to_string(m.SequenceNumber()), std::to_string(m.RequestId()), m.TypeId(),
                              body ? body->String() : std::string());
}

std::string MessageStringBuild(std::string_view messageType, std::string_view messageSize,
                               std::string_view secureChannelId, std::string_view securityHeader,
                               std::string_view sequenceNumber, std::string_view requestId,
                               std::string_view requestTypeId, std::string_view body) {
    std::string s(messageType);
    // Sizes are right-aligned to five places: 60 prints as "MSGF   60", while a five-digit size
    // follows the letters directly, as in "MSGF65536".
    if (messageSize.size() < 5) s.append(5 - messageSize.size(), ' ');
    s += messageSize;
    s += ' ';
    s += secureChannelId;
    // Each optional part brings its own leading space, so leaving one out makes no double gap.
    if (!securityHeader.empty()) {
        s += ' ';
        s += securityHeader;
    }
    s += ' ';
    s += sequenceNumber;
    s += ':';
    s += requestId;
    if (!requestTypeId.empty()) {
        s += ' ';
        s += requestTypeId;
    }
    if (!body.empty()) {
        s += ' ';
        s += body;
    }
    return s;
}

}  // namespace velmora::ui
