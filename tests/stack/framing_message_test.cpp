// The message record: secure layouts, decoding by type word, sizes, splitting into
// chunks, the sequence counters and the trace lines.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "messages/tns/discovery.h"
#include "stack/ui/connection.h"
#include "stack/ui/message.h"
#include "stack/uapolicy/name.h"
#include "types/checks.h"

namespace velmora::ui {
namespace {

using checks::Bytes;
using checks::Cat;
using checks::Hex;

// Gives the characters alone, with no length prefix or terminator, so a wire form that needs a
// string length spells it out in hex beside the call, as 2F000000 does for the 47 characters of
// the None URI.
Bytes Ascii(std::string_view s) { return {s.begin(), s.end()}; }

// A body of given bytes, to size and split messages without a real record.
struct Blob : opc::UA {
    Bytes Data;
    explicit Blob(Bytes d) : Data(std::move(d)) {}
    opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override {
        // off is compared first because both sides are unsigned: with off past the end, buf.size()
        // - off would wrap to a huge number and the copy would run outside the buffer.
        if (off > buf.size() || buf.size() - off < Data.size()) return opc::Fail("blob: ", ShortBuffer());
        std::copy(Data.begin(), Data.end(), buf.begin() + off);
        return off + Data.size();
    }
    // Consumes nothing and leaves Data as it was, so a Blob serves for sizing, encoding and
    // splitting but not for a round trip.
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf, size_t off) override { return off; }
    size_t SizeDefaultBinary() const override { return Data.size(); }
    std::string String() const override { return "blob"; }
};

// The token shows up in two places of the expectations: Ssh(3) is 03000000 after the channel id on
// the wire and SSH3 in the trace line.
std::shared_ptr<opc::UA> Ssh(uint32_t token) { return std::make_shared<SymmetricSecurityHeader>(token); }

// The certificate and the thumbprint stay unset, which the wire form shows as two null byte
// strings, FFFFFFFF FFFFFFFF, after the policy URI.
std::shared_ptr<opc::UA> NoneAsh() {
    auto h = std::make_shared<AsymmetricSecurityHeader>();
    h->SecurityPolicyURI = Ascii(uapolicy::NoneURI);
    return h;
}

// A CloseSecureChannelRequest with a zero request header is 29 bytes; its encoding id
// i=452 is the four-byte form 01 00 C4 01.
const Bytes kCloseBody = Hex("0000 0000000000000000 00000000 00000000 FFFFFFFF 00000000 000000");
// Kept at namespace scope because chunks are built from spans over it, so the bytes outlive every
// message that refers to them.
const Bytes kZeros(16384);

// The record is decoded from kCloseBody instead of being filled in, so its fields hold just what a
// round trip gives back. The check inside is an EXPECT because gtest's ASSERT macros return
// without a value and do not compile in a function that returns one.
std::shared_ptr<tns::CloseSecureChannelRequest> CloseRequest() {
    auto r = std::make_shared<tns::CloseSecureChannelRequest>();
    auto d = r->UnmarshalDefaultBinary(kCloseBody, 0);
    EXPECT_TRUE(d.has_value());
    return r;
}
// The zero timestamp prints as 1601-01-01, the epoch that OPC UA counts its DateTime ticks from.
const std::string kCloseText = "CloSecChnReq {1601-01-01T00:00:00Z 0 Empty  0 EO}";

// Stores the computed size in m before encoding, since the cases are built with size 0. The change
// stays in the caller's message, so a trace line made afterwards shows the real size.
Bytes Chunked(MSG& m) {
    m.SetMessageSize(static_cast<uint32_t>(m.SizeDefaultBinary()));
    return checks::Encode(m);
}

// The sizes add up from the parts. The close message is 8 bytes of type and size, 4 of channel id,
// 4 of token, 8 of sequence header, 4 of encoding id and 29 of body: 57, or 0x39. The open message
// has a 59-byte security header in place of the token: 4 + 47 for the URI and two null lengths,
// which gives 112, or 0x70.
TEST(MessageRecord, SecureLayouts) {
    const Bytes chunkBytes = Hex("AABBCC");
    struct Case {
        const char* name;
        MSG msg;
        Bytes wire;
        std::string line;
        bool roundTrip;  // a final chunk with a raw body has no encoding id to read back
    } cases[] = {
        {"close",
         MSG(message_type::Close, 0, 5, Ssh(3), 51, 2, "i=452", CloseRequest()),
         Cat({Hex("434C4F46 39000000 05000000 03000000 33000000 02000000 0100C401"), kCloseBody}),
         "CLOF   57 5 SSH3 51:2 i=452 " + kCloseText, true},
        {"open, None policy, no certificates",
         MSG(message_type::Open, 0, 0, NoneAsh(), 1, 1, "i=452", CloseRequest()),
         Cat({Hex("4F504E46 70000000 00000000 2F000000"), Ascii(uapolicy::NoneURI),
              Hex("FFFFFFFF FFFFFFFF 01000000 01000000 0100C401"), kCloseBody}),
         "OPNF  112 0 ASH{None  } 1:1 i=452 " + kCloseText, true},
        {"abort with error",
         MSG(message_type::Abort, 0, 7, Ssh(2), 9, 4, "",
             std::make_shared<Error>(status_code::BadTcpMessageTooLarge, "x")),
         Hex("4D534741 21000000 07000000 02000000 09000000 04000000 00008080 01000000 78"),
         "MSGA   33 7 SSH2 9:4 (BadTcpMessageTooLarge) The size of the message chunk specified in the header is too "
         "large. Reason: x",
         true},
        {"intermediate chunk",
         MSG(message_type::Intermediate, 0, 7, Ssh(2), 41, 9, "", std::make_shared<Chunk>(chunkBytes)),
         Hex("4D534743 1B000000 07000000 02000000 29000000 09000000 AABBCC"), "MSGC   27 7 SSH2 41:9 chunk size 3", true},
        {"final chunk with raw body writes no encoding id",
         MSG(message_type::Final, 0, 7, Ssh(2), 42, 9, "", std::make_shared<Chunk>(chunkBytes)),
         Hex("4D534746 1B000000 07000000 02000000 2A000000 09000000 AABBCC"), "MSGF   27 7 SSH2 42:9 chunk size 3", false},
    };
    for (auto& c : cases) {
        // Encoding has to come before the trace line check, because Chunked is what puts the size
        // into the message; in the other order the line would show 0.
        Bytes got = Chunked(c.msg);
        EXPECT_EQ(got, c.wire) << c.name;
        EXPECT_EQ(MessageString(c.msg), c.line) << c.name;
        if (!c.roundTrip) continue;
        MSG back;
        auto r = back.UnmarshalDefaultBinary(c.wire, 0);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
        EXPECT_EQ(MessageString(back), c.line) << c.name;
        // Encoding the decoded message catches what the trace line does not print. Chunked is not
        // used here, as decoding has already stored the size.
        EXPECT_EQ(checks::Encode(back), c.wire) << c.name;
    }
}

TEST(MessageRecord, DecodingByTypeWord) {
    // An unknown word is answered, not failed.
    MSG abc;
    // The size field says 16, the 8 bytes of type and size plus the 8 that follow. Decoding stops
    // after the first 8 and leaves the rest unread, which the returned offset shows.
    Bytes wire = Cat({Ascii("ABCF"), Hex("10000000 0102030405060708")});
    auto r = abc.UnmarshalDefaultBinary(wire, 0);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, 8u);
    // The decoder puts an Error record in place of the body, so a caller that gets a successful
    // result still has to look at the body's type.
    auto* e = dynamic_cast<const Error*>(abc.Body());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode.Code, 0x807E0000u);
    EXPECT_EQ(e->Reason, "invalid message type ABCF");

    // A connection message clears what a secure one left behind.
    MSG m;
    Bytes close = Cat({Hex("434C4F46 39000000 05000000 03000000 33000000 02000000 0100C401"), kCloseBody});
    ASSERT_TRUE(m.UnmarshalDefaultBinary(close, 0).has_value());
    Bytes ack = Hex("41434B46 1C000000 00000000 00000100 00000100 00000000 00000000");
    ASSERT_TRUE(m.UnmarshalDefaultBinary(ack, 0).has_value());
    // The close message had set channel 5, token 3, sequence number 51, request 2 and i=452. A
    // decoder that only wrote the fields an ACK has would leave them standing in the reused
    // message.
    EXPECT_EQ(m.SecureChannelId(), 0u);
    EXPECT_EQ(m.SecurityHeader(), nullptr);
    EXPECT_EQ(m.SequenceNumber(), 0u);
    EXPECT_EQ(m.RequestId(), 0u);
    EXPECT_EQ(m.TypeId(), "");
    EXPECT_NE(dynamic_cast<const Acknowledge*>(m.Body()), nullptr);

    // An encoding id the registry does not know.
    MSG unknown;
    // The encoding id 01 00 0F 27 is the four-byte form with the identifier in little-endian
    // order: 0x270F is 9999.
    Bytes final = Hex("4D534746 1C000000 05000000 03000000 33000000 02000000 01000F27 00");
    auto u = unknown.UnmarshalDefaultBinary(final, 0);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), "new: invalid nodeId i=9999");
    // Here the call fails and the body is set as well, so the caller has both an error to report
    // and a record with a status code.
    auto* ue = dynamic_cast<const Error*>(unknown.Body());
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->StatusCode.Code, 0x800B0000u);
    EXPECT_FALSE(ue->Reason.has_value());

    // A short buffer fails with the scalar codec's words; what came before stays set.
    MSG cut;
    // The 13 bytes hold the type, the size, the channel id and one byte of the token, so the
    // failure comes from the security header after the channel id was already stored.
    Bytes head = Hex("434C4F46 39000000 05000000 03");
    auto c = cut.UnmarshalDefaultBinary(head, 0);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "uint32 unmarshal default binary: short buffer");
    EXPECT_EQ(cut.SecureChannelId(), 5u);
}

