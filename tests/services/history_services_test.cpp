// HistoryRead and HistoryUpdate: details made from their extension object (decoded from
// the body's first byte), one back-end call for all nodes, the service's own response
// header, the refusals in their order and the per-element answers of an update.
#include <gtest/gtest.h>

#include "history/hd/history_database_memory.h"
#include "history/hd/results.h"
#include "services/def/def.h"
#include "services/service/history_services.h"
#include "services/service_fixture.h"

namespace velmora::service_test {
namespace {

using service::HistoryRead;
using service::HistoryUpdate;

// Calls the HistoryRead and HistoryUpdate handlers and checks both their answers and what reached
// the database behind them. The fixture wraps encoded details into a request and sends it through
// Call; Answer then unpacks a normal response, while FaultOf reads the status of a refusal. Four
// back ends take turns behind the application: a recorder, a batch watcher, a pager and the
// in-memory database. Table-driven tests share one fixture, so they clear the recorded calls or
// run SetUp again before each case. In the paging tests the points pass through the session's own
// store, so a case can depend on points that earlier reads issued or spent.
template <class T>
ua::ExtensionObject Eo(const char* typeId, const T& details,
                       ua::ExtensionObjectEncoding enc = extension_object_encoding::ByteString) {
    return ua::NewExtensionObjectDefaultBinary(ua::ExpandedNodeId(typeId), enc, details);
}

// Takes the body as it is, so a test can send bytes that no encoder would produce: a cut body, an
// empty one, or std::nullopt for none at all. The encoding byte says ByteString in all three
// cases.
ua::ExtensionObject Raw(const char* typeId, opc::ByteString body) {
    ua::ExtensionObject eo;
    eo.TypeId = ua::ExpandedNodeId(typeId);
    eo.Encoding = extension_object_encoding::ByteString;
    eo.Body = std::move(body);
    return eo;
}

class History : public ServiceFixture {
public:
    // The refusal tests also call this by hand before each case, so it has to put back whatever a
    // case took off the application, and give `hd` a recorder with no calls in it.
    void SetUp() override {
        ServiceFixture::SetUp();
        hd = std::make_shared<RecordingHistory>();
        app->SetHistoryDatabase(hd);
    }
    // `timestamps` is a plain number so that a test can send values the service must refuse, such
    // as 4 or 9. The channel id can differ from the fixture's for the same reason.
    std::shared_ptr<ui::Message> ReadWith(ua::ExtensionObject details, size_t nodes = 3, uint32_t timestamps = 0,
                                          uint32_t channelId = kChannelId) {
        auto req = std::make_shared<tns::HistoryReadRequest>();
        req->HistoryReadDetails = std::move(details);
        req->TimestampsToReturn = timestamps;
        std::vector<tns::HistoryReadValueId> ids(nodes);
        // The index is part of the name, so a test sees from the recorded names whether nodes were
        // lost, repeated or reordered.
        for (size_t i = 0; i < nodes; ++i) ids[i].NodeId = ua::NodeId("ns=1;s=H" + std::to_string(i));
        req->NodesToRead = std::move(ids);
        return Call(HistoryRead, req, channelId);
    }
    // std::nullopt sends a null list and an empty vector sends a list of length 0. UpdateRefusals
    // needs both, and expects the same status for them.
    std::shared_ptr<ui::Message> UpdateWith(std::optional<std::vector<ua::ExtensionObject>> details,
                                            uint32_t channelId = kChannelId) {
        auto req = std::make_shared<tns::HistoryUpdateRequest>();
        req->HistoryUpdateDetails = std::move(details);
        return Call(HistoryUpdate, req, channelId);
    }
    std::shared_ptr<RecordingHistory> hd;
};

// Builds an update the recorder can be checked against: two values, so that a whole back-end
// result has two operation results, and the Replace kind, which UpdateAnswersEachElementOnItsOwn
// looks for after the body was decoded.
tns::UpdateDataDetails UpdateOf(const char* node) {
    tns::UpdateDataDetails d;
    d.NodeId = ua::NodeId(node);
    d.PerformInsertReplace = perform_update_type::PerformUpdateType::Replace;
    ua::DataValue v;
    v.EncodingMask = data_value_encoding_mask::Value;
    v.Value = ua::Variant::Scalar(1.5);
    d.UpdateValues = std::vector{v, v};
    return d;
}

TEST_F(History, EachReadKindReachesItsOperationWithAllNodesInOneCall) {
    tns::ReadAtTimeDetails atTime;
    atTime.ReqTimes = std::vector{opc::DateTime::FromUnix(1)};
    struct Case {
        const char* name;
        ua::ExtensionObject details;
        const char* kind;
    } cases[] = {
        {"raw", Eo("i=649", tns::ReadRawModifiedDetails{}), "ReadRawModified"},
        {"raw by its XML id", Eo("i=648", tns::ReadRawModifiedDetails{}), "ReadRawModified"},
        {"event", Eo("i=646", tns::ReadEventDetails{}), "ReadEvent"},
        {"processed", Eo("i=652", tns::ReadProcessedDetails{}), "ReadProcessed"},
        {"at time", Eo("i=655", atTime), "ReadAtTime"},
        {"annotations", Eo("i=23500", tns::ReadAnnotationDataDetails{}), "ReadAnnotationData"},
        // The body is read in the binary form whatever the encoding byte claims.
        {"binary body under the XML byte", Eo("i=649", tns::ReadRawModifiedDetails{}, extension_object_encoding::XmlElement),
         "ReadRawModified"},
        {"namespace 0 by its URI", Eo("nsu=http://opcfoundation.org/UA/;i=649", tns::ReadRawModifiedDetails{}),
         "ReadRawModified"},
    };
    for (const auto& c : cases) {
        hd->Calls.clear();
        // The pointer difference is the case's index, so the eight cases use the handles 100 to
        // 107. This works because `c` is a reference into the array; a copy would have an
        // unrelated address.
        handle = 100 + static_cast<uint32_t>(&c - cases);
        const auto& res = Answer<tns::HistoryReadResponse>(ReadWith(c.details), "i=667");
        // Stops the test here on a wrong count, because the next checks index the first call.
        ASSERT_EQ(hd->Calls.size(), 1u) << c.name;
        EXPECT_EQ(hd->Calls[0].Kind, c.kind) << c.name;
        EXPECT_EQ(hd->Calls[0].Nodes, (std::vector<std::string>{"ns=1;s=H0", "ns=1;s=H1", "ns=1;s=H2"})) << c.name;
        ASSERT_EQ(res.Results->size(), 3u) << c.name;
        for (const auto& r : *res.Results) EXPECT_EQ(r.StatusCode, sc::GoodNoData) << c.name;
    }
}

// A back end that notes the nodes of every read it is called with.
class BatchWatcher final : public ui::HistoryDatabase {
public:
    // One entry per back-end call, not per node, so a request split into several calls shows up as
    // extra entries.
    struct Seen {
        std::vector<std::string> Nodes;
        std::string Op;  // the read it was called with
    };
    std::vector<Seen> Calls;

