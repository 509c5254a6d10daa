// The history switcher in both its forms, over back ends that record every call: which
// back end each node reaches, the one sub-request per back end, the merged lists, and the order
// and error rules of Init, Open and Close.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hd_helpers.h"
#include "history/hd/switcher/switcher.h"

namespace velmora::history_test {
namespace {

using Switcher = hd::switcher::HistoryDatabase;
using Form = Switcher::Kind;

// One call a back end received.
struct Call {
    // The name the Recorder was built with; several Recorders share one log, so this is what tells
    // their calls apart.
    std::string who;
    std::string op;                  // "Init", "ReadRawModified", ...
    std::vector<std::string> nodes;  // the request's nodes, or the details' node
    // Stays default-constructed for Init, Open, Close and updates. For a read it is a full copy,
    // so a test can look at header fields and index ranges after the call has returned.
    tns::HistoryReadRequest read;    // the request of a read
};

using CallLog = std::shared_ptr<std::vector<Call>>;

// Answers every node of a read with a result whose continuation point names the back end
// and the node, and one diagnostic info per call; an update with its own status.
class Recorder final : public ui::HistoryDatabase {
public:
    // Takes the log as a shared pointer: back ends given the same log append to one list, which is
    // how the order of calls across back ends becomes visible.
    Recorder(std::string name, CallLog log) : name_(std::move(name)), log_(std::move(log)) {}

    // Each is returned only after the call has been logged, so a back end that fails still shows
    // up in the log. A default Error stands for success.
    Error InitError, OpenError, CloseError;
    // Goes into the overall status and into both operation results of an update, so giving two
    // Recorders different values shows whose answer came back.
    status_code::StatusCode UpdateStatus = 0x00A70000;
    ui::HistoryCapabilities Caps;

    ui::HistoryCapabilities Capabilities() const override { return Caps; }
    Error Close() override {
        log_->push_back({name_, "Close", {}, {}});
        return CloseError;
    }
    Error Init(std::stop_token, const ui::ApplicationRef&) override {
        log_->push_back({name_, "Init", {}, {}});
        return InitError;
    }
    Error Open(std::stop_token) override {
        log_->push_back({name_, "Open", {}, {}});
        return OpenError;
    }
    tns::HistoryUpdateResult DeleteRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                               const tns::HistoryUpdateRequest&,
                                               const tns::DeleteRawModifiedDetails& d) override {
        return update("DeleteRawModified", d.NodeId);
    }
    tns::HistoryUpdateResult UpdateData(const ui::RequestContext&, const ui::ApplicationRef&,
                                        const tns::HistoryUpdateRequest&,
                                        const tns::UpdateDataDetails& d) override {
        return update("UpdateData", d.NodeId);
    }
    tns::HistoryReadResponse ReadAnnotationData(const ui::RequestContext&, const ui::ApplicationRef&,
                                                const tns::HistoryReadRequest& req,
                                                const tns::ReadAnnotationDataDetails&) override {
        return read("ReadAnnotationData", req);
    }
    tns::HistoryReadResponse ReadAtTime(const ui::RequestContext&, const ui::ApplicationRef&,
                                        const tns::HistoryReadRequest& req, const tns::ReadAtTimeDetails&) override {
        return read("ReadAtTime", req);
    }
    tns::HistoryReadResponse ReadEvent(const ui::RequestContext&, const ui::ApplicationRef&,
                                       const tns::HistoryReadRequest& req,
                                       const tns::ReadEventDetails&) override {
        return read("ReadEvent", req);
    }
    tns::HistoryReadResponse ReadProcessed(const ui::RequestContext&, const ui::ApplicationRef&,
                                           const tns::HistoryReadRequest& req,
                                           const tns::ReadProcessedDetails&) override {
        return read("ReadProcessed", req);
    }
    tns::HistoryReadResponse ReadRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                             const tns::HistoryReadRequest& req,
                                             const tns::ReadRawModifiedDetails& d) override {
        // The details are not part of a Call, so the last ones are kept here; the other read kinds
        // drop theirs.
        lastRaw = d;
        return read("ReadRawModified", req);
    }

