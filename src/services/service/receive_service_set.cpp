#include "services/service/receive_service_set.h"

#include <algorithm>
#include <iterator>

#include "messages/tns/browse.h"
#include "messages/tns/discovery.h"
#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"
#include "messages/tns/monitored_items.h"
#include "messages/tns/publish.h"
#include "messages/tns/read_write.h"
#include "messages/tns/session.h"
#include "messages/tns/subscriptions.h"
#include "messages/tns/translate.h"
#include "services/service/adapters.h"
#include "services/service/attribute_services.h"
#include "services/service/discovery.h"
#include "services/service/history_services.h"
#include "services/service/monitored_item_services.h"
#include "services/service/session_services.h"
#include "services/service/subscription_services.h"
#include "services/service/view_services.h"
#include "stack/service/close_secure_channel.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

namespace {

using Set = ReceiveServiceSet;
using Stage = std::shared_ptr<ui::Service>;
using enum SessionNeed;

// The stage a new set starts with in the CloseSecureChannel row.
Stage NewCloseSecureChannel() { return std::make_shared<ReceiveCloseSecureChannelRequest>(); }

// "Receive" and the type name of the request record R: the name of its row's stage, as
// the assembly and the traces give it.
template <class R>
struct StageNameOf {
    static constexpr std::string_view kPrefix = "Receive";
    static constexpr auto kText = [] {
        std::array<char, kPrefix.size() + R::TypeName.size()> a{};
        std::ranges::copy(kPrefix, a.begin());
        std::ranges::copy(R::TypeName, a.begin() + kPrefix.size());
        return a;
    }();
    static constexpr std::string_view kName{kText.data(), kText.size()};
};

// The row of the request record R: named after it, and reading its header.
template <class R>
constexpr ServiceRow RowOf(std::string_view request, std::string_view reply) {
    return {.Name = StageNameOf<R>::kName, .Request = request, .Reply = reply, .Header = HeaderIfA<R>};
}

// A service on no session.
template <class R>
constexpr ServiceRow NoSession(std::string_view request, std::string_view reply, Handler h) {
    ServiceRow row = RowOf<R>(request, reply);
    row.Serve = h;
    return row;
}

// A service on the session the request's token names, found as `need` says.
template <class R>
constexpr ServiceRow OnSession(std::string_view request, std::string_view reply, SessionNeed need, SessionHandler h,
                               EarlyRefusal early = nullptr) {
    if (need == None) throw "a service on a session needs a session";
    ServiceRow row = RowOf<R>(request, reply);
    row.Session = need;
    row.ServeOnSession = h;
    row.Early = early;
    return row;
}

// One of the stack's secure-channel rows.
constexpr ServiceRow OpensChannel(ServiceRow row) {
    row.WritesItself = true;
    return row;
}
constexpr ServiceRow FromStack(ServiceRow row, std::shared_ptr<ui::Service> (*stage)()) {
    row.Stack = stage;
    return row;
}

// A row whose request carries the user's secret.
constexpr ServiceRow HoldingSecret(ServiceRow row) {
    row.SecretInRequest = true;
    return row;
}

// Every served request, once, in the order of the set's stages, which is the order of
// NextServices and SetNextServices; the index by request number and a new set are made
// from it, and the dispatcher checks the channel and the session as each row says before
// its handler runs. A service is added by a row here and its handler.
constexpr ServiceRow kServices[] = {
    NoSession<tns::FindServersRequest>("i=422", "i=425", FindServers),
    NoSession<tns::GetEndpointsRequest>("i=428", "i=431", GetEndpoints),
    OpensChannel(RowOf<tns::OpenSecureChannelRequest>("i=446", ui::OpenSecureChannelReplyId)),
    FromStack(RowOf<tns::CloseSecureChannelRequest>("i=452", ui::CloseSecureChannelReplyId), NewCloseSecureChannel),
    NoSession<tns::CreateSessionRequest>("i=461", "i=464", CreateSession),
    HoldingSecret(OnSession<tns::ActivateSessionRequest>("i=467", "i=470", Named, ActivateSession)),
    OnSession<tns::CloseSessionRequest>("i=473", "i=476", Exists, CloseSession),
    NoSession<tns::AddNodesRequest>("i=488", "i=491", AddNodes),
    OnSession<tns::BrowseRequest>("i=527", "i=530", Activated, Browse),
    OnSession<tns::BrowseNextRequest>("i=533", "i=536", Activated, BrowseNext),
    OnSession<tns::ReadRequest>("i=631", "i=634", Activated, Read, NothingToRead),
    OnSession<tns::HistoryReadRequest>("i=664", "i=667", Activated, HistoryRead),
    OnSession<tns::HistoryUpdateRequest>("i=700", "i=703", Activated, HistoryUpdate),
    OnSession<tns::TranslateBrowsePathsToNodeIdsRequest>("i=554", "i=557", Activated, TranslateBrowsePathsToNodeIds),
    OnSession<tns::WriteRequest>("i=673", "i=676", Activated, Write),
    OnSession<tns::CreateMonitoredItemsRequest>("i=751", "i=754", Activated, CreateMonitoredItems),
    OnSession<tns::ModifyMonitoredItemsRequest>("i=763", "i=766", Activated, ModifyMonitoredItems),
    OnSession<tns::SetPublishingModeRequest>("i=799", "i=802", Activated, SetPublishingMode),
    OnSession<tns::SetMonitoringModeRequest>("i=769", "i=772", Activated, SetMonitoringMode),
    OnSession<tns::DeleteMonitoredItemsRequest>("i=781", "i=784", Activated, DeleteMonitoredItems),
    OnSession<tns::DeleteSubscriptionsRequest>("i=847", "i=850", Activated, DeleteSubscriptions),
    OnSession<tns::CreateSubscriptionRequest>("i=787", "i=790", Activated, CreateSubscription),
    OnSession<tns::PublishRequest>("i=826", "i=829", Activated, Publish),
    OnSession<tns::RepublishRequest>("i=832", "i=835", Activated, Republish),
    OnSession<tns::ModifySubscriptionRequest>("i=793", "i=796", Activated, ModifySubscription),
};

static_assert(std::size(kServices) == Set::Size, "the table must list every row of the set");

constexpr bool EachNameOnce() {
    for (size_t i = 0; i < std::size(kServices); ++i) {
        if (kServices[i].Name.empty()) return false;
        for (size_t j = i + 1; j < std::size(kServices); ++j) {
            if (kServices[i].Name == kServices[j].Name) return false;
        }
    }
    return true;
}
static_assert(EachNameOnce(), "a row's name is empty or listed twice");

constexpr std::string_view kPublishReply = [] {
    for (const ServiceRow& row : kServices)
        if (row.Name == "ReceivePublishRequest") return row.Reply;
    throw "the table has no Publish row";
}();

// The number of an id "i=" and three digits, or -1 for any other text.
constexpr int ThreeDigitId(std::string_view id) {
    if (id.size() != 5 || id[0] != 'i' || id[1] != '=') return -1;
    int n = 0;
    for (char c : id.substr(2)) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The row of each request id by its number (-1: none), so a request finds its row with
// one index instead of a walk through the texts. A request id that is no "i=" and three
// digits, or one listed twice, stops the build here.
constexpr std::array<int8_t, 1000> kRowByNumber = [] {
    std::array<int8_t, 1000> a{};
    a.fill(-1);
    for (size_t i = 0; i < std::size(kServices); ++i) {
        const int n = ThreeDigitId(kServices[i].Request);
        if (n < 100) throw "a request id is no \"i=\" and three digits from 100";
        if (a[n] >= 0) throw "a request id is listed twice";
        a[n] = static_cast<int8_t>(i);
    }
    return a;
}();

size_t IndexOf(const ServiceRow& row) { return static_cast<size_t>(&row - kServices); }

}  // namespace

std::span<const ServiceRow> ServiceRows() { return kServices; }

const ServiceRow* FindServiceRow(std::string_view encodingId) {
    // Every row is "i=" and three digits; a leading zero names no row, as no row is below
    // 100, so the number alone decides.
    const int n = ThreeDigitId(encodingId);
    if (n < 0) return nullptr;
    const int row = kRowByNumber[n];
    return row < 0 ? nullptr : &kServices[row];
}

const ServiceRow* ServiceRowNamed(std::string_view name) {
    auto it = std::find_if(std::begin(kServices), std::end(kServices),
                           [name](const ServiceRow& row) { return row.Name == name; });
    return it == std::end(kServices) ? nullptr : &*it;
}

const tns::RequestHeader* RequestHeaderOf(const opc::UA& body) {
    for (const ServiceRow& row : kServices)
        if (const tns::RequestHeader* h = row.Header(body)) return h;
    return HeaderIfA<tns::TransferSubscriptionsRequest>(body);
}

std::string_view PublishReplyId() { return kPublishReply; }

std::shared_ptr<ui::Message> Serve(const Request& r) {
    const ServiceRow& row = r.Row;
    // The header a refusal is made from, and whose token names the session.
    auto header = [&r, &row]() -> const tns::RequestHeader& {
        static const tns::RequestHeader none;
        const opc::UA* body = r.Msg->Body();
        const tns::RequestHeader* h = !body ? nullptr : row.Header ? row.Header(*body) : RequestHeaderOf(*body);
        return h ? *h : none;
    };
    if (row.Early)
        if (std::optional<status_code::StatusCode> refused = row.Early(r)) return Fault(r, header(), *refused);
    if (IsForeignChannel(r)) return Fault(r, header(), status_code::BadSecureChannelIdInvalid);
    if (row.Session == None) return row.Serve ? row.Serve(r) : nullptr;
    const tns::RequestHeader& h = header();
    auto session = RequestSession(r.App.get(), h, *r.Channel, row.Session);
    if (!session) return Fault(r, h, session.error());
    return row.ServeOnSession(r, *session);
}

ReceiveServiceSet::ReceiveServiceSet() : state_(std::make_shared<ServiceSetState>()) {}

ui::Services ReceiveServiceSet::NextServices() const { return ui::Services(stages_.begin(), stages_.end()); }

void ReceiveServiceSet::SetNextServices(ui::Services next) {
    if (next.size() != Size) return;
    std::move(next.begin(), next.end(), stages_.begin());
}

std::shared_ptr<ui::Service> ReceiveServiceSet::Stage(std::string_view name) const {
    const ServiceRow* row = ServiceRowNamed(name);
    return row ? stages_[IndexOf(*row)] : nullptr;
}

void ReceiveServiceSet::SetStage(std::string_view name, std::shared_ptr<ui::Service> stage) {
    if (const ServiceRow* row = ServiceRowNamed(name)) stages_[IndexOf(*row)] = std::move(stage);
}

ui::RunResult ReceiveServiceSet::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                     const std::shared_ptr<ui::SecureChannel>& ch,
                                     const std::shared_ptr<ui::Endpoint>& ep,
                                     const std::shared_ptr<ui::Application>& app) {
    if (!m) return {velmora::Error::Text("msg is nil")};
    const ServiceRow* row = FindServiceRow(m->TypeId());
    if (row) {
        if (const auto& stage = stages_[IndexOf(*row)]) {
            ui::RunResult r = stage->Run(ctx, buf, m, ch, ep, app);
            return {r.Err};
        }
    }
    // A registered request that the server does not serve: one unsupported service must
    // not cost the client its connection.
    if (!ch) return {velmora::Error::Text("secure channel is nil")};
    if (!m->Body()) return {velmora::Error::Text(m->TypeId() + ": request without a body")};
    const tns::RequestHeader* header = RequestHeaderOf(*m->Body());
    if (!header) return {velmora::Error::Text(m->TypeId() + ": body without a request header")};
    return {ui::WriteServiceUnsupported(*ch, m->RequestId(), *header, buf.Span())};
}

std::shared_ptr<ReceiveServiceSet> NewReceiveServiceSet() {
    auto s = std::make_shared<ReceiveServiceSet>();
    ui::Services stages;
    stages.reserve(Set::Size);
    for (const ServiceRow& row : kServices) {
        if (row.Serve || row.ServeOnSession) stages.push_back(std::make_shared<RequestAdapter>(row, s->State()));
        else stages.push_back(row.Stack ? row.Stack() : nullptr);
    }
    s->SetNextServices(std::move(stages));
    return s;
}

}  // namespace velmora::service
