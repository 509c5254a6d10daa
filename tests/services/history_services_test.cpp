// HistoryRead and HistoryUpdate: details made from their extension object (decoded from
// the body's first byte), one back-end call for all nodes, the service's own response
// header, the refusals in their order and the per-element answers of an update.
#include <gtest/gtest.h>

#include "address_space/ui/event_manager.h"
#include "history/hd/results.h"
#include "services/service/history_services.h"
#include "services/service_fixture.h"

namespace velmora::service_test {
namespace {

using service::HistoryRead;
using service::HistoryUpdate;

template <class T>
ua::ExtensionObject Eo(const char* typeId, const T& details,
                       ua::ExtensionObjectEncoding enc = extension_object_encoding::ByteString) {
    return ua::NewExtensionObjectDefaultBinary(ua::ExpandedNodeId(typeId), enc, details);
}

ua::ExtensionObject Raw(const char* typeId, opc::ByteString body) {
    ua::ExtensionObject eo;
    eo.TypeId = ua::ExpandedNodeId(typeId);
    eo.Encoding = extension_object_encoding::ByteString;
    eo.Body = std::move(body);
    return eo;
}

class History : public ServiceFixture {
public:
    void SetUp() override {
        ServiceFixture::SetUp();
        hd = std::make_shared<RecordingHistory>();
        app->SetHistoryDatabase(hd);
    }
    std::shared_ptr<ui::Message> ReadWith(ua::ExtensionObject details, size_t nodes = 3, uint32_t timestamps = 0,
                                          uint32_t channelId = kChannelId) {
        auto req = std::make_shared<tns::HistoryReadRequest>();
        req->HistoryReadDetails = std::move(details);
        req->TimestampsToReturn = timestamps;
        std::vector<tns::HistoryReadValueId> ids(nodes);
        for (size_t i = 0; i < nodes; ++i) ids[i].NodeId = ua::NodeId("ns=1;s=H" + std::to_string(i));
        req->NodesToRead = std::move(ids);
        return Call(HistoryRead, req, channelId);
    }
    std::shared_ptr<ui::Message> UpdateWith(std::optional<std::vector<ua::ExtensionObject>> details,
                                            uint32_t channelId = kChannelId) {
        auto req = std::make_shared<tns::HistoryUpdateRequest>();
        req->HistoryUpdateDetails = std::move(details);
        return Call(HistoryUpdate, req, channelId);
    }
    std::shared_ptr<RecordingHistory> hd;
};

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
        handle = 100 + static_cast<uint32_t>(&c - cases);
        const auto& res = Answer<tns::HistoryReadResponse>(ReadWith(c.details), "i=667");
        ASSERT_EQ(hd->Calls.size(), 1u) << c.name;
        EXPECT_EQ(hd->Calls[0].Kind, c.kind) << c.name;
        EXPECT_EQ(hd->Calls[0].Nodes, (std::vector<std::string>{"ns=1;s=H0", "ns=1;s=H1", "ns=1;s=H2"})) << c.name;
        ASSERT_EQ(res.Results->size(), 3u) << c.name;
        for (const auto& r : *res.Results) EXPECT_EQ(r.StatusCode, sc::GoodNoData) << c.name;
    }
}

// A back end that notes the history batch it finds published while it reads.
class BatchWatcher final : public ui::HistoryDatabase {
public:
    struct Seen {
        uint64_t Number = 0;
        std::vector<std::string> Nodes;
        bool TheDetailsHandedIn = false;  // the batch holds the very record the call got
    };
    std::vector<std::optional<Seen>> Calls;

    tns::HistoryReadResponse ReadRawModified(std::stop_token, const ui::ApplicationRef&,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails& d) override {
        return Note(req, d);
    }
    tns::HistoryReadResponse ReadEvent(std::stop_token, const ui::ApplicationRef&, const tns::HistoryReadRequest& req,
                                       const tns::ReadEventDetails& d) override {
        return Note(req, d);
    }

private:
    tns::HistoryReadResponse Note(const tns::HistoryReadRequest& req, const opc::UA& details) {
        const ui::HistoryReadBatch* b = ui::CurrentHistoryReadBatch();
        if (!b) {
            Calls.emplace_back();
        } else {
            Seen s{b->Number, {}, b->Details == &details};
            for (const auto& id : b->Ids) s.Nodes.push_back(id.NodeId.Text);
            Calls.push_back(std::move(s));
        }
        return hd::ResultPerNode(req, sc::Good);
    }
};

// The back end, called as the switcher calls it, finds the request's nodes and its
// details published for the length of the call, under a number of that request's own,
// and nothing once the service has answered.
TEST_F(History, AReadPublishesItsNodesAndDetailsWhileTheBackEndRuns) {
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
        for (uint32_t k = 0; k < 2; ++k) {
            handle = 200 + k;
            const auto& res = Answer<tns::HistoryReadResponse>(ReadWith(c.details, 3 + k), "i=667");
            EXPECT_EQ(res.Results->size(), 3 + k);
        }
        EXPECT_EQ(ui::CurrentHistoryReadBatch(), nullptr);
        ASSERT_EQ(watcher->Calls.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            ASSERT_TRUE(watcher->Calls[k].has_value()) << "call " << k << " found no batch";
            std::vector<std::string> want;
            for (size_t i = 0; i < 3 + k; ++i) want.push_back("ns=1;s=H" + std::to_string(i));
            EXPECT_EQ(watcher->Calls[k]->Nodes, want) << "call " << k;
            EXPECT_TRUE(watcher->Calls[k]->TheDetailsHandedIn) << "call " << k;
        }
        EXPECT_NE(watcher->Calls[0]->Number, watcher->Calls[1]->Number);
    }
}

TEST_F(History, ReadRefusalsComeInTheirOrderAndBeforeTheBackEnd) {
    const auto raw = Eo("i=649", tns::ReadRawModifiedDetails{});
    opc::Bytes rawBytes = *raw.Body;
    rawBytes.pop_back();
    struct Case {
        const char* name;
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
        SetUp();
        c.setup(*this);
        EXPECT_EQ(FaultOf(ReadWith(c.details, 2, c.timestamps, c.channelId)), c.want) << c.name;
        EXPECT_TRUE(hd->Calls.empty()) << c.name;
    }
}

TEST_F(History, UpdateAnswersEachElementOnItsOwn) {
    tns::DeleteRawModifiedDetails del;
    del.NodeId = ua::NodeId("ns=1;s=D");
    tns::DeleteAtTimeDetails delAt;
    delAt.NodeId = ua::NodeId("ns=1;s=D");
    hd->UpdateStatus = sc::GoodNoData;
    const sc::StatusCode unsupported = sc::BadHistoryOperationUnsupported, invalid = sc::BadHistoryOperationInvalid;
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
    EXPECT_EQ(call, hd->Calls.size());
    // The back end's own result goes out whole.
    EXPECT_EQ((*res.Results)[0].OperationResults, (std::vector<sc::StatusCode>{sc::Good, sc::Good}));
    EXPECT_EQ(hd->Calls[0].Update.PerformInsertReplace, perform_update_type::PerformUpdateType::Replace);
}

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
        SetUp();
        c.setup(*this);
        EXPECT_EQ(FaultOf(UpdateWith(c.details, c.channelId)), c.want) << c.name;
        EXPECT_TRUE(hd->Calls.empty()) << c.name;
    }
}

}  // namespace
}  // namespace velmora::service_test