// An intermediate chunk views the received bytes between its headers and the end its
// MessageSize names; a size that names bytes outside that range is refused.
TEST(MessageRecord, IntermediateChunkViewsItsBytes) {
    // The size field at offset 4 is zero here and is overwritten for each case. The headers take
    // 24 bytes, so size 30 leaves a chunk of 6, size 26 a chunk of 2 with 4 bytes of the buffer
    // left out, and size 24 an empty but valid chunk. With size 23 an unchecked 23 - 24 would wrap
    // to almost 4 GiB.
    const Bytes headers = Hex("4D534743 00000000 07000000 02000000 29000000 09000000");
    struct Case {
        const char* name;
        uint32_t size;
        size_t bufferLength;
        bool ok;
    } cases[] = {
        {"exact", 30, 30, true},
        {"shorter than the buffer", 26, 30, true},
        {"headers only", 24, 24, true},
        {"beyond the buffer", 31, 30, false},
        {"huge", 0xFFFFFFFF, 30, false},
        {"before the end of the headers", 23, 30, false},
        {"zero", 0, 30, false},
    };
    for (const auto& c : cases) {
        Bytes wire = headers;
        // Resizing may move the storage, so it comes before any pointer into wire is taken. The
        // copy below writes the size in host byte order, which matches the wire on a little-endian
        // machine.
        wire.resize(c.bufferLength, 0x5A);
        std::memcpy(wire.data() + 4, &c.size, 4);
        MSG m;
        auto r = m.UnmarshalDefaultBinary(wire, 0);
        if (!c.ok) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().AsStatus(), 0x80070000u) << c.name << ": " << r.error().Message();
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
        EXPECT_EQ(*r, 24u) << c.name << ": the offset ends after the request id";
        auto* chunk = dynamic_cast<const Chunk*>(m.Body());
        ASSERT_NE(chunk, nullptr) << c.name;
        EXPECT_EQ(chunk->Bytes().size(), c.size - 24u) << c.name;
        // Comparing addresses is what tells a view from a copy with equal contents. It also means
        // that the buffer must outlive the message, as wire does here.
        EXPECT_EQ(chunk->Bytes().data(), wire.data() + 24) << c.name << ": the chunk must view, not copy";
    }
}