    tns::ReadRawModifiedDetails lastRaw;

private:
    // Builds one result per requested node, in request order, plus a single diagnostic info, and
    // logs the call last. The read overrides all end here and differ in the operation name they
    // pass.
    tns::HistoryReadResponse read(const char* op, const tns::HistoryReadRequest& req) {
        Call c{name_, op, {}, req};
        tns::HistoryReadResponse resp;
        resp.Results.emplace();
        for (const auto& n : req.NodesToRead.value_or(std::vector<tns::HistoryReadValueId>{})) {
            c.nodes.push_back(n.NodeId.String());
            tns::HistoryReadResult r;
            r.StatusCode = 0x00A20000;
            // For back end "default" and node "ns=1;s=a" the continuation point holds the bytes of
            // "default:ns=1;s=a", which Tags turns back into text.
            const std::string tag = name_ + ":" + n.NodeId.String();
            r.ContinuationPoint = opc::Bytes(tag.begin(), tag.end());
            resp.Results->push_back(std::move(r));
        }
        ua::DiagnosticInfo info;
        info.EncodingMask = ua::DiagnosticInfo::SymbolicIdBit;
        // The size is read before this call is pushed, so the info carries the call's index in the
        // log: 0 for the first call after a clear, 1 for the second. Pushing first would shift
        // every number by one.
        info.SymbolicId = static_cast<int32_t>(log_->size());
        resp.DiagnosticInfos.emplace(1, info);
        resp.ResponseHeader.RequestHandle = 999;
        log_->push_back(std::move(c));
        return resp;
    }
    tns::HistoryUpdateResult update(const char* op, const ua::NodeId& node) {
        log_->push_back({name_, op, {node.String()}, {}});
        tns::HistoryUpdateResult r;
        r.StatusCode = UpdateStatus;
        r.OperationResults.emplace(2, UpdateStatus);
        return r;
    }

    std::string name_;
    CallLog log_;
};

// The tags of a response's results: "<back end>:<node>", or "Bad" for a node that had
// none.
std::vector<std::string> Tags(const tns::HistoryReadResponse& resp) {
    std::vector<std::string> out;
    for (const auto& r : resp.Results.value_or(std::vector<tns::HistoryReadResult>{})) {
        // Both conditions count: a result with another status but no continuation point becomes an
        // empty string instead, which matches no expected tag and so fails the comparison.
        if (r.StatusCode.Code == 0x80000000u && !r.ContinuationPoint) {
            out.push_back("Bad");
        } else {
            const opc::Bytes cp = r.ContinuationPoint.value_or(opc::Bytes{});
            out.emplace_back(cp.begin(), cp.end());
        }
    }
    return out;
}

// "<back end> <op> <nodes...>" per call.
std::vector<std::string> Calls(const CallLog& log) {
    // An operation without nodes yields just two words, such as "default Init"; a read of two
    // nodes yields "default ReadEvent ns=1;s=a ns=1;s=b".
    std::vector<std::string> out;
    for (const auto& c : *log) {
        std::string s = c.who + " " + c.op;
        for (const auto& n : c.nodes) s += " " + n;
        out.push_back(s);
    }
    return out;
}

// Each test runs once per form. SetUp installs only the Default; a test that wants the second back
// end puts mapped_ into the map under a node of its choice.
class SwitcherForms : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        sw_ = std::make_shared<Switcher>(GetParam());
        def_ = std::make_shared<Recorder>("default", log_);
        mapped_ = std::make_shared<Recorder>("mapped", log_);
        sw_->Default = def_;
    }
    bool Assembly() const { return GetParam() == Form::Assembly; }

    CallLog log_ = std::make_shared<std::vector<Call>>();
    std::shared_ptr<Switcher> sw_;
    std::shared_ptr<Recorder> def_, mapped_;
};

INSTANTIATE_TEST_SUITE_P(BothForms, SwitcherForms, ::testing::Values(Form::Project, Form::Assembly),
                         [](const auto& info) { return info.param == Form::Project ? "Project" : "Assembly"; });