    // Raw and event reads are the two operations this class records, so the cases that use it are
    // limited to those two kinds.
    tns::HistoryReadResponse ReadRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails&) override {
        return Note(req, "raw");
    }
    tns::HistoryReadResponse ReadEvent(const ui::RequestContext&, const ui::ApplicationRef&,
                                       const tns::HistoryReadRequest& req,
                                       const tns::ReadEventDetails&) override {
        return Note(req, "event");
    }

private:
    // Records the call, then answers Good once per node, so the service gets as many results as it
    // handed over nodes.
    tns::HistoryReadResponse Note(const tns::HistoryReadRequest& req, const char* op) {
        Seen s{{}, op};
        // A null node list counts as empty. value_or returns a temporary vector, which the
        // range-for keeps alive until the loop ends.
        for (const auto& id : req.NodesToRead.value_or(std::vector<tns::HistoryReadValueId>{}))
            s.Nodes.push_back(id.NodeId.Text);
        Calls.push_back(std::move(s));
        return hd::ResultPerNode(req, sc::Good);
    }
};

// The back end gets every node of a request in one call of the read its details name.
TEST_F(History, AReadHandsTheBackEndAllItsNodesInOneCall) {
    // Takes the place of the fixture's recorder, so the calls have to be looked up here and not in
    // `hd`.
    auto watcher = std::make_shared<BatchWatcher>();
    app->SetHistoryDatabase(watcher);
    const struct Case {
        const char* name;
        ua::ExtensionObject details;
    } cases[] = {
        {"raw", Eo("i=649", tns::ReadRawModifiedDetails{})},
        {"event", Eo("i=646", tns::ReadEventDetails{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watcher->Calls.clear();
        // The two requests differ in size, 3 nodes and then 4, so nodes carried over from the
        // first request or left out of the second would change the recorded lists.
        for (uint32_t k = 0; k < 2; ++k) {
            handle = 200 + k;
            const auto& res = Answer<tns::HistoryReadResponse>(ReadWith(c.details, 3 + k), "i=667");
            EXPECT_EQ(res.Results->size(), 3 + k);
        }
        ASSERT_EQ(watcher->Calls.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            std::vector<std::string> want;
            // For k = 1 this gives H0 to H3, the names ReadWith makes for four nodes.
            for (size_t i = 0; i < 3 + k; ++i) want.push_back("ns=1;s=H" + std::to_string(i));
            EXPECT_EQ(watcher->Calls[k].Nodes, want) << "call " << k;
            // The case's name doubles as the expected operation, so it must stay equal to the text
            // the watcher passes to Note.
            EXPECT_EQ(watcher->Calls[k].Op, c.name) << "call " << k;
        }
    }
}

// Most early cases carry a second fault that is checked later, and the expected status shows which
// check wins. The foreign channel also has no session table and time-stamps 9, yet the channel is
// reported. Time-stamps 4 come with no database, yet the time-stamps are reported. When changing
// the order of checks in the service, keep these pairs in mind.
TEST_F(History, ReadRefusalsComeInTheirOrderAndBeforeTheBackEnd) {
    const auto raw = Eo("i=649", tns::ReadRawModifiedDetails{});
    // Works on a copy, so `raw` stays whole for the other cases. With its last byte gone the body
    // ends inside its final field, and decoding has to fail.
    opc::Bytes rawBytes = *raw.Body;
    rawBytes.pop_back();
    struct Case {
        const char* name;
        // Gets the fixture as an argument and reads `app` and `token` when it runs, so it changes
        // the objects of the SetUp just done and not those present when the table was built.
        std::function<void(History&)> setup;
        ua::ExtensionObject details;
        uint32_t timestamps;
        uint32_t channelId;
        sc::StatusCode want;
    } cases[] = {
        {"foreign channel", [](History& t) { t.app->SetSessions(nullptr); }, raw, 9, 99,
         sc::BadSecureChannelIdInvalid},
        {"no session table", [](History& t) { t.app->SetSessions(nullptr); }, raw, 9, kChannelId, sc::BadInternalError},
        {"unknown token", [](History& t) { t.token = ua::NodeId("i=5"); }, raw, 9, kChannelId, sc::BadSessionIdInvalid},
        {"time-stamps 4", [](History& t) { t.app->SetHistoryDatabase(nullptr); }, raw, 4, kChannelId,
         sc::BadTimestampsToReturnInvalid},
        {"no history database", [](History& t) { t.app->SetHistoryDatabase(nullptr); }, raw, 3, kChannelId,
         sc::BadHistoryOperationUnsupported},
        {"unknown namespace URI", [](History&) {}, Eo("nsu=urn:nobody;i=649", tns::ReadRawModifiedDetails{}), 0,
         kChannelId, sc::BadNodeIdUnknown},
        {"update details", [](History&) {}, Eo("i=682", UpdateOf("ns=1;s=H0")), 0, kChannelId,
         sc::BadHistoryOperationInvalid},
        {"delete details", [](History&) {}, Eo("i=688", tns::DeleteRawModifiedDetails{}), 0, kChannelId,
         sc::BadHistoryOperationInvalid},
        // The registry's and the decoder's own errors are no status codes.
        {"unregistered type id", [](History&) {}, Raw("i=9999", opc::Bytes{}), 0, kChannelId, sc::BadInternalError},
        {"truncated body", [](History&) {}, Raw("i=649", rawBytes), 0, kChannelId, sc::BadInternalError},
        {"no body", [](History&) {}, Raw("i=649", std::nullopt), 0, kChannelId, sc::BadInternalError},
    };
    for (const auto& c : cases) {
        // Has to come before the case's own setup. Earlier cases removed the session table or the
        // database, or changed the token, and without a new start those faults would hide the one
        // under test.
        SetUp();
        c.setup(*this);
        EXPECT_EQ(FaultOf(ReadWith(c.details, 2, c.timestamps, c.channelId)), c.want) << c.name;
        EXPECT_TRUE(hd->Calls.empty()) << c.name;
    }
}

// A back end that pages: node "ns=1;s=P<n>" holds the values 0 .. n-1, a page holds
// NumValuesPerNode of them, and its resume bytes are "R" and the next value's index. It
// notes each node it is asked for with the continuation point it got.
class PagingHistory final : public ui::HistoryDatabase {
public:
    struct Asked {
        std::string Node;
        opc::ByteString ContinuationPoint;
    };
    // One inner list per back-end call, so tests can check both how many calls were made and which
    // nodes each of them held.
    std::vector<std::vector<Asked>> Calls;
    // While not Good, the status of every node that comes with resume bytes, as if its
    // store had failed under the read.
    sc::StatusCode FailResumed = sc::Good;

    // With two values a page, "P5" goes 0, 1 with the point {R, 2}, then 2, 3 with {R, 4}, then 4
    // with no point. All state is in the resume bytes, so the same bytes give the same page again.
    tns::HistoryReadResponse ReadRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails& d) override {
        auto& call = Calls.emplace_back();
        tns::HistoryReadResponse resp;
        std::vector<tns::HistoryReadResult> results;
        // The list is dereferenced unchecked, so this back end needs a request that has one; Read
        // in the fixture below always sets it.
        for (const auto& id : *req.NodesToRead) {
            call.push_back({id.NodeId.Text, id.ContinuationPoint});
            // The count is read from the digits after the last 'P', so "ns=1;s=P5" holds five
            // values. A name without such digits makes std::stoll throw.
            const int64_t n = std::stoll(id.NodeId.Text.substr(id.NodeId.Text.rfind('P') + 1));
            int64_t from = 0;
            tns::HistoryReadResult& r = results.emplace_back();
            // An empty point counts as no point, and the node is read from its first value.
            if (id.ContinuationPoint && !id.ContinuationPoint->empty()) {
                const opc::Bytes& cp = *id.ContinuationPoint;
                if (cp.size() != 2 || cp[0] != 'R') {
                    r.StatusCode = sc::BadContinuationPointInvalid;
                    continue;
                }
                // The index is a single byte, which is enough for nodes of up to 255 values; the
                // tests use at most nine.
                from = cp[1];
                // Checked after the bytes proved well formed and before any value is made, so a
                // failed node carries neither data nor a new point. Nodes read from the start are
                // not affected.
                if (FailResumed != sc::Good) {
                    r.StatusCode = FailResumed;
                    continue;
                }
            }
            // The page ends at the node's last value or after NumValuesPerNode of them, whichever
            // comes first. The count must be at least 1 for a read to move on; the fixture sends
            // 2.
            const int64_t to = std::min<int64_t>(n, from + d.NumValuesPerNode);
            std::vector<ua::DataValue> values;
            for (int64_t v = from; v < to; ++v) {
                ua::DataValue& dv = values.emplace_back();
                dv.EncodingMask = data_value_encoding_mask::Value;
                dv.Value = ua::Variant::Scalar(v);
            }
            r.StatusCode = sc::Good;
            r.HistoryData = hd::WrapHistoryData(std::move(values));
            // A point is given only while values remain. A node of four values read two at a time
            // ends with its second page, because 4 < 4 is false, and no empty third page follows.
            if (to < n) r.ContinuationPoint = opc::Bytes{'R', uint8_t(to)};
        }
        resp.Results = std::move(results);
        return resp;
    }
};

class HistoryPaging : public History {
public:
    // The base SetUp installs its recorder first and this back end then replaces it, so in these
    // tests the calls are found in `paging` and `hd` sees none.
    void SetUp() override {
        History::SetUp();
        paging = std::make_shared<PagingHistory>();
        app->SetHistoryDatabase(paging);
    }
    // One raw read of the nodes with these points, NumValuesPerNode 2.
    tns::HistoryReadResponse Read(const std::vector<std::pair<std::string, opc::ByteString>>& nodes,
                                  bool release = false) {
        auto req = std::make_shared<tns::HistoryReadRequest>();
        tns::ReadRawModifiedDetails d;
        d.NumValuesPerNode = 2;
        req->HistoryReadDetails = Eo("i=649", d);
        req->ReleaseContinuationPoints = release;
        std::vector<tns::HistoryReadValueId> ids;
        for (const auto& [node, cp] : nodes) {
            tns::HistoryReadValueId& id = ids.emplace_back();
            id.NodeId = ua::NodeId(node);
            id.ContinuationPoint = cp;
        }
        req->NodesToRead = std::move(ids);
        return Answer<tns::HistoryReadResponse>(Call(HistoryRead, req), "i=667");
    }
    // Returns an empty list for a missing body, for one that cannot be decoded and for a null
    // value list alike. An empty result therefore says nothing about the status, which the tests
    // check separately.
    static std::vector<int64_t> Values(const tns::HistoryReadResult& r) {
        tns::HistoryData data;
        std::vector<int64_t> out;
        if (!r.HistoryData.Body || !data.UnmarshalDefaultBinary(*r.HistoryData.Body, 0) || !data.DataValues) return out;
        // Both dereferences rely on PagingHistory, which stores each value as an Int64 scalar.
        for (const auto& v : *data.DataValues) out.push_back(*v.Value->First<int64_t>());
        return out;
    }
    std::shared_ptr<PagingHistory> paging;
};

// Pages of two nodes read together join to their whole lists; the client sees points of
// the session's own, the back end only its resume bytes.
TEST_F(HistoryPaging, PointsCarryEachNodeOnToItsLastPage) {
    // With pages of two, P5 needs three reads (0 1, 2 3, 4) and P3 needs two (0 1, 2). The last
    // round therefore asks for P5 alone.
    std::vector<std::pair<std::string, opc::ByteString>> nodes{{"ns=1;s=P5", std::nullopt}, {"ns=1;s=P3", std::nullopt}};
    std::vector<int64_t> joined[2];
    // The fixed bound keeps a point that never ends from looping for ever; the check for empty
    // nodes after the loop would then fail.
    for (int page = 0; page < 3; ++page) {
        auto res = Read(nodes);
        ASSERT_EQ(res.Results->size(), nodes.size()) << page;
        std::vector<std::pair<std::string, opc::ByteString>> next;
        for (size_t i = 0; i < nodes.size(); ++i) {
            const auto& r = (*res.Results)[i];
            EXPECT_EQ(r.StatusCode, sc::Good) << page;
            // Chosen by name and not by position, because a finished node drops out of the list
            // and the others move up.
            const size_t k = nodes[i].first == "ns=1;s=P5" ? 0 : 1;
            for (int64_t v : Values(r)) joined[k].push_back(v);
            if (r.ContinuationPoint) {
                EXPECT_EQ(r.ContinuationPoint->size(), 16u) << "the session's point, not the back end's bytes";
                next.emplace_back(nodes[i].first, r.ContinuationPoint);
            }
        }
        // The back end got its own bytes back for each node that went on.
        for (const auto& asked : paging->Calls.back()) {
            // The nodes of the first round come without a point, so there is nothing to compare
            // for them.
            if (asked.ContinuationPoint) {
                EXPECT_EQ((*asked.ContinuationPoint)[0], 'R') << page;
            }
        }
        nodes = std::move(next);
        if (nodes.empty()) break;
    }
    EXPECT_TRUE(nodes.empty());
    EXPECT_EQ(joined[0], (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(joined[1], (std::vector<int64_t>{0, 1, 2}));
    // Each point was spent by the read that used it, and the last pages gave no new ones, so the
    // store must be empty again.
    EXPECT_EQ(session->HistoryContinuationPoints().Len(), 0u);
}

// A point the session does not hold for the node is refused for that node alone; it
// never reaches the back end, which would read it afresh from the start.
TEST_F(HistoryPaging, APointNotHeldIsInvalidAndOnlyTheOtherNodesAreRead) {
    auto first = Read({{"ns=1;s=P9", std::nullopt}, {"ns=1;s=P7", std::nullopt}});
    const opc::ByteString p9 = (*first.Results)[0].ContinuationPoint, p7 = (*first.Results)[1].ContinuationPoint;
    ASSERT_TRUE(p9 && p7);
    auto used = Read({{"ns=1;s=P9", p9}});
    // placeholder
    ASSERT_TRUE((*used.Results)[0].ContinuationPoint);
    // Another session, on the same channel, with a point of its own.
    ua::NodeId otherToken("ns=1;g=6d1e8f52-0000-4000-8000-00000000ef01");
    session::Params sp;
    sp.SessionId = ua::NodeId("ns=1;i=2");
    sp.AuthenticationToken = otherToken;
    // The other session shares the channel, so a refusal of its point can come only from the point
    // belonging to another session.
    sp.SecureChannel = ch.Channel;
    auto other = session::NewSession(std::move(sp));
    other->Activate();
    sessions->Add(otherToken, other);
    auto& otherPoints = other->HistoryContinuationPoints();
    // Made for the same node and with the same resume bytes the first session's point had, so
    // neither of these can be the reason for the refusal.
    const opc::ByteString foreign = otherPoints.Add(ua::NodeId("ns=1;s=P9"), opc::Bytes{'R', 2}, 10, otherPoints.BeginRequest());
    ASSERT_TRUE(foreign);

    // As long as a real point, 16 bytes, so it cannot be refused for its length alone.
    opc::Bytes madeUp(16, 0x5a);
    struct Case {
        const char* name;
        std::string node;
        opc::ByteString point;
    } cases[] = {
        {"made up", "ns=1;s=P9", madeUp},
        {"the back end's own bytes", "ns=1;s=P9", opc::Bytes{'R', 2}},
        {"used already", "ns=1;s=P9", p9},
        {"another node's", "ns=1;s=P5", p7},
        {"another session's", "ns=1;s=P9", foreign},
    };
    for (const auto& c : cases) {
        paging->Calls.clear();
        // The back end is handed one node but the answer must hold two results, so its single
        // result has to land at the place of P3 and the refusal at the place of the other node.
        auto res = Read({{"ns=1;s=P3", std::nullopt}, {c.node, c.point}});
        ASSERT_EQ(res.Results->size(), 2u) << c.name;
        EXPECT_EQ((*res.Results)[0].StatusCode, sc::Good) << c.name;
        EXPECT_EQ(Values((*res.Results)[0]), (std::vector<int64_t>{0, 1})) << c.name;
        EXPECT_EQ((*res.Results)[1].StatusCode, sc::BadContinuationPointInvalid) << c.name;
        EXPECT_TRUE(Values((*res.Results)[1]).empty()) << c.name;
        EXPECT_FALSE((*res.Results)[1].ContinuationPoint) << c.name;
        ASSERT_EQ(paging->Calls.size(), 1u) << c.name;
        ASSERT_EQ(paging->Calls[0].size(), 1u) << c.name << ": only the other node is read";
        EXPECT_EQ(paging->Calls[0][0].Node, "ns=1;s=P3") << c.name;
        // Alone, the refused node costs no back-end call at all.
        paging->Calls.clear();
        auto alone = Read({{c.node, c.point}});
        EXPECT_EQ((*alone.Results)[0].StatusCode, sc::BadContinuationPointInvalid) << c.name;
        EXPECT_TRUE(paging->Calls.empty()) << c.name;
    }
    // A point given for another node stays good for its own.
    auto own = Read({{"ns=1;s=P7", p7}});
    // `p7` was offered twice for P5 in the loop, once beside another node and once alone. Neither
    // attempt may spend it, so P7 goes on at its values 2 and 3.
    EXPECT_EQ((*own.Results)[0].StatusCode, sc::Good);
    EXPECT_EQ(Values((*own.Results)[0]), (std::vector<int64_t>{2, 3}));
    sessions->Delete(otherToken);
}

// A read that fails on a node (its database stalled or restarted) did not read past the
// node's point: the point stays held, and the next read with it goes on where the page
// before it ended; once read, it is spent as any other.
TEST_F(HistoryPaging, APointSurvivesAReadThatFailedOnIt) {
    auto first = Read({{"ns=1;s=P9", std::nullopt}, {"ns=1;s=P7", std::nullopt}});
    const opc::ByteString p9 = (*first.Results)[0].ContinuationPoint, p7 = (*first.Results)[1].ContinuationPoint;
    ASSERT_TRUE(p9 && p7);
    // The second failure uses the same points as the first, so a point has to outlast repeated
    // failures and not just one.
    for (sc::StatusCode failure : {sc::BadTimeout, sc::Bad}) {
        paging->FailResumed = failure;
        // P3 stands between the failing nodes and has no point, so it is read normally. Its
        // success must not shift or hide the failures on either side.
        auto failed = Read({{"ns=1;s=P9", p9}, {"ns=1;s=P3", std::nullopt}, {"ns=1;s=P7", p7}});
        ASSERT_EQ(failed.Results->size(), 3u);
        EXPECT_EQ((*failed.Results)[0].StatusCode, failure);
        EXPECT_EQ((*failed.Results)[1].StatusCode, sc::Good);
        EXPECT_EQ((*failed.Results)[2].StatusCode, failure);
        // No new point comes with a failure; the client goes on with the one it already has.
        EXPECT_FALSE((*failed.Results)[0].ContinuationPoint);
    }
    paging->FailResumed = sc::Good;
    auto again = Read({{"ns=1;s=P9", p9}});
    EXPECT_EQ((*again.Results)[0].StatusCode, sc::Good);
    EXPECT_EQ(Values((*again.Results)[0]), (std::vector<int64_t>{2, 3}));
    auto used = Read({{"ns=1;s=P9", p9}});
    // The successful read just before spent the point, so the rule for failed reads does not make
    // points reusable.
    EXPECT_EQ((*used.Results)[0].StatusCode, sc::BadContinuationPointInvalid);
    auto other = Read({{"ns=1;s=P7", p7}});
    // `p7` took part in the same two failures but not in the retry of P9, and is still held on its
    // own account.
    EXPECT_EQ((*other.Results)[0].StatusCode, sc::Good);
    EXPECT_EQ(Values((*other.Results)[0]), (std::vector<int64_t>{2, 3}));
}

TEST_F(HistoryPaging, ReleaseFreesThePointsWithoutAskingTheBackEnd) {
    auto first = Read({{"ns=1;s=P9", std::nullopt}, {"ns=1;s=P7", std::nullopt}});
    const opc::ByteString p9 = (*first.Results)[0].ContinuationPoint, p7 = (*first.Results)[1].ContinuationPoint;
    ASSERT_TRUE(p9 && p7);
    paging->Calls.clear();
    // The third point was never issued by the session. Release answers Good for it as well, unlike
    // a read, which refuses such a point.
    auto released = Read({{"ns=1;s=P9", p9}, {"ns=1;s=P7", p7}, {"ns=1;s=P5", opc::Bytes(16, 1)}}, true);
    ASSERT_EQ(released.Results->size(), 3u);
    for (const auto& r : *released.Results) {
        EXPECT_EQ(r.StatusCode, sc::Good);
        EXPECT_TRUE(Values(r).empty());
        EXPECT_FALSE(r.ContinuationPoint);
    }
    EXPECT_TRUE(paging->Calls.empty());
    EXPECT_EQ(session->HistoryContinuationPoints().Len(), 0u);
    auto after = Read({{"ns=1;s=P9", p9}});
    // A released point is treated like a spent one: using it later is refused and does not start
    // the node again.
    EXPECT_EQ((*after.Results)[0].StatusCode, sc::BadContinuationPointInvalid);
}

// With room for one point, a request's second cut node keeps its page under
// BadNoContinuationPoints, and a later request's point frees the earlier one.
TEST_F(HistoryPaging, AFullStoreFreesAnEarlierRequestsPointOnly) {
    SetLimits(1000, 0, 1);
    auto first = Read({{"ns=1;s=P9", std::nullopt}, {"ns=1;s=P7", std::nullopt}});
    ASSERT_TRUE((*first.Results)[0].ContinuationPoint);
    // The first node's point belongs to the same request, so it is not pushed out to make room.
    // The second node still delivers its values 0 and 1, but the client gets no point to go on
    // from.
    EXPECT_EQ((*first.Results)[1].StatusCode, sc::BadNoContinuationPoints);
    EXPECT_EQ(Values((*first.Results)[1]), (std::vector<int64_t>{0, 1}));
    EXPECT_FALSE((*first.Results)[1].ContinuationPoint);
    auto second = Read({{"ns=1;s=P5", std::nullopt}});
    ASSERT_TRUE((*second.Results)[0].ContinuationPoint);
    // The newer request's point replaced the older one, so the count stays at the limit of one.
    EXPECT_EQ(session->HistoryContinuationPoints().Len(), 1u);
    auto stale = Read({{"ns=1;s=P9", (*first.Results)[0].ContinuationPoint}});
    EXPECT_EQ((*stale.Results)[0].StatusCode, sc::BadContinuationPointInvalid) << "freed for the newer request";
}

// A read without a count, over the assembly's default capabilities and messages, stops at
// the server's MaxReturnDataValues with a point; that answer of the largest scalar values
// (a Double with its status and both time-stamps with their picoseconds) is a small part
// of the message size the endpoints announce, so under any policy's chunk overhead (a
// few dozen bytes a chunk) it is sent rather than refused as too large.
TEST_F(History, AnAnswerAtTheDefaultCapIsSmallBesideTheDefaultMessageSize) {
    const ui::ServerCapabilities caps = def::NewServerCapabilities();
    app->SetServerCapabilities(caps);
    const uint32_t cap = caps.MaxReturnDataValues;
    ASSERT_GT(cap, 0u);
    auto memory = std::make_shared<history_database_memory::HistoryDatabase>();
    app->SetHistoryDatabase(memory);
    tns::UpdateDataDetails d;
    d.NodeId = ua::NodeId("ns=1;s=H0");
    d.PerformInsertReplace = perform_update_type::PerformUpdateType::Insert;
    // Five more than the cap, so the answer has to be cut and a point has to follow.
    std::vector<ua::DataValue> values(cap + 5);
    for (size_t i = 0; i < values.size(); ++i) {
        namespace m = data_value_encoding_mask;
        ua::DataValue& v = values[i];
        // Sets all six optional parts of a value, so each one takes its full encoded size and the
        // answer is as large as a Double's can be.
        v.EncodingMask = m::Value | m::Status | m::SourceTimestamp | m::SourcePicoseconds | m::ServerTimestamp |
                         m::ServerPicoseconds;
        v.Value = ua::Variant::Scalar(static_cast<double>(i) + 0.5);
        v.Status = sc::UncertainLastUsableValue;
        // One second apart, so no two values share a source time-stamp and the insert keeps them
        // all.
        v.SourceTimestamp = opc::DateTime::FromUnix(1700000000 + static_cast<int64_t>(i));
        v.SourcePicoseconds = 7;
        v.ServerTimestamp = opc::DateTime::FromUnix(1700000001 + static_cast<int64_t>(i));
        v.ServerPicoseconds = 9;
    }
    d.UpdateValues = std::move(values);
    // Filled directly through the database and not through HistoryUpdate, so the node needs no
    // variable in the address space.
    ASSERT_EQ(memory->UpdateData({}, app, {}, d).StatusCode, sc::Good);

    // The count per node is left at its default, so the server's own cap is what limits the page.
    tns::ReadRawModifiedDetails raw;
    raw.StartTime = opc::DateTime::FromUnix(1700000000);
    raw.EndTime = opc::DateTime::FromUnix(1800000000);
    auto m = ReadWith(Eo("i=649", raw), 1, /*Both*/ 2);
    auto res = Answer<tns::HistoryReadResponse>(m, "i=667");
    ASSERT_EQ(res.Results->size(), 1u);
    const tns::HistoryReadResult& r = (*res.Results)[0];
    EXPECT_EQ(r.StatusCode, sc::Good);
    tns::HistoryData data;
    ASSERT_TRUE(r.HistoryData.Body && data.UnmarshalDefaultBinary(*r.HistoryData.Body, 0) && data.DataValues);
    EXPECT_EQ(data.DataValues->size(), cap);
    EXPECT_TRUE(r.ContinuationPoint) << "the rest of the values follow";
    const uint32_t maxMessage = def::NewService().Acknowledge.MaxMessageSize;
    ASSERT_GT(maxMessage, 0u);
    // A quarter of the limit leaves wide room for what is added to the message when it is sent.
    // Raising the default cap or lowering the default message size can break this.
    EXPECT_LE(m->SizeDefaultBinary(), maxMessage / 4) << cap << " values";
}

// A variable of the fixture's namespace with the given history attributes.
void HistoryVariable(ui::Namespace& ns, const std::string& id, bool historizing, uint8_t accessLevel) {
    tns::VariableNode v;
    v.NodeId = ua::NodeId(id);
    v.NodeClass = NodeClass::Variable;
    v.BrowseName = ua::QualifiedName{1, id};
    v.Value = ua::Variant::Scalar(1.0);
    v.DataType = ua::NodeId("i=11");
    v.AccessLevel = accessLevel;
    v.Historizing = historizing;
    ui::SetVariableNode(ns, v);
}

TEST_F(History, UpdateAnswersEachElementOnItsOwn) {
    // Both nodes must exist and keep history, or their elements would be refused before the back
    // end is called.
    HistoryVariable(*as->Namespace(), "ns=1;s=U", true, 1);
    HistoryVariable(*as->Namespace(), "ns=1;s=D", true, 1);
    tns::DeleteRawModifiedDetails del;
    del.NodeId = ua::NodeId("ns=1;s=D");
    tns::DeleteAtTimeDetails delAt;
    delAt.NodeId = ua::NodeId("ns=1;s=D");
    // Differs from plain Good, so an answer with this status shows that the back end's own result
    // was passed on.
    hd->UpdateStatus = sc::GoodNoData;
    const sc::StatusCode unsupported = sc::BadHistoryOperationUnsupported, invalid = sc::BadHistoryOperationInvalid;
    // An element that cannot be decoded fails alone here with BadHistoryOperationInvalid, whereas
    // HistoryRead refuses the whole request with BadInternalError for the same kind of fault.
    struct Case {
        const char* name;
        ua::ExtensionObject details;
        sc::StatusCode want;
        const char* kind;  // the back-end call it makes, if any
    } cases[] = {
        {"update data", Eo("i=682", UpdateOf("ns=1;s=U")), sc::GoodNoData, "UpdateData"},
        {"delete raw", Eo("i=688", del), sc::GoodNoData, "DeleteRawModified"},
        {"delete at time", Eo("i=691", delAt), unsupported, nullptr},
        {"update structure", Eo("i=11300", tns::UpdateStructureDataDetails{}), unsupported, nullptr},
        {"update event", Eo("i=685", tns::UpdateEventDetails{}), unsupported, nullptr},
        {"delete event", Eo("i=694", tns::DeleteEventDetails{}), unsupported, nullptr},
        {"read details", Eo("i=649", tns::ReadRawModifiedDetails{}), invalid, nullptr},
        {"unregistered", Raw("i=9999", opc::Bytes{1, 2}), invalid, nullptr},
        {"broken body", Raw("i=682", opc::Bytes{1}), invalid, nullptr},
        {"unknown namespace", Eo("nsu=urn:nobody;i=682", UpdateOf("ns=1;s=U")), sc::BadNodeIdUnknown, nullptr},
    };
    std::vector<ua::ExtensionObject> all;
    for (const auto& c : cases) all.push_back(c.details);
    const auto& res = Answer<tns::HistoryUpdateResponse>(UpdateWith(all), "i=703");
    ASSERT_EQ(res.Results->size(), std::size(cases));
    // Counts the back-end calls matched so far. It moves on only at elements that should reach the
    // back end, so the calls must also come in the order of the elements.
    size_t call = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& r = (*res.Results)[i];
        EXPECT_EQ(r.StatusCode, c.want) << c.name;
        if (c.kind) {
            ASSERT_LT(call, hd->Calls.size()) << c.name;
            EXPECT_EQ(hd->Calls[call++].Kind, c.kind) << c.name;
        } else {
            EXPECT_FALSE(r.OperationResults && !r.OperationResults->empty()) << c.name;
        }
    }
    // Catches a call made for an element that should have been refused, which the loop alone would
    // not notice.
    EXPECT_EQ(call, hd->Calls.size());
    // The back end's own result goes out whole.
    EXPECT_EQ((*res.Results)[0].OperationResults, (std::vector<sc::StatusCode>{sc::Good, sc::Good}));
    EXPECT_EQ(hd->Calls[0].Update.PerformInsertReplace, perform_update_type::PerformUpdateType::Replace);
}

// No back end sees an update or a delete of a node that keeps no history: one a client
// made up, one of another class, a variable neither historizing nor open to history writes.
TEST_F(History, UpdatesOfNodesWithoutHistoryNeverReachTheBackEnd) {
    // Historizing alone is enough for an update, even though its access level has no history-write
    // bit.
    HistoryVariable(*as->Namespace(), "ns=1;s=Kept", true, 1);
    // The other way in: not historizing, but with the history-write bit 0x08 set.
    HistoryVariable(*as->Namespace(), "ns=1;s=Writable", false, 0x08);
    // 0x07 sets the three bits below 0x08, so the variable can be read and written and its history
    // read, but history writes stay closed.
    HistoryVariable(*as->Namespace(), "ns=1;s=Plain", false, 0x07);
    struct Case {
        const char* node;
        sc::StatusCode want;  // GoodNoData: the back end's answer
    } cases[] = {
        {"ns=1;s=Kept", sc::GoodNoData},
        {"ns=1;s=Writable", sc::GoodNoData},
        {"ns=1;s=Made.Up", sc::BadNodeIdUnknown},
        {"ns=1;s=Five", sc::BadNotWritable},  // an Object
        {"ns=1;s=Plain", sc::BadNotWritable},
    };
    hd->UpdateStatus = sc::GoodNoData;
    for (const auto& c : cases) {
        hd->Calls.clear();
        tns::DeleteRawModifiedDetails del;
        del.NodeId = ua::NodeId(c.node);
        const auto& res =
            Answer<tns::HistoryUpdateResponse>(UpdateWith(std::vector{Eo("i=682", UpdateOf(c.node)), Eo("i=688", del)}),
                                               "i=703");
        ASSERT_EQ(res.Results->size(), 2u) << c.node;
        for (const auto& r : *res.Results) EXPECT_EQ(r.StatusCode, c.want) << c.node;
        // An accepted node costs two calls, one for the update and one for the delete; a refused
        // node costs none, so both kinds go through the same check.
        EXPECT_EQ(hd->Calls.size(), c.want == sc::GoodNoData ? 2u : 0u) << c.node;
    }
}

// As with reads, paired faults fix the order: a null list sent with no database is answered
// BadNothingToDo, so the list is checked before the database. The node in `one` is never created,
// which does not matter, because these requests are refused as a whole.
TEST_F(History, UpdateRefusals) {
    const std::vector<ua::ExtensionObject> one{Eo("i=682", UpdateOf("ns=1;s=U"))};
    struct Case {
        const char* name;
        std::function<void(History&)> setup;
        std::optional<std::vector<ua::ExtensionObject>> details;
        uint32_t channelId;
        sc::StatusCode want;
    } cases[] = {
        {"foreign channel", [](History& t) { t.app->SetSessions(nullptr); }, std::nullopt, 99,
         sc::BadSecureChannelIdInvalid},
        {"no session table", [](History& t) { t.app->SetSessions(nullptr); }, std::nullopt, kChannelId,
         sc::BadInternalError},
        {"nothing to do", [](History& t) { t.app->SetHistoryDatabase(nullptr); }, std::nullopt, kChannelId,
         sc::BadNothingToDo},
        {"empty list", [](History&) {}, std::vector<ua::ExtensionObject>{}, kChannelId, sc::BadNothingToDo},
        {"no history database", [](History& t) { t.app->SetHistoryDatabase(nullptr); }, one, kChannelId,
         sc::BadHistoryOperationUnsupported},
        {"no address space", [](History& t) { t.app->SetAddressSpace(nullptr); }, one, kChannelId,
         sc::BadInternalError},
    };
    for (const auto& c : cases) {
        // Puts back the session table, database or address space that the case before removed; it
        // must run before the case's own setup.
        SetUp();
        c.setup(*this);
        EXPECT_EQ(FaultOf(UpdateWith(c.details, c.channelId)), c.want) << c.name;
        EXPECT_TRUE(hd->Calls.empty()) << c.name;
    }
}

}  // namespace
}  // namespace velmora::service_test