// Both messages shrink to the 8 bytes of type and size. For the unknown word the channel id,
// security header, sequence header, encoding id and body are all left out, although the message
// has them.
TEST(MessageRecord, EncodingWithoutBodyAndUnknownWords) {
    struct Case {
        const char* name;
        MSG msg;
    } cases[] = {
        {"error without body", MSG(message_type::Error, 8, 0, nullptr, 0, 0, "", nullptr)},
        {"unknown word", MSG(message_type::Word("ABCF"), 8, 3, Ssh(1), 4, 5, "i=452", std::make_shared<Blob>(Bytes(9)))},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.msg.SizeDefaultBinary(), 8u) << c.name;
        // The 0xEE filling makes a write past the reported 8 bytes visible at buf[8].
        Bytes buf(64, 0xEE);
        auto r = c.msg.MarshalDefaultBinary(buf, 0);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(*r, 8u) << c.name;
        EXPECT_EQ(buf[8], 0xEE) << c.name;
    }
    // A secure message cannot go out without its security header.
    MSG bare(message_type::Final, 0, 1, nullptr, 1, 1, "i=452", std::make_shared<tns::CloseSecureChannelRequest>());
    // The buffer is far larger than the message needs, so the refusal comes from the missing
    // header and not from a lack of room.
    Bytes buf(128);
    EXPECT_FALSE(bare.MarshalDefaultBinary(buf, 0).has_value());
}

