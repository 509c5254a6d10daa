// The service set: the dispatch table, the rows of a default set with their chains, the
// answer to requests without a row, AddNodes, replies that are not written, the end of the
// request loop and the monitored-item counter, all over a recording channel.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "messages/tns/publish.h"
#include "messages/tns/registry.h"
#include "services/fake_channel.h"
#include "services/service/adapters.h"
#include "services/service/receive_service_set.h"
#include "stack/service/close_secure_channel.h"
#include "stack/service/error_stage.h"
#include "stack/service/flow.h"
#include "stack/service/message_stages.h"
#include "stack/service/trace.h"
#include "stack/ui/secure_message.h"
#include "types/opc/boxed.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {
namespace {

using testing::FakeChannel;
using testing::NewFakeChannel;
using testing::RecordingLogger;

// The fixture's channel carries this id in its security token and RequestMsg uses it by default,
// so a test gets a foreign channel id by passing another number, such as kDispatchChannelId + 1
// (6).
constexpr uint32_t kDispatchChannelId = 5;

// A registry-made record of `typeId` whose request header carries `handle`.
std::shared_ptr<opc::UA> RequestBody(const std::string& typeId, uint32_t handle) {
    auto made = tns::New(ua::NodeId(typeId));
    EXPECT_TRUE(made.has_value()) << typeId << ": " << made.error().Message();
    // EXPECT_TRUE records a failure but lets the function go on, so the early return is what keeps
    // an empty result from being dereferenced below. The ASSERT macros cannot be used here,
    // because they return without a value.
    if (!made) return nullptr;
    std::shared_ptr<opc::UA> rec(std::move(*made));
    // The concrete record type is unknown here, so the handle cannot be set as a field. Instead
    // the record is encoded, its leading request header is decoded and changed, and the whole is
    // decoded back into the same record. This needs the header to be the first thing in the
    // encoding.
    opc::Bytes bytes(rec->SizeDefaultBinary());
    EXPECT_TRUE(rec->MarshalDefaultBinary(bytes, 0).has_value()) << typeId;
    tns::RequestHeader h;
    auto end = h.UnmarshalDefaultBinary(bytes, 0);
    EXPECT_TRUE(end.has_value()) << typeId;
    h.RequestHandle = handle;
    opc::Bytes patched(h.SizeDefaultBinary());
    EXPECT_TRUE(h.MarshalDefaultBinary(patched, 0).has_value());
    // `end` is the offset just past the old header. Everything from there on is appended behind
    // the re-encoded header, so the rest of the request keeps its bytes whatever size the header
    // has.
    patched.insert(patched.end(), bytes.begin() + std::ptrdiff_t(*end), bytes.end());
    EXPECT_TRUE(rec->UnmarshalDefaultBinary(patched, 0).has_value()) << typeId;
    return rec;
}

std::shared_ptr<ui::Message> RequestMsg(const std::string& typeId, uint32_t requestId, uint32_t handle = 0,
                                     uint32_t channelId = kDispatchChannelId, std::shared_ptr<opc::UA> body = nullptr) {
    // `handle` takes effect only when the body is made here. A caller that passes its own body
    // must have put the handle into it, as the near-miss test does with RequestBody("i=422", 30),
    // where the id under test need not be one the registry can make.
    if (!body) body = RequestBody(typeId, handle);
    return std::make_shared<ui::MSG>(ui::message_type::Final, 0, channelId,
                                     std::make_shared<ui::SymmetricSecurityHeader>(1), 0, requestId, typeId, body);
}

// Records which stage ran with which encoding id, and answers with an error of its own.
class Recorder final : public ui::Service {
public:
    // The log is borrowed, not owned, and must outlive each recorder that writes to it. The tests
    // declare it ahead of the stages and the set.
    Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    ui::Services NextServices() const override { return {}; }
    void SetNextServices(ui::Services) override {}
    ui::RunResult Run(ui::Context&, const ui::Buffer&, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>&, const std::shared_ptr<ui::Endpoint>&,
                      const std::shared_ptr<ui::Application>&) override {
        log_->push_back(name_ + " " + m->TypeId());
        // The error text is the stage's own name, so a test can tell from the dispatcher's result
        // alone which stage it came from.
        return {velmora::Error::Text(name_)};
    }

private:
    std::string name_;
    std::vector<std::string>* log_;
};

// The fields of the set in their order, with the request each answers.
const std::pair<const char*, const char*> kFieldOrder[] = {
    {"ReceiveFindServersRequest", "i=422"},
    {"ReceiveGetEndpointsRequest", "i=428"},
    {"ReceiveOpenSecureChannelRequest", "i=446"},
    {"ReceiveCloseSecureChannelRequest", "i=452"},
    {"ReceiveCreateSessionRequest", "i=461"},
    {"ReceiveActivateSessionRequest", "i=467"},
    {"ReceiveCloseSessionRequest", "i=473"},
    {"ReceiveAddNodesRequest", "i=488"},
    {"ReceiveBrowseRequest", "i=527"},
    {"ReceiveBrowseNextRequest", "i=533"},
    {"ReceiveReadRequest", "i=631"},
    {"ReceiveHistoryReadRequest", "i=664"},
    {"ReceiveHistoryUpdateRequest", "i=700"},
    {"ReceiveTranslateBrowsePathsToNodeIdsRequest", "i=554"},
    {"ReceiveWriteRequest", "i=673"},
    {"ReceiveCreateMonitoredItemsRequest", "i=751"},
    {"ReceiveModifyMonitoredItemsRequest", "i=763"},
    {"ReceiveSetPublishingModeRequest", "i=799"},
    {"ReceiveSetMonitoringModeRequest", "i=769"},
    {"ReceiveDeleteMonitoredItemsRequest", "i=781"},
    {"ReceiveDeleteSubscriptionsRequest", "i=847"},
    {"ReceiveCreateSubscriptionRequest", "i=787"},
    {"ReceivePublishRequest", "i=826"},
    {"ReceiveRepublishRequest", "i=832"},
    {"ReceiveModifySubscriptionRequest", "i=793"},
};

// GoogleTest builds a fresh fixture for each test, so every test starts with an empty recording
// channel and `seen` at 0.
class Dispatch : public ::testing::Test {
protected:
    // Endpoint and application are null, so handlers that need a session table or a server
    // description answer with a fault. The expected status codes in the tests below rest on that.
    ui::RunResult Run(ui::Service& s, const std::shared_ptr<ui::Message>& m) {
        return s.Run(ctx, buf, m, ch.Channel, nullptr, nullptr);
    }
    // The one message written since the last call.
    testing::Written Only() {
        auto all = ch.Messages();
        EXPECT_EQ(all.size(), seen + 1) << "expected exactly one new message";
        // `seen` takes the real count rather than being raised by one, so one missing or surplus
        // message fails this call without also failing the next ones.
        seen = all.size();
        return all.empty() ? testing::Written{} : all.back();
    }