// Node m sits between two nodes of the Default, so simply appending the back ends' answers would
// give a, b, m; the expected a, m, b needs each result put back at its node's place.
TEST_P(SwitcherForms, EveryReadKindCallsEachBackEndOnceAndMergesInNodeOrder) {
    sw_->Map["ns=1;s=m"] = mapped_;
    auto req = ReadOf({"ns=1;s=a", "ns=1;s=m", "ns=1;s=b"});
    // These fields get distinctive values, so that a sub-request rebuilt from the nodes alone
    // would fail the checks below.
    req.RequestHeader.RequestHandle = 42;
    req.TimestampsToReturn = 2;
    req.ReleaseContinuationPoints = true;
    req.HistoryReadDetails.TypeId = ua::ExpandedNodeId("i=649");
    (*req.NodesToRead)[1].IndexRange = "1:2";
    auto details = Range(At(1), At(2));
    details.NumValuesPerNode = 7;

    // The name serves as trace label and as the operation expected in the log, so it must equal
    // the string the Recorder's override passes to read.
    struct Kind {
        const char* name;
        std::function<tns::HistoryReadResponse()> read;
    };
    const Kind kinds[] = {
        {"ReadRawModified", [&] { return sw_->ReadRawModified({}, nullptr, req, details); }},
        {"ReadEvent", [&] { return sw_->ReadEvent({}, nullptr, req, {}); }},
        {"ReadProcessed", [&] { return sw_->ReadProcessed({}, nullptr, req, {}); }},
        {"ReadAtTime", [&] { return sw_->ReadAtTime({}, nullptr, req, {}); }},
        {"ReadAnnotationData", [&] { return sw_->ReadAnnotationData({}, nullptr, req, {}); }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        log_->clear();
        auto resp = k.read();
        const std::string op = k.name;
        // Each back end once, with its nodes in their order, in the order of its first node.
        EXPECT_EQ(Calls(log_), (std::vector<std::string>{"default " + op + " ns=1;s=a ns=1;s=b",
                                                         "mapped " + op + " ns=1;s=m"}));
        EXPECT_EQ(Tags(resp), (std::vector<std::string>{"default:ns=1;s=a", "mapped:ns=1;s=m", "default:ns=1;s=b"}));
        // A back end's j-th diagnostic info is its j-th node's: the one info of each call
        // goes with its first node; the sub-responses' headers dropped.
        ASSERT_TRUE(resp.DiagnosticInfos.has_value());
        ASSERT_EQ(resp.DiagnosticInfos->size(), 2u);
        // The Default is called first and numbers its info 0, for node a; the mapped back end is
        // second with 1, for node m. Node b, the Default's second node, has no info, so the merged
        // list is 0, 1.
        for (int32_t i = 0; i < 2; ++i) EXPECT_EQ((*resp.DiagnosticInfos)[static_cast<size_t>(i)].SymbolicId, i);
        EXPECT_EQ(resp.ResponseHeader.RequestHandle, 0u);
        // Each sub-request is the request with its back end's nodes.
        for (const auto& c : *log_) {
            EXPECT_EQ(c.read.RequestHeader.RequestHandle, 42u);
            EXPECT_EQ(c.read.TimestampsToReturn, 2u);
            EXPECT_TRUE(c.read.ReleaseContinuationPoints);
            EXPECT_EQ(c.read.HistoryReadDetails.TypeId.Text, "i=649");
        }
        // The second logged call is the mapped back end's. Its node was at index 1 in the request
        // and is at index 0 here, still with its index range.
        EXPECT_EQ((*(*log_)[1].read.NodesToRead)[0].IndexRange, opc::String("1:2"));
    }
    // Set during the first kind and left alone by the other four, so it can still be checked after
    // the loop.
    EXPECT_EQ(mapped_->lastRaw.NumValuesPerNode, 7u);
    EXPECT_TRUE(mapped_->lastRaw.StartTime.Equal(At(1)));
}

TEST_P(SwitcherForms, AReadOfNoNodesAnswersEmptyListsAndCallsNoBackEnd) {
    sw_->Map["ns=1;s=m"] = mapped_;
    // Two forms of no nodes: a list that is absent and one that is present but empty. Both must
    // give lists that are present and empty.
    for (auto nodes : {opc::List<tns::HistoryReadValueId>{}, opc::List<tns::HistoryReadValueId>{std::in_place}}) {
        tns::HistoryReadRequest req;
        req.NodesToRead = nodes;
        auto resp = sw_->ReadRawModified({}, nullptr, req, {});
        ASSERT_TRUE(resp.Results.has_value());
        ASSERT_TRUE(resp.DiagnosticInfos.has_value());
        EXPECT_TRUE(resp.Results->empty());
        EXPECT_TRUE(resp.DiagnosticInfos->empty());
    }
    EXPECT_TRUE(log_->empty());
}

TEST_P(SwitcherForms, UpdatesAndDeletesGoToTheNodesBackEndAndComeBackUnchanged) {
    sw_->Map["ns=1;s=m"] = mapped_;
    mapped_->UpdateStatus = 0x00B10000;
    auto u = sw_->UpdateData({}, nullptr, {}, Update("ns=1;s=a", {}));
    EXPECT_EQ(u.StatusCode.Code, 0x00A70000u);
    ASSERT_TRUE(u.OperationResults.has_value());
    EXPECT_EQ(*u.OperationResults, (std::vector<status_code::StatusCode>{0x00A70000, 0x00A70000}));
    tns::DeleteRawModifiedDetails d;
    d.NodeId = ua::NodeId("ns=1;s=m");
    auto del = sw_->DeleteRawModified({}, nullptr, {}, d);
    EXPECT_EQ(del.StatusCode.Code, 0x00B10000u);
    EXPECT_EQ(Calls(log_), (std::vector<std::string>{"default UpdateData ns=1;s=a", "mapped DeleteRawModified ns=1;s=m"}));
}

TEST_P(SwitcherForms, ANodeWithoutABackEndIsBadAndTheResultsStillLineUp) {
    // No Default at all: only the mapped node has a back end.
    sw_->Default.reset();
    sw_->Map["ns=1;s=m"] = mapped_;
    auto resp = sw_->ReadRawModified({}, nullptr, ReadOf({"ns=1;s=a", "ns=1;s=m", "ns=1;s=b"}), {});
    // The unserved nodes keep their places 0 and 2 around the one real result at place 1; dropping
    // them would hand the caller m's result for node a.
    EXPECT_EQ(Tags(resp), (std::vector<std::string>{"Bad", "mapped:ns=1;s=m", "Bad"}));
    // Only the mapped back end was called, and it gives one info; nodes without a back end add
    // none.
    ASSERT_EQ(resp.DiagnosticInfos->size(), 1u);
    auto u = sw_->UpdateData({}, nullptr, {}, Update("ns=1;s=a", {}));
    EXPECT_EQ(u.StatusCode.Code, 0x80000000u);
    EXPECT_FALSE(u.OperationResults.has_value());
    tns::DeleteRawModifiedDetails d;
    d.NodeId = ua::NodeId("ns=1;s=b");
    auto del = sw_->DeleteRawModified({}, nullptr, {}, d);
    EXPECT_EQ(del.StatusCode.Code, 0x80000000u);
    EXPECT_FALSE(del.OperationResults.has_value());
    EXPECT_EQ(Calls(log_), (std::vector<std::string>{"mapped ReadRawModified ns=1;s=m"}));
    EXPECT_TRUE(sw_->Init({}, nullptr).Ok());
    EXPECT_TRUE(sw_->Open({}).Ok());
    EXPECT_TRUE(sw_->Close().Ok());
}

TEST_P(SwitcherForms, AnEmptyEntryFallsBackToDefaultOnlyInTheProjectsForm) {
    // The key exists but holds no back end, which is different from a node missing from the map:
    // that one goes to the Default in both forms.
    sw_->Map["ns=1;s=e"] = nullptr;
    auto resp = sw_->ReadRawModified({}, nullptr, ReadOf({"ns=1;s=e"}), {});
    auto u = sw_->UpdateData({}, nullptr, {}, Update("ns=1;s=e", {}));
    EXPECT_EQ(sw_->For("ns=1;s=e") == nullptr, Assembly());
    if (Assembly()) {
        EXPECT_EQ(Tags(resp), (std::vector<std::string>{"Bad"}));
        EXPECT_EQ(u.StatusCode.Code, 0x80000000u);
        EXPECT_TRUE(log_->empty());
    } else {
        EXPECT_EQ(Tags(resp), (std::vector<std::string>{"default:ns=1;s=e"}));
        EXPECT_EQ(u.StatusCode.Code, 0x00A70000u);
        EXPECT_EQ(Calls(log_), (std::vector<std::string>{"default ReadRawModified ns=1;s=e", "default UpdateData ns=1;s=e"}));
    }
    // The empty entry is skipped by Init, Open and Close.
    log_->clear();
    EXPECT_TRUE(sw_->Init({}, nullptr).Ok());
    EXPECT_TRUE(sw_->Open({}).Ok());
    EXPECT_TRUE(sw_->Close().Ok());
    // The lists differ only in "default Close", because the assembly's form leaves its Default
    // open.
    if (Assembly())
        EXPECT_EQ(Calls(log_), (std::vector<std::string>{"default Init", "default Open"}));
    else
        EXPECT_EQ(Calls(log_), (std::vector<std::string>{"default Init", "default Open", "default Close"}));
}

// The switcher does what any of its back ends does, Default and every mapped one; an empty
// entry or an absent Default adds nothing.
TEST_P(SwitcherForms, ItsCapabilitiesAreWhatAnyOfItsBackEndsDoes) {
    using Caps = ui::HistoryCapabilities;
    auto third = std::make_shared<Recorder>("third", log_);
    // The three sets go to the Default, the mapped back end and a third one. The wanted set is
    // compared as a whole, so an extra flag fails as well as a missing one.
    struct Case {
        const char* name;
        Caps def, mapped, other;
        bool withDefault;
        Caps want;
    };
    const Case cases[] = {
        {"none does anything", {}, {}, {}, true, {}},
        {"Default reads", {.AccessData = true}, {}, {}, true, {.AccessData = true}},
        {"a mapped one deletes", {.AccessData = true}, {.DeleteRaw = true}, {}, true,
         {.AccessData = true, .DeleteRaw = true}},
        {"each adds its own", {.InsertData = true}, {.ReplaceData = true}, {.UpdateData = true, .DeleteAtTime = true},
         true, {.InsertData = true, .ReplaceData = true, .UpdateData = true, .DeleteAtTime = true}},
        {"no Default", {.AccessData = true}, {.DeleteRaw = true}, {}, false, {.DeleteRaw = true}},
    };
    for (const auto& c : cases) {
        def_->Caps = c.def;
        mapped_->Caps = c.mapped;
        third->Caps = c.other;
        // Without a Default, def_ still has AccessData set, so a switcher that kept the old
        // Default would show a flag it should not.
        sw_->Default = c.withDefault ? def_ : nullptr;
        // The map is rebuilt for each case and always includes an empty entry, so every case also
        // covers skipping it.
        sw_->Map = {{"ns=1;s=m", mapped_}, {"ns=1;s=t", third}, {"ns=1;s=e", nullptr}};
        EXPECT_EQ(sw_->Capabilities(), c.want) << c.name;
    }
}

TEST_P(SwitcherForms, InitAndOpenRunInTheFormsOrderAndStopAtTheFirstError) {
    sw_->Map["ns=1;s=m"] = mapped_;
    // The two forms run in opposite order: the project's starts with the Default, the assembly's
    // ends with it.
    const std::vector<std::string> project{"default", "mapped"}, assembly{"mapped", "default"};
    const auto& order = Assembly() ? assembly : project;
    // The Init round ends with a failed Init, and Open is still expected to call both back ends:
    // Open does not depend on an Init that succeeded.
    for (const char* op : {"Init", "Open"}) {
        SCOPED_TRACE(op);
        auto run = [&] { return std::string(op) == "Init" ? sw_->Init({}, nullptr) : sw_->Open({}); };
        log_->clear();
        EXPECT_TRUE(run().Ok());
        EXPECT_EQ(Calls(log_), (std::vector<std::string>{order[0] + " " + op, order[1] + " " + op}));

        // The first in the order fails: its error, and the second is not asked.
        auto first = order[0] == "default" ? def_ : mapped_;
        (std::string(op) == "Init" ? first->InitError : first->OpenError) = Error::Text(order[0] + " failed");
        log_->clear();
        Error e = run();
        EXPECT_EQ(e.Message(), order[0] + " failed");
        EXPECT_EQ(Calls(log_), (std::vector<std::string>{order[0] + " " + op}));
        first->InitError = first->OpenError = Error{};

        // The second fails: the first stays done.
        auto second = order[1] == "default" ? def_ : mapped_;
        (std::string(op) == "Init" ? second->InitError : second->OpenError) = Error::Text(order[1] + " failed");
        log_->clear();
        e = run();
        EXPECT_EQ(e.Message(), order[1] + " failed");
        EXPECT_EQ(Calls(log_), (std::vector<std::string>{order[0] + " " + op, order[1] + " " + op}));
        second->InitError = second->OpenError = Error{};
    }
}

// Unlike Init and Open, Close goes on after a failure, so in the project's form both errors must
// come back, one per line.
TEST_P(SwitcherForms, CloseClosesEveryBackEndItOwnsAndJoinsTheirErrorsDefaultFirst) {
    sw_->Map["ns=1;s=m"] = mapped_;
    def_->CloseError = Error::Text("default close failed");
    mapped_->CloseError = Error::Text("mapped close failed");
    Error e = sw_->Close();
    // Both back ends are set to fail here. In the assembly's form neither the Default's text nor a
    // call to it may show up.
    if (Assembly()) {
        // The assembly's form never closes its Default.
        EXPECT_EQ(e.Message(), "mapped close failed");
        EXPECT_EQ(Calls(log_), (std::vector<std::string>{"mapped Close"}));
    } else {
        EXPECT_EQ(e.Message(), "default close failed\nmapped close failed");
        EXPECT_EQ(Calls(log_), (std::vector<std::string>{"default Close", "mapped Close"}));
    }
    // One failure alone is that failure's text; none is no error.
    def_->CloseError = Error{};
    log_->clear();
    // Holds for both forms: the project's Default now closes without error, and the assembly's is
    // not asked.
    EXPECT_EQ(sw_->Close().Message(), "mapped close failed");
    mapped_->CloseError = Error{};
    EXPECT_TRUE(sw_->Close().Ok());
}

}  // namespace
}  // namespace velmora::history_test