// The acknowledge is 8 + 5 * 4 = 28 bytes. A chunk adds 24 header bytes to its 8192. The last
// message has an encoding id as well: 24 + 4 + 100 = 128.
TEST(MessageRecord, Sizes) {
    EXPECT_EQ(MSG::Connection(message_type::Acknowledge, std::make_shared<Acknowledge>())->SizeDefaultBinary(), 28u);
    MSG c(message_type::Intermediate, 0, 1, Ssh(1), 1, 1, "", std::make_shared<Chunk>(std::span<const uint8_t>(kZeros).first(8192)));
    EXPECT_EQ(c.SizeDefaultBinary(), 8216u);
    MSG f(message_type::Final, 0, 1, Ssh(1), 1, 1, "i=631", std::make_shared<Blob>(Bytes(100)));
    EXPECT_EQ(f.SizeDefaultBinary(), 128u);
    EXPECT_EQ(Chunked(f).size(), 128u);
}

TEST(MessageRecord, SplitCutsOneEncodingIntoViews) {
    struct Case {
        const char* name;
        // bodySize includes the 4 bytes of the encoding id. chunkCount counts the intermediate
        // chunks and leaves out the final one, so the first case is 2 * 8192 + 3616 = 20000 in
        // three parts.
        uint32_t bodySize, chunkCount, chunkSize, finalSize;
    } cases[] = {
        {"two chunks and a final", 20000, 2, 8192, 3616},
        {"final only", 300, 0, 8192, 300},
        {"final of the last chunk's size", 16384, 1, 8192, 8192},
    };
    for (const auto& c : cases) {
        Bytes record(c.bodySize - 4);
        // Neighbouring bytes differ, so a slice that starts a few bytes off does not compare
        // equal.
        for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 13 + 1);
        const Bytes whole = Cat({Hex("01007702"), record});  // i=631 and the record
        MSG m(message_type::Final, 0, 7, Ssh(2), 0, 9, "i=631", std::make_shared<Blob>(record));
        auto parts = m.Split(c.bodySize, c.chunkCount, c.chunkSize, c.finalSize);
        ASSERT_TRUE(parts.has_value()) << c.name << ": " << parts.error().Message();
        ASSERT_EQ(parts->size(), c.chunkCount + 1u) << c.name;
        Bytes joined;
        const uint8_t* expectAt = nullptr;
        for (size_t i = 0; i < parts->size(); ++i) {
            const Message& p = *(*parts)[i];
            bool last = i + 1 == parts->size();
            uint32_t len = last ? c.finalSize : c.chunkSize;
            EXPECT_EQ(p.MessageType(), last ? message_type::Final : message_type::Intermediate) << c.name << " " << i;
            EXPECT_EQ(p.MessageSize(), len + 24) << c.name << " " << i;
            EXPECT_EQ(p.SecureChannelId(), 7u);
            EXPECT_EQ(p.SecurityHeader(), m.SecurityHeader()) << "chunks share the security header";
            // Split leaves the parts unnumbered; a sequence number has to be given to each one
            // later.
            EXPECT_EQ(p.SequenceNumber(), 0u);
            EXPECT_EQ(p.RequestId(), 9u);
            // The encoding id is already the first 4 bytes of the split body. A type id on a part
            // would have it written a second time.
            EXPECT_EQ(p.TypeId(), "");
            auto* chunk = dynamic_cast<const Chunk*>(p.Body());
            ASSERT_NE(chunk, nullptr);
            ASSERT_EQ(chunk->Bytes().size(), len) << c.name << " " << i;
            // There is nothing to compare the first part with. From then on each slice must begin
            // at the address where the one before it ended.
            if (expectAt) {
                EXPECT_EQ(chunk->Bytes().data(), expectAt) << c.name << ": chunks view one buffer";
            }
            expectAt = chunk->Bytes().data() + len;
            joined.insert(joined.end(), chunk->Bytes().begin(), chunk->Bytes().end());
            // Each chunk encodes as its 24 header bytes and its slice.
            auto copy = std::static_pointer_cast<MSG>((*parts)[i]);
            EXPECT_EQ(checks::Encode(*copy).size(), len + 24u);
        }
        EXPECT_EQ(joined, whole) << c.name;
    }
    MSG m(message_type::Final, 0, 7, Ssh(2), 0, 9, "i=631", std::make_shared<Blob>(Bytes(96)));
    // The body is 96 + 4 = 100 bytes as stated, but 2 * 8192 + 100 is not 100.
    EXPECT_FALSE(m.Split(100, 2, 8192, 100).has_value()) << "slices that do not tile the body";
    // The slices do tile the stated 50 bytes, so it is the 100-byte encoding that does not fit.
    EXPECT_FALSE(m.Split(50, 0, 8192, 50).has_value()) << "a body larger than the buffer";
}