    ui::Context ctx;
    ui::Buffer buf{65535};
    FakeChannel ch = NewFakeChannel(kDispatchChannelId);
    size_t seen = 0;
};

// Each field gets a recorder named after it. One request per row then shows by log line and by
// error text where it went, which ties position in the list, field name and request id together.
TEST_F(Dispatch, EveryRowReachesTheStageOfItsFieldAndOnlyThatOne) {
    std::vector<std::string> log;
    ui::Services stages;
    for (const auto& [field, id] : kFieldOrder) stages.push_back(std::make_shared<Recorder>(field, &log));
    ReceiveServiceSet set;
    set.SetNextServices(stages);
    ASSERT_EQ(set.NextServices(), stages) << "the fields keep the order they were given in";

    // Catches a row added to the dispatch table without an entry in kFieldOrder, which the loop
    // below would otherwise pass over.
    ASSERT_EQ(ServiceRows().size(), std::size(kFieldOrder));
    for (const auto& [field, id] : kFieldOrder) {
        log.clear();
        ui::RunResult r = Run(set, RequestMsg(id, 1));
        // The whole log is compared, not just its last line, so a second stage run for the same
        // request would fail here too.
        EXPECT_EQ(log, (std::vector<std::string>{std::string(field) + " " + id})) << id;
        EXPECT_EQ(r.Err.Message(), field) << id << ": the row's error is";
    }
    EXPECT_TRUE(ch.Messages().empty());

    // One stage offered for 25 fields must be refused as a whole. If it were taken in part, the
    // fields would no longer match the stages the comparison below expects.
    set.SetNextServices({stages[0]});
    EXPECT_EQ(set.NextServices(), stages) << "a list of another length changes nothing";
    EXPECT_EQ(Run(set, nullptr).Err.Message(), "msg is nil");
}

TEST_F(Dispatch, IdsOfOtherLengthsOrNamespacesMatchNoRow) {
    std::vector<std::string> log;
    ReceiveServiceSet set;
    set.SetStage("ReceiveFindServersRequest", std::make_shared<Recorder>("find servers", &log));
    // Near misses of "i=422": one digit more, one digit less, another namespace, a leading zero, a
    // neighbouring number and a trailing blank. A lookup that compared only a prefix or parsed the
    // number would accept some of them.
    const char* ids[] = {"i=4220", "i=42", "ns=1;i=422", "i=0422", "i=421", "i=422 "};
    for (const char* id : ids) {
        EXPECT_EQ(FindServiceRow(id), nullptr) << id;
        // The body is a genuine i=422 request, so its header can be read and the refusal can be
        // sent as a fault. Only the encoding id of the message is off.
        ui::RunResult r = Run(set, RequestMsg(id, 3, 30, kDispatchChannelId, RequestBody("i=422", 30)));
        EXPECT_TRUE(r.Err.Ok()) << id << ": " << r.Err.Message();
        auto w = Only();
        ASSERT_TRUE(w.Fault) << id;
        EXPECT_EQ(w.Fault->ServiceResult, status_code::BadServiceUnsupported) << id;
    }
    EXPECT_TRUE(log.empty());
    ASSERT_NE(FindServiceRow("i=422"), nullptr);
    EXPECT_EQ(FindServiceRow("i=422")->Reply, "i=425");
}

// The default set with every adapter between the trace and the reply writer, as the
// server assembles it.
std::shared_ptr<ReceiveServiceSet> WrappedSet(std::shared_ptr<const line_logger::Logger> logger) {
    auto set = NewReceiveServiceSet();
    ui::Services wrapped;
    for (auto& s : set->NextServices()) {
        // A field without a stage keeps its place as a null entry. Leaving it out would shift the
        // later stages and shorten the list, and SetNextServices ignores a list of another length.
        if (!s) {
            wrapped.push_back(nullptr);
            continue;
        }
        auto in = std::make_shared<PrintlnMessage>();
        in->Logger = logger;
        auto out = std::make_shared<PrintlnMessage>();
        out->Logger = logger;
        // `in` becomes the head of the chain, so Stage() returns the trace and the original stage
        // is its NextServices()[0]. The Publish and close tests below reach the inner stage that
        // way. `in` logs the request and `out` the reply, once it has been written.
        wrapped.push_back(ui::Chain({in, s, std::make_shared<WriteMessage>(), out}));
    }
    set->SetNextServices(wrapped);
    return set;
}

TEST_F(Dispatch, TheDefaultSetAnswersEveryRowOnItsChannelWithTheRequestsIdAndHandle) {
    auto set = WrappedSet(nullptr);
    EXPECT_EQ(set->Stage("ReceiveOpenSecureChannelRequest"), nullptr);
    uint32_t requestId = 0;
    for (const ServiceRow& row : ServiceRows()) {
        // The default set has no stage for i=446, as checked above, and i=452 ends the request
        // loop, which has a test of its own.
        if (row.Request == "i=446" || row.Request == "i=452") continue;
        ++requestId;
        // Request ids count from 1 and handles from 101, so the first row sends 1 and 101. A reply
        // that mixed up the two numbers, or reused those of an earlier request, would not match.
        ui::RunResult r = Run(*set, RequestMsg(std::string(row.Request), requestId, 100 + requestId));
        ASSERT_TRUE(r.Err.Ok()) << row.Request << ": " << r.Err.Message();
        auto w = Only();
        EXPECT_EQ(w.RequestId, requestId) << row.Request;
        EXPECT_EQ(w.SecureChannelId, kDispatchChannelId) << row.Request;
        EXPECT_EQ(w.TypeId, "i=397") << row.Request;
        ASSERT_TRUE(w.Fault) << row.Request;
        EXPECT_EQ(w.Fault->RequestHandle, 100 + requestId) << row.Request;
        // Without an application the services that need an activated session find no
        // session table (an internal fault, the same for all of them), CloseSession finds no
        // session, and the discovery services no server to describe; an empty Read is
        // refused before that.
        const std::map<std::string, status_code::StatusCode, std::less<>> served = {
            {"i=422", status_code::BadInternalError},
            {"i=428", status_code::BadInternalError},
            {"i=488", status_code::BadNotImplemented},
            {"i=461", status_code::BadInternalError},
            {"i=467", status_code::BadInternalError},
            {"i=473", status_code::BadSessionIdInvalid},
            {"i=751", status_code::BadInternalError},
            {"i=763", status_code::BadInternalError},
            {"i=769", status_code::BadInternalError},
            {"i=781", status_code::BadInternalError},
            {"i=527", status_code::BadInternalError},
            {"i=533", status_code::BadInternalError},
            {"i=554", status_code::BadInternalError},
            {"i=631", status_code::BadNothingToDo},
            {"i=664", status_code::BadInternalError},
            {"i=673", status_code::BadInternalError},
            {"i=700", status_code::BadInternalError},
            {"i=787", status_code::BadInternalError},
            {"i=793", status_code::BadInternalError},
            {"i=799", status_code::BadInternalError},
            {"i=826", status_code::BadInternalError},
            {"i=832", status_code::BadInternalError},
            {"i=847", status_code::BadInternalError}};
        // The map holds an entry for each row left after the skip, so the fallback to
        // BadServiceUnsupported matters only for a row added later. std::less<> lets row.Request
        // be looked up without first making a std::string of it.
        auto it = served.find(row.Request);
        EXPECT_EQ(w.Fault->ServiceResult, it == served.end() ? status_code::BadServiceUnsupported : it->second)
            << row.Request;
    }
    // Taken from a new set rather than the wrapped one, where Stage() would return the trace in
    // front of the adapter.
    EXPECT_NE(std::dynamic_pointer_cast<RequestAdapter>(NewReceiveServiceSet()->Stage("ReceiveCreateMonitoredItemsRequest")),
              nullptr);
}

TEST_F(Dispatch, TransferSubscriptionsIsRefusedWithItsHandleAndTheNextRequestIsServed) {
    auto set = WrappedSet(nullptr);
    // Without a row there is no chain and no reply writer to run, so the fault has to come from
    // the set itself.
    ASSERT_EQ(FindServiceRow("i=841"), nullptr);
    ui::RunResult r = Run(*set, RequestMsg("i=841", 8, 4242));
    ASSERT_TRUE(r.Err.Ok()) << r.Err.Message();
    auto w = Only();
    EXPECT_EQ(w.RequestId, 8u);
    ASSERT_TRUE(w.Fault);
    EXPECT_EQ(w.Fault->ServiceResult, status_code::BadServiceUnsupported);
    EXPECT_EQ(w.Fault->RequestHandle, 4242u);

    // A refusal must return no error, since an error ends the request loop. The second request
    // goes through the same set and gets its own id and status, so nothing of the refused one
    // lingers.
    r = Run(*set, RequestMsg("i=488", 9, 4243));
    ASSERT_TRUE(r.Err.Ok()) << r.Err.Message();
    w = Only();
    EXPECT_EQ(w.RequestId, 9u);
    ASSERT_TRUE(w.Fault);
    EXPECT_EQ(w.Fault->ServiceResult, status_code::BadNotImplemented);
}

// The dispatcher reads the header from the record itself, so a request record it does
// not know as one would lose its handle, or the connection.
TEST_F(Dispatch, EveryRegisteredRequestWithoutAStageIsRefusedWithItsHandle) {
    // The set has no stages at all, so requests that do have a row are refused the same way as
    // those without one.
    ReceiveServiceSet set;
    uint32_t requestId = 0;
    for (const tns::RegistryEntry& e : tns::RegisteredIds()) {
        std::unique_ptr<opc::UA> made = e.Make();
        int status = 0;
        // __cxa_demangle returns a buffer from malloc, hence the deleter std::free. typeid is
        // applied to the object, not the pointer, and so names the concrete record type.
        std::unique_ptr<char, decltype(&std::free)> name(
            abi::__cxa_demangle(typeid(*made).name(), nullptr, nullptr, &status), std::free);
        ASSERT_EQ(status, 0) << e.Id;
        // Keeps the request records and drops responses and other types; RequestHeader, for
        // instance, ends in "Header" and is passed over.
        if (!std::string_view(name.get()).ends_with("Request")) continue;
        ++requestId;
        const std::string id(e.Id);
        ui::RunResult r = Run(set, RequestMsg(id, requestId, 500 + requestId));
        ASSERT_TRUE(r.Err.Ok()) << id << " " << name.get() << ": " << r.Err.Message();
        auto w = Only();
        ASSERT_TRUE(w.Fault) << id;
        EXPECT_EQ(w.RequestId, requestId) << id;
        EXPECT_EQ(w.Fault->ServiceResult, status_code::BadServiceUnsupported) << id;
        EXPECT_EQ(w.Fault->RequestHandle, 500 + requestId) << id << " " << name.get();
    }
    // requestId has counted the records tested. The lower bound keeps the test from passing on an
    // empty registry or a name filter that matches nothing.
    EXPECT_GE(requestId, 26u) << "every request record of the registry, under each of its ids";
}

TEST_F(Dispatch, ARequestWithoutARowWhoseHeaderCannotBeReadEndsTheLoop) {
    ReceiveServiceSet set;
    // A body that encodes to nothing has no request header to answer with.
    ui::RunResult r = Run(set, RequestMsg("i=841", 1, 0, kDispatchChannelId, std::make_shared<opc::Boxed<bool>>()));
    // A fault must carry the handle of its request. With no header to take it from, nothing is
    // written and the caller gets an error instead.
    EXPECT_FALSE(r.Err.Ok());
    EXPECT_TRUE(ch.Messages().empty());
}

TEST_F(Dispatch, AddNodesIsNotImplementedExceptOverAForeignChannelId) {
    auto set = WrappedSet(nullptr);
    struct Case {
        const char* name;
        uint32_t channelId;
        status_code::StatusCode want;
    } cases[] = {
        {"the channel's own id", kDispatchChannelId, status_code::BadNotImplemented},
        {"a foreign channel id", kDispatchChannelId + 1, status_code::BadSecureChannelIdInvalid},
    };
    uint32_t requestId = 20;
    for (const auto& c : cases) {
        // The channel id is checked ahead of the handler: a request over id 6 gets
        // BadSecureChannelIdInvalid, not the handler's BadNotImplemented. Both cases return no
        // error, so the loop goes on after either.
        ui::RunResult r = Run(*set, RequestMsg("i=488", ++requestId, 7, c.channelId));
        ASSERT_TRUE(r.Err.Ok()) << c.name;
        auto w = Only();
        EXPECT_EQ(w.RequestId, requestId) << c.name;
        EXPECT_EQ(w.SecureChannelId, kDispatchChannelId) << c.name << ": replies carry the channel's own id";
        ASSERT_TRUE(w.Fault) << c.name;
        EXPECT_EQ(w.Fault->ServiceResult, c.want) << c.name;
        EXPECT_EQ(w.Fault->RequestHandle, 7u) << c.name;
    }
}

// Publish rows for the test: one whose handler keeps the request waiting, one whose
// handler answers at once.
std::shared_ptr<ui::Message> KeepsWaiting(const Request&) { return nullptr; }
// Reply is given the request along with the body, so the response can be tied to the request it
// answers.
std::shared_ptr<ui::Message> AnswersAtOnce(const Request& r) {
    return Reply(r, std::make_shared<tns::PublishResponse>());
}
// The two rows differ only in Serve, so any difference in writes or log lines comes from the
// handler's result. They live at namespace scope, which keeps the references held in the test's
// cases valid.
constexpr ServiceRow kWaitingPublish{
    .Name = "ReceivePublishRequest", .Request = "i=826", .Reply = "i=829", .Serve = KeepsWaiting};
constexpr ServiceRow kAnsweredPublish{
    .Name = "ReceivePublishRequest", .Request = "i=826", .Reply = "i=829", .Serve = AnswersAtOnce};

TEST_F(Dispatch, AHandlerWithoutAReplyCausesNoWriteAndNoSecondLogLine) {
    struct Case {
        const char* name;
        const ServiceRow& row;
        size_t lines, writes;
    } cases[] = {{"a Publish that waits", kWaitingPublish, 1, 0}, {"a Publish answered at once", kAnsweredPublish, 2, 1}};
    for (const auto& c : cases) {
        // Logger, channel and set are new for each case, so the counts below are totals for one
        // request and need no `seen`.
        auto logger = std::make_shared<RecordingLogger>();
        auto channel = NewFakeChannel(kDispatchChannelId);
        auto set = WrappedSet(logger);
        // The row's adapter in its chain gives way to one of the test's row.
        std::shared_ptr<ui::Service> trace = set->Stage("ReceivePublishRequest");
        auto publish = std::dynamic_pointer_cast<RequestAdapter>(trace->NextServices()[0]);
        ASSERT_NE(publish, nullptr) << c.name;
        auto adapter = std::make_shared<RequestAdapter>(c.row, set->State());
        // The replacement takes over the old adapter's next stages, the reply writer and the
        // second trace. Only the handler changes; the path of a reply stays the same.
        adapter->SetNextServices(publish->NextServices());
        trace->SetNextServices({adapter});
        ui::RunResult r = set->Run(ctx, buf, RequestMsg("i=826", 1), channel.Channel, nullptr, nullptr);
        ASSERT_TRUE(r.Err.Ok()) << c.name << ": " << r.Err.Message();
        // A waiting Publish leaves the first trace's line and no write, as the null reply stops
        // the chain at the adapter. An answered one passes through the writer to the second trace,
        // giving two lines and one write.
        EXPECT_EQ(logger->Lines().size(), c.lines) << c.name;
        EXPECT_EQ(channel.Messages().size(), c.writes) << c.name;
    }
}

// Hands the queued messages to its next stage one per run, and fails when none is left.
class Feeder final : public SingleServiceProvider {
public:
    std::deque<std::shared_ptr<ui::Message>> Queue;
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>&,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override {
        // Running dry is an error so that a loop which misses the close still ends. The test then
        // sees this text instead of status 0, rather than hanging.
        if (Queue.empty()) return {velmora::Error::Text("no more requests")};
        auto m = Queue.front();
        // The message leaves the queue before it is run, so the queue's size afterwards counts the
        // requests that were never read.
        Queue.pop_front();
        return RunNext(ctx, buf, m, ch, ep, app);
    }
};

TEST_F(Dispatch, CloseSecureChannelEndsTheRequestLoop) {
    struct Case {
        const char* name;
        bool sendResponse;
        uint32_t channelId;
        std::optional<std::string> written;  // encoding id of the reply
    } cases[] = {
        {"with a response", true, kDispatchChannelId, "i=455"},
        {"without a response", false, kDispatchChannelId, std::nullopt},
        {"over a foreign channel id", true, kDispatchChannelId + 1, "i=397"},
    };
    for (const auto& c : cases) {
        auto channel = NewFakeChannel(kDispatchChannelId);
        auto set = WrappedSet(nullptr);
        auto closeChain = set->Stage("ReceiveCloseSecureChannelRequest");
        auto close = std::dynamic_pointer_cast<ReceiveCloseSecureChannelRequest>(closeChain->NextServices()[0]);
        ASSERT_NE(close, nullptr) << c.name;
        close->SendResponse = c.sendResponse;
        auto end = std::make_shared<service::Error>();
        // Good is carried as an error, so it stops the loop like any other error but has status 0.
        // That tells an orderly end from a failure.
        end->Err = status_code::Good.ToError();
        ui::Append(closeChain, {end});

        auto feeder = std::make_shared<Feeder>();
        // The first request shows that the loop is serving, the second closes the channel, and the
        // third must stay in the queue.
        feeder->Queue = {RequestMsg("i=488", 1), RequestMsg("i=452", 2, 0, c.channelId), RequestMsg("i=488", 3)};
        feeder->Service = set;
        Ticker loop;
        loop.Service = feeder;
        ui::RunResult r = loop.Run(ctx, buf, nullptr, channel.Channel, nullptr, nullptr);
        ASSERT_EQ(r.Err.AsStatus(), std::optional<uint32_t>(0)) << c.name << ": " << r.Err.Message();
        EXPECT_EQ(feeder->Queue.size(), 1u) << c.name << ": the request after the close is not read";

        auto written = channel.Messages();
        // The first message is the answer to request 1. A second one exists only where the case
        // expects the close to be answered.
        ASSERT_EQ(written.size(), c.written ? 2u : 1u) << c.name;
        EXPECT_EQ(written[0].RequestId, 1u) << c.name;
        if (!c.written) continue;
        EXPECT_EQ(written[1].RequestId, 2u) << c.name;
        EXPECT_EQ(written[1].TypeId, *c.written) << c.name;
        // An accepted close is answered in a message of type Close. Over a foreign id the answer
        // is a plain fault, yet the loop ends all the same.
        if (*c.written == "i=455")
            EXPECT_EQ(written[1].Msg->MessageType(), ui::message_type::Close) << c.name;
        else
            EXPECT_EQ(written[1].Fault->ServiceResult, status_code::BadSecureChannelIdInvalid) << c.name;
    }
}

TEST(MonitoredItemCounter, EachEndpointNumbersItsItemsFromOne) {
    auto counter = [](const std::shared_ptr<ReceiveServiceSet>& s) { return s->State(); };
    auto first = counter(NewReceiveServiceSet());
    auto second = counter(NewReceiveServiceSet());
    ASSERT_TRUE(first && second);
    // Both sets are used in turn: had they shared one counter, `second` would start at 3 rather
    // than 1.
    EXPECT_EQ(first->NextMonitoredItemId(), 1u);
    EXPECT_EQ(first->NextMonitoredItemId(), 2u);
    EXPECT_EQ(second->NextMonitoredItemId(), 1u);

    // Connections of one endpoint create items at once: every number once.
    std::vector<std::vector<uint32_t>> got(4);
    {
        std::vector<std::jthread> threads;
        // Each thread appends to a vector of its own, so the counter is the only thing they share.
        // The jthreads join when the block ends, before the results are read.
        for (auto& g : got)
            threads.emplace_back([&g, &second] {
                for (int i = 0; i < 1000; ++i) g.push_back(second->NextMonitoredItemId());
            });
    }
    std::set<uint32_t> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    // The set drops duplicates, so 4 x 1000 calls must leave 4000 numbers. `second` has already
    // given out 1, so they start at 2; 4000 distinct numbers between 2 and 4001 also leave no gap.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 2u);
    EXPECT_EQ(*all.rbegin(), 4001u);
}

}  // namespace
}  // namespace velmora::service
