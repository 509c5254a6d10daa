// The reader's kept request: a decoded Read or Browse whose handling is over is decoded
// into again by the next request of its type. Nothing of the first may show in the
// second, a request someone else still holds is never written over, and only small
// one-chunk requests of those types are kept.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "messages/tns/browse.h"
#include "messages/tns/publish.h"
#include "messages/tns/read_write.h"
#include "stack/ui/message.h"
#include "stack/ui/secure_channel.h"
#include "stack/ui/secure_message.h"
#include "types/checks.h"

namespace velmora::ui {
namespace {

using checks::Bytes;

constexpr uint32_t kChannel = 7;

// One MSGF chunk carrying `body` under `encodingId`, as a client sends it.
Bytes Chunk(uint32_t sequence, uint32_t requestId, const char* encodingId, std::shared_ptr<opc::UA> body,
            uint32_t token = 1) {
    MSG m(message_type::Final, 0, kChannel, std::make_shared<SymmetricSecurityHeader>(token), sequence, requestId,
          encodingId, std::move(body));
    m.SetMessageSize(static_cast<uint32_t>(m.SizeDefaultBinary()));
    return checks::Encode(m);
}

std::expected<std::shared_ptr<Message>, velmora::Error> Decode(ChunkerPool& pool, Bytes bytes) {
    return MessagesChainUnmarshalDefaultBinary(bytes, ReadChunk{bytes.size(), bytes.size()}, &pool, nullptr);
}

tns::RequestHeader RichHeader() {
    tns::RequestHeader h;
    h.AuthenticationToken = ua::NodeId("s=a session token long enough to leave the short string buffer");
    h.Timestamp = opc::DateTime::FromUnix(1700000000, 5);
    h.RequestHandle = 41;
    h.ReturnDiagnostics = 0x3FF;
    h.AuditEntryId = std::string("audit entry of the first request");
    h.TimeoutHint = 9000;
    h.AdditionalHeader = ua::ExtensionObject{ua::ExpandedNodeId("i=5"), ua::ExtensionObjectEncoding{1}, Bytes{1, 2, 3}};
    return h;
}

tns::RequestHeader BareHeader() {
    tns::RequestHeader h;
    h.AuthenticationToken = ua::NodeId("g=72962b91-fa75-4ae6-8d28-b404dc7daf63");
    h.RequestHandle = 42;
    h.AdditionalHeader = ua::ExtensionObject{ua::ExpandedNodeId("i=0"), ua::ExtensionObjectEncoding{0}, std::nullopt};
    return h;
}

tns::ReadValueId ValueOf(const char* node, const char* range, const char* encoding) {
    tns::ReadValueId v;
    v.NodeId = ua::NodeId(node);
    v.AttributeId = attribute_id::AttributeId::Value;
    if (range) v.IndexRange = std::string(range);
    v.DataEncoding = ua::QualifiedName{0, encoding ? opc::String(encoding) : opc::String()};
    return v;
}

std::shared_ptr<tns::ReadRequest> RichRead() {
    auto r = std::make_shared<tns::ReadRequest>();
    r->RequestHeader = RichHeader();
    r->MaxAge = 250;
    r->TimestampsToReturn = 2;
    r->NodesToRead = std::vector{ValueOf("ns=2;s=first long node name of the first read", "1:2", "Default Binary"),
                                 ValueOf("i=2258", "0", "Default XML"), ValueOf("i=2259", nullptr, nullptr)};
    return r;
}

std::shared_ptr<tns::ReadRequest> BareRead() {
    auto r = std::make_shared<tns::ReadRequest>();
    r->RequestHeader = BareHeader();
    r->NodesToRead = std::vector{ValueOf("i=2258", nullptr, nullptr)};
    return r;
}

std::shared_ptr<tns::ReadRequest> NullListRead() {
    auto r = BareRead();
    r->NodesToRead.reset();
    return r;
}

std::shared_ptr<tns::BrowseRequest> RichBrowse() {
    auto r = std::make_shared<tns::BrowseRequest>();
    r->RequestHeader = RichHeader();
    r->View.ViewId = ua::NodeId("ns=3;s=a view with a long name of its own");
    r->View.Timestamp = opc::DateTime::FromUnix(1600000000);
    r->View.ViewVersion = 4;
    r->RequestedMaxReferencesPerNode = 100;
    tns::BrowseDescription a, b;
    a.NodeId = ua::NodeId("ns=2;s=a long node name to browse from, first");
    a.IncludeSubtypes = true;
    a.ReferenceTypeId = ua::NodeId("i=33");
    b.NodeId = ua::NodeId("i=85");
    r->NodesToBrowse = std::vector{a, b};
    return r;
}

std::shared_ptr<tns::BrowseRequest> BareBrowse() {
    auto r = std::make_shared<tns::BrowseRequest>();
    r->RequestHeader = BareHeader();
    tns::BrowseDescription d;
    d.NodeId = ua::NodeId("i=85");
    r->NodesToBrowse = std::vector{d};
    return r;
}

template <class T>
const T& Body(const Message& m) {
    return dynamic_cast<const T&>(*m.Body());
}

const tns::RequestHeader& HeaderOf(const opc::UA* body) {
    if (const auto* r = dynamic_cast<const tns::ReadRequest*>(body)) return r->RequestHeader;
    return dynamic_cast<const tns::BrowseRequest&>(*body).RequestHeader;
}

TEST(SpareRequest, TheNextRequestDecodedIntoTheKeptOneIsExactlyAsIfDecodedAnew) {
    struct Case {
        const char* name;
        const char* encodingId;
        std::shared_ptr<opc::UA> first, second;
    } cases[] = {
        {"read: rich, then bare", "i=631", RichRead(), BareRead()},
        {"read: bare, then rich", "i=631", BareRead(), RichRead()},
        {"read: rich, then a null list", "i=631", RichRead(), NullListRead()},
        {"browse: rich, then bare", "i=527", RichBrowse(), BareBrowse()},
        {"browse: bare, then rich", "i=527", BareBrowse(), RichBrowse()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkerPool pool;
        auto first = Decode(pool, Chunk(1, 10, c.encodingId, c.first));
        ASSERT_TRUE(first.has_value()) << first.error().Message();
        const Message* kept = first->get();
        pool.KeepSpare(std::move(*first));

        // The second comes under another token and with other numbers: every header
        // field must be its own.
        auto got = Decode(pool, Chunk(2, 11, c.encodingId, c.second, 2));
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        ChunkerPool freshPool;
        auto fresh = Decode(freshPool, Chunk(2, 11, c.encodingId, c.second, 2));
        ASSERT_TRUE(fresh.has_value());
        const Message& m = **got;
        const Message& want = **fresh;

        EXPECT_EQ(&m, kept) << "the kept message was not decoded into";
        EXPECT_EQ(m.TypeId(), want.TypeId());
        EXPECT_EQ(m.MessageType(), want.MessageType());
        EXPECT_EQ(m.MessageSize(), want.MessageSize());
        EXPECT_EQ(m.SecureChannelId(), want.SecureChannelId());
        EXPECT_EQ(m.SequenceNumber(), want.SequenceNumber());
        EXPECT_EQ(m.RequestId(), want.RequestId());
        ASSERT_TRUE(ExactCast<SymmetricSecurityHeader>(m.SecurityHeader()));
        EXPECT_EQ(ExactCast<SymmetricSecurityHeader>(m.SecurityHeader())->TokenId, 2u);
        EXPECT_FALSE(m.Next());
        EXPECT_FALSE(m.SizedOnWrite());
        // The whole record, as bytes and as text, and the one part that neither shows: a
        // header extension object without a body must not keep the last one's.
        EXPECT_EQ(checks::Encode(*m.Body()), checks::Encode(*want.Body()));
        EXPECT_EQ(m.Body()->String(), want.Body()->String());
        EXPECT_EQ(HeaderOf(m.Body()).AdditionalHeader, HeaderOf(want.Body()).AdditionalHeader);
        EXPECT_EQ(HeaderOf(m.Body()).AuditEntryId, HeaderOf(want.Body()).AuditEntryId);
        EXPECT_EQ(HeaderOf(m.Body()).AuthenticationToken.Text, HeaderOf(want.Body()).AuthenticationToken.Text);
        // And the same message written back is the chunk the client sent.
        EXPECT_EQ(checks::Encode(m), checks::Encode(want));
    }
}

TEST(SpareRequest, ARequestSomeoneStillHoldsIsNeverWrittenOver) {
    // A handler that keeps its request (a queued Publish is kept so) holds a count of its
    // own; the reader must then leave the message alone.
    ChunkerPool pool;
    auto first = Decode(pool, Chunk(1, 10, "i=631", RichRead()));
    ASSERT_TRUE(first.has_value());
    std::shared_ptr<Message> held = *first;
    const Bytes before = checks::Encode(*held);
    pool.KeepSpare(std::move(*first));

    auto second = Decode(pool, Chunk(2, 11, "i=631", BareRead()));
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->get(), held.get());
    EXPECT_EQ(checks::Encode(*held), before);
    EXPECT_EQ(held->RequestId(), 10u);
}

TEST(SpareRequest, OnlySmallOneChunkReadsAndBrowsesAreKept) {
    auto bigRead = BareRead();
    for (int i = 0; i < 400; ++i) bigRead->NodesToRead->push_back(ValueOf("ns=2;s=a node with a long name", "0", nullptr));
    auto publish = std::make_shared<tns::PublishRequest>();
    publish->RequestHeader = BareHeader();
    struct Case {
        const char* name;
        Bytes chunk;
        bool kept;
    } cases[] = {
        {"read", Chunk(1, 1, "i=631", BareRead()), true},
        {"browse", Chunk(1, 1, "i=527", BareBrowse()), true},
        {"publish: a handler may keep it", Chunk(1, 1, "i=826", publish), false},
        {"read of more than 8 KiB", Chunk(1, 1, "i=631", bigRead), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkerPool pool;
        auto m = Decode(pool, c.chunk);
        ASSERT_TRUE(m.has_value()) << m.error().Message();
        pool.KeepSpare(std::move(*m));
        EXPECT_EQ(pool.TakeSpare() != nullptr, c.kept);
    }
}

TEST(SpareRequest, AnotherTypeOrAFailedDecodeLeavesNothingKept) {
    ChunkerPool pool;
    auto read = Decode(pool, Chunk(1, 1, "i=631", RichRead()));
    ASSERT_TRUE(read.has_value());
    pool.KeepSpare(std::move(*read));
    // A large Read after a kept one is decoded as a new message and not kept: the kept
    // record would otherwise grow to its size and stay with the connection. The small
    // one stays kept for the next.
    auto big = BareRead();
    for (int i = 0; i < 400; ++i) big->NodesToRead->push_back(ValueOf("ns=2;s=a node with a long name", "0", nullptr));
    {
        ChunkerPool bigPool;
        auto small = Decode(bigPool, Chunk(1, 1, "i=631", BareRead()));
        ASSERT_TRUE(small.has_value());
        const Message* smallOne = small->get();
        bigPool.KeepSpare(std::move(*small));
        auto large = Decode(bigPool, Chunk(2, 2, "i=631", big));
        ASSERT_TRUE(large.has_value());
        EXPECT_NE(large->get(), smallOne) << "a large read was decoded into the kept one";
        EXPECT_EQ(Body<tns::ReadRequest>(**large).NodesToRead->size(), 401u);
        bigPool.KeepSpare(std::move(*large));
        auto still = bigPool.TakeSpare();
        ASSERT_TRUE(still);
        EXPECT_EQ(still.get(), smallOne);
        EXPECT_EQ(Body<tns::ReadRequest>(*still).NodesToRead->size(), 1u);
    }

    // A Browse after a kept Read is decoded as a new message, whole.
    auto browse = Decode(pool, Chunk(2, 2, "i=527", BareBrowse()));
    ASSERT_TRUE(browse.has_value());
    ChunkerPool freshPool;
    auto want = Decode(freshPool, Chunk(2, 2, "i=527", BareBrowse()));
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(checks::Encode(**browse), checks::Encode(**want));
    EXPECT_FALSE(pool.TakeSpare());

    // A cut Read fails as it would without a kept one, and the record it broke is gone.
    auto again = Decode(pool, Chunk(3, 3, "i=631", BareRead()));
    ASSERT_TRUE(again.has_value());
    pool.KeepSpare(std::move(*again));
    Bytes cut = Chunk(4, 4, "i=631", RichRead());
    cut.resize(cut.size() - 5);
    cut[4] = static_cast<uint8_t>(cut.size());
    cut[5] = static_cast<uint8_t>(cut.size() >> 8);
    auto failed = Decode(pool, cut);
    ChunkerPool freshCut;
    auto failedFresh = Decode(freshCut, cut);
    ASSERT_FALSE(failed.has_value());
    ASSERT_FALSE(failedFresh.has_value());
    EXPECT_EQ(failed.error().Message(), failedFresh.error().Message());
    EXPECT_FALSE(pool.TakeSpare());
}

}  // namespace
}  // namespace velmora::ui