TEST(SequenceCounters, WrapRules) {
    struct Case {
        uint32_t from, next;
    } seq[] = {{7, 8}, {4294966271u, 1}, {4294966270u, 4294966271u}, {0xFFFFFFFF, 0}, {0, 1}};
    // The wrap to 1 happens at exactly 4294966271, which is 2^32 - 1025. A counter that already
    // stands above it goes on counting, and from 0xFFFFFFFF it overflows to 0.
    for (const auto& c : seq) {
        SequenceHeader h;
        h.SetSequenceNumber(c.from);
        EXPECT_EQ(h.NextSequenceNumber(), c.next) << "after " << c.from;
        EXPECT_EQ(h.SequenceNumber, c.next);
    }
    // Request ids have no such rule: they overflow through 0 like a plain uint32.
    SequenceHeader r;
    r.RequestId = 0xFFFFFFFF;
    EXPECT_EQ(r.NextRequestId(), 0u);
    EXPECT_EQ(r.NextRequestId(), 1u);

    // SequenceNumbers follows a different rule from SequenceHeader: it counts up to 0xFFFFFFFF and
    // then skips 0.
    EXPECT_EQ(SequenceNumbers().NextSequenceNumber(), 1u);
    SequenceNumbers top(0xFFFFFFFE);
    EXPECT_EQ(top.NextSequenceNumber(), 0xFFFFFFFFu);
    EXPECT_EQ(top.NextSequenceNumber(), 1u);
}

