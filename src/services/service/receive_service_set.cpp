#include "services/service/receive_service_set.h"

#include <algorithm>
#include <iterator>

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

// A service on no session.
constexpr ServiceRow NoSession(std::string_view name, std::string_view request, std::string_view reply, Handler h) {
    return {.Name = name, .Request = request, .Reply = reply, .Serve = h};
}

// A service on the session the request's token names, found as `need` says.
constexpr ServiceRow OnSession(std::string_view name, std::string_view request, std::string_view reply,
                               SessionNeed need, SessionHandler h, EarlyRefusal early = nullptr) {
    if (need == None) throw "a service on a session needs a session";
    return {.Name = name, .Request = request, .Reply = reply, .Session = need, .ServeOnSession = h, .Early = early};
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
    NoSession("ReceiveFindServersRequest", "i=422", "i=425", FindServers),
    NoSession("ReceiveGetEndpointsRequest", "i=428", "i=431", GetEndpoints),
    {.Name = "ReceiveOpenSecureChannelRequest", .Request = "i=446", .Reply = "i=449", .WritesItself = true},
    {.Name = "ReceiveCloseSecureChannelRequest", .Request = "i=452", .Reply = "i=455", .Stack = NewCloseSecureChannel},
    NoSession("ReceiveCreateSessionRequest", "i=461", "i=464", CreateSession),
    HoldingSecret(OnSession("ReceiveActivateSessionRequest", "i=467", "i=470", Named, ActivateSession)),
    OnSession("ReceiveCloseSessionRequest", "i=473", "i=476", Exists, CloseSession),
    NoSession("ReceiveAddNodesRequest", "i=488", "i=491", AddNodes),
    OnSession("ReceiveBrowseRequest", "i=527", "i=530", Activated, Browse),
    OnSession("ReceiveBrowseNextRequest", "i=533", "i=536", Activated, BrowseNext),
    OnSession("ReceiveReadRequest", "i=631", "i=634", Activated, Read, NothingToRead),
    OnSession("ReceiveHistoryReadRequest", "i=664", "i=667", Activated, HistoryRead),
    OnSession("ReceiveHistoryUpdateRequest", "i=700", "i=703", Activated, HistoryUpdate),
    OnSession("ReceiveTranslateBrowsePathsToNodeIdsRequest", "i=554", "i=557", Activated,
              TranslateBrowsePathsToNodeIds),
    OnSession("ReceiveWriteRequest", "i=673", "i=676", Activated, Write),
    OnSession("ReceiveCreateMonitoredItemsRequest", "i=751", "i=754", Activated, CreateMonitoredItems),
    OnSession("ReceiveModifyMonitoredItemsRequest", "i=763", "i=766", Activated, ModifyMonitoredItems),
    OnSession("ReceiveSetPublishingModeRequest", "i=799", "i=802", Activated, SetPublishingMode),
    OnSession("ReceiveSetMonitoringModeRequest", "i=769", "i=772", Activated, SetMonitoringMode),
    OnSession("ReceiveDeleteMonitoredItemsRequest", "i=781", "i=784", Activated, DeleteMonitoredItems),
    OnSession("ReceiveDeleteSubscriptionsRequest", "i=847", "i=850", Activated, DeleteSubscriptions),
    OnSession("ReceiveCreateSubscriptionRequest", "i=787", "i=790", Activated, CreateSubscription),
    OnSession("ReceivePublishRequest", "i=826", "i=829", Activated, Publish),
    OnSession("ReceiveRepublishRequest", "i=832", "i=835", Activated, Republish),
    OnSession("ReceiveModifySubscriptionRequest", "i=793", "i=796", Activated, ModifySubscription),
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

std::shared_ptr<ui::Message> Serve(const Request& r) {
    const ServiceRow& row = r.Row;
    // The header a refusal is made from, and whose token names the session.
    auto header = [&r]() -> const tns::RequestHeader& {
        static const tns::RequestHeader none;
        const opc::UA* body = r.Msg->Body();
        const tns::RequestHeader* h = body ? RequestHeaderOf(*body) : nullptr;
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