TEST(SequenceCounters, ConcurrentCallersGetDistinctNumbersAcrossTheWrap) {
    constexpr int kThreads = 4, kEach = 20000;
    // The four threads draw 80000 numbers. The first 30000 reach 0xFFFFFFFF and the other 50000
    // run from 1, so the wrap falls amid the calls and the two ranges do not overlap.
    SequenceNumbers n(0xFFFFFFFFu - 30000);
    std::vector<std::vector<uint32_t>> got(kThreads);
    {
        // The block ends the life of the jthreads, which joins them, so got is read only after all
        // writes to it are done.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Each thread appends to its own vector, and the outer one is sized beforehand, so
                // the counter is the one thing they share.
                for (int i = 0; i < kEach; ++i) got[t].push_back(n.NextSequenceNumber());
            });
    }
    std::set<uint32_t> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), size_t(kThreads) * kEach);
    EXPECT_EQ(all.count(0), 0u);
}

TEST(TraceLines, Forms) {
    auto thumb = std::make_shared<AsymmetricSecurityHeader>();
    thumb->SecurityPolicyURI = Ascii(uapolicy::Basic256Sha256URI);
    thumb->SenderCertificate = Hex("010203");
    thumb->ReceiverCertificateThumbprint = Bytes(20, 0xAB);
    // The size is padded to five places, and a longer one pushes the line out instead of being
    // cut, as 1234567 does. AQID is the base64 of the three certificate bytes; q6ur covers just
    // the first three of the 20 thumbprint bytes. A null body adds nothing after the type id.
    MSG open(message_type::Open, 1234, 0, thumb, 1, 2, "i=446", nullptr);
    MSG big(message_type::Final, 16408, 3, Ssh(1), 5, 6, "", std::make_shared<Chunk>(std::span<const uint8_t>(kZeros)));
    MSG huge(message_type::Final, 1234567, 3, Ssh(1), 5, 6, "i=631", nullptr);
    MSG c(message_type::Intermediate, 8216, 7, Ssh(2), 41, 9, "", std::make_shared<Chunk>(std::span<const uint8_t>(kZeros).first(8192)));
    struct Case {
        const Message& m;
        std::string line;
    } cases[] = {
        {open, "OPNF 1234 0 ASH{Basic256Sha256 AQID q6ur} 1:2 i=446"},
        {big, "MSGF16408 3 SSH1 5:6 chunk size 16384"},
        {huge, "MSGF1234567 3 SSH1 5:6 i=631"},
        {c, "MSGC 8216 7 SSH2 41:9 chunk size 8192"},
    };
    for (const auto& k : cases) EXPECT_EQ(MessageString(k.m), k.line);

    // A chain prints one line per element.
    auto first = std::make_shared<MSG>(message_type::Intermediate, 8216, 7, Ssh(2), 41, 9, "",
                                       std::make_shared<Chunk>(std::span<const uint8_t>(kZeros).first(8192)));
    MSG whole(message_type::Final, 0, 7, Ssh(2), 0, 9, "i=631", nullptr);
    whole.SetNext(first);
    // String walks the chain from the message it is called on and ends each line with a newline,
    // while MessageString gives one line without it.
    EXPECT_EQ(whole.String(), "MSGF    0 7 SSH2 0:9 i=631\nMSGC 8216 7 SSH2 41:9 chunk size 8192\n");
    // Empty parts are dropped together with their separating space, so the line ends right after
    // the sequence and request numbers.
    EXPECT_EQ(MessageStringBuild("HELF", "123456", "0", "", "0", "0", "", ""), "HELF123456 0 0:0");
}

}  // namespace
}  // namespace velmora::ui
