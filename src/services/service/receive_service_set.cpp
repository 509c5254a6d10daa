#include "services/service/receive_service_set.h"

#include "services/service/adapters.h"
#include "services/service/handler.h"
#include "stack/service/close_secure_channel.h"
#include "stack/ui/secure_message.h"

namespace velmora::service {

namespace {

using Set = ReceiveServiceSet;

constexpr std::array<std::shared_ptr<ui::Service> Set::*, Set::Size> kFields = {
    &Set::ReceiveFindServersRequest,
    &Set::ReceiveGetEndpointsRequest,
    &Set::ReceiveOpenSecureChannelRequest,
    &Set::ReceiveCloseSecureChannelRequest,
    &Set::ReceiveCreateSessionRequest,
    &Set::ReceiveActivateSessionRequest,
    &Set::ReceiveCloseSessionRequest,
    &Set::ReceiveAddNodesRequest,
    &Set::ReceiveBrowseRequest,
    &Set::ReceiveBrowseNextRequest,
    &Set::ReceiveReadRequest,
    &Set::ReceiveHistoryReadRequest,
    &Set::ReceiveHistoryUpdateRequest,
    &Set::ReceiveTranslateBrowsePathsToNodeIdsRequest,
    &Set::ReceiveWriteRequest,
    &Set::ReceiveCreateMonitoredItemsRequest,
    &Set::ReceiveModifyMonitoredItemsRequest,
    &Set::ReceiveSetPublishingModeRequest,
    &Set::ReceiveSetMonitoringModeRequest,
    &Set::ReceiveDeleteMonitoredItemsRequest,
    &Set::ReceiveDeleteSubscriptionsRequest,
    &Set::ReceiveCreateSubscriptionRequest,
    &Set::ReceivePublishRequest,
    &Set::ReceiveRepublishRequest,
    &Set::ReceiveModifySubscriptionRequest,
};

constexpr std::array<ServiceRow, Set::Size> kRows = {{
    {"i=422", "i=425", &Set::ReceiveFindServersRequest},
    {"i=428", "i=431", &Set::ReceiveGetEndpointsRequest},
    {"i=446", "i=449", &Set::ReceiveOpenSecureChannelRequest},
    {"i=452", "i=455", &Set::ReceiveCloseSecureChannelRequest},
    {"i=461", "i=464", &Set::ReceiveCreateSessionRequest},
    {"i=467", "i=470", &Set::ReceiveActivateSessionRequest},
    {"i=473", "i=476", &Set::ReceiveCloseSessionRequest},
    {"i=488", "i=491", &Set::ReceiveAddNodesRequest},
    {"i=527", "i=530", &Set::ReceiveBrowseRequest},
    {"i=533", "i=536", &Set::ReceiveBrowseNextRequest},
    {"i=554", "i=557", &Set::ReceiveTranslateBrowsePathsToNodeIdsRequest},
    {"i=631", "i=634", &Set::ReceiveReadRequest},
    {"i=664", "i=667", &Set::ReceiveHistoryReadRequest},
    {"i=673", "i=676", &Set::ReceiveWriteRequest},
    {"i=700", "i=703", &Set::ReceiveHistoryUpdateRequest},
    {"i=751", "i=754", &Set::ReceiveCreateMonitoredItemsRequest},
    {"i=763", "i=766", &Set::ReceiveModifyMonitoredItemsRequest},
    {"i=769", "i=772", &Set::ReceiveSetMonitoringModeRequest},
    {"i=781", "i=784", &Set::ReceiveDeleteMonitoredItemsRequest},
    {"i=787", "i=790", &Set::ReceiveCreateSubscriptionRequest},
    {"i=793", "i=796", &Set::ReceiveModifySubscriptionRequest},
    {"i=799", "i=802", &Set::ReceiveSetPublishingModeRequest},
    {"i=826", "i=829", &Set::ReceivePublishRequest},
    {"i=832", "i=835", &Set::ReceiveRepublishRequest},
    {"i=847", "i=850", &Set::ReceiveDeleteSubscriptionsRequest},
}};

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
// one index instead of a walk through the texts.
constexpr std::array<int8_t, 1000> kRowByNumber = [] {
    std::array<int8_t, 1000> a{};
    a.fill(-1);
    for (size_t i = 0; i < kRows.size(); ++i) a[ThreeDigitId(kRows[i].Request)] = static_cast<int8_t>(i);
    return a;
}();

}  // namespace

std::span<const ServiceRow> ServiceRows() { return kRows; }

const ServiceRow* FindServiceRow(std::string_view encodingId) {
    // Every row is "i=" and three digits; a leading zero names no row, as no row is below
    // 100, so the number alone decides.
    const int n = ThreeDigitId(encodingId);
    if (n < 0) return nullptr;
    const int row = kRowByNumber[n];
    return row < 0 ? nullptr : &kRows[row];
}

ui::Services ReceiveServiceSet::NextServices() const {
    ui::Services out;
    out.reserve(Size);
    for (auto f : kFields) out.push_back(this->*f);
    return out;
}

void ReceiveServiceSet::SetNextServices(ui::Services next) {
    if (next.size() != Size) return;
    for (size_t i = 0; i < Size; ++i) this->*kFields[i] = std::move(next[i]);
}

ui::RunResult ReceiveServiceSet::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                     const std::shared_ptr<ui::SecureChannel>& ch,
                                     const std::shared_ptr<ui::Endpoint>& ep,
                                     const std::shared_ptr<ui::Application>& app) {
    if (!m) return {0, velmora::Error::Text("msg is nil")};
    const ServiceRow* row = FindServiceRow(m->TypeId());
    if (row && this->*(row->Field)) {
        ui::RunResult r = (this->*(row->Field))->Run(ctx, buf, m, ch, ep, app);
        return {0, r.Err};
    }
    // A registered request that the server does not serve: one unsupported service must
    // not cost the client its connection.
    if (!ch) return {0, velmora::Error::Text("secure channel is nil")};
    if (!m->Body()) return {0, velmora::Error::Text(m->TypeId() + ": request without a body")};
    const tns::RequestHeader* header = RequestHeaderOf(*m->Body());
    if (!header) return {0, velmora::Error::Text(m->TypeId() + ": body without a request header")};
    return {0, ui::WriteServiceUnsupported(*ch, m->RequestId(), *header, buf.Span())};
}

std::shared_ptr<ReceiveServiceSet> NewReceiveServiceSet() {
    auto s = std::make_shared<ReceiveServiceSet>();
    s->ReceiveFindServersRequest = std::make_shared<service::ReceiveFindServersRequest>();
    s->ReceiveGetEndpointsRequest = std::make_shared<service::ReceiveGetEndpointsRequest>();
    s->ReceiveCloseSecureChannelRequest = std::make_shared<service::ReceiveCloseSecureChannelRequest>();
    s->ReceiveCreateSessionRequest = std::make_shared<service::ReceiveCreateSessionRequest>();
    s->ReceiveActivateSessionRequest = std::make_shared<service::ReceiveActivateSessionRequest>();
    s->ReceiveCloseSessionRequest = std::make_shared<service::ReceiveCloseSessionRequest>();
    s->ReceiveAddNodesRequest = std::make_shared<service::ReceiveAddNodesRequest>();
    s->ReceiveBrowseRequest = std::make_shared<service::ReceiveBrowseRequest>();
    s->ReceiveBrowseNextRequest = std::make_shared<service::ReceiveBrowseNextRequest>();
    s->ReceiveReadRequest = std::make_shared<service::ReceiveReadRequest>();
    s->ReceiveHistoryReadRequest = std::make_shared<service::ReceiveHistoryReadRequest>();
    s->ReceiveHistoryUpdateRequest = std::make_shared<service::ReceiveHistoryUpdateRequest>();
    s->ReceiveTranslateBrowsePathsToNodeIdsRequest =
        std::make_shared<service::ReceiveTranslateBrowsePathsToNodeIdsRequest>();
    s->ReceiveWriteRequest = std::make_shared<service::ReceiveWriteRequest>();
    s->ReceiveCreateMonitoredItemsRequest = std::make_shared<service::ReceiveCreateMonitoredItemsRequest>();
    s->ReceiveModifyMonitoredItemsRequest = std::make_shared<service::ReceiveModifyMonitoredItemsRequest>();
    s->ReceiveSetPublishingModeRequest = std::make_shared<service::ReceiveSetPublishingModeRequest>();
    s->ReceiveSetMonitoringModeRequest = std::make_shared<service::ReceiveSetMonitoringModeRequest>();
    s->ReceiveDeleteMonitoredItemsRequest = std::make_shared<service::ReceiveDeleteMonitoredItemsRequest>();
    s->ReceiveDeleteSubscriptionsRequest = std::make_shared<service::ReceiveDeleteSubscriptionsRequest>();
    s->ReceiveCreateSubscriptionRequest = std::make_shared<service::ReceiveCreateSubscriptionRequest>();
    s->ReceivePublishRequest = std::make_shared<service::ReceivePublishRequest>();
    s->ReceiveRepublishRequest = std::make_shared<service::ReceiveRepublishRequest>();
    s->ReceiveModifySubscriptionRequest = std::make_shared<service::ReceiveModifySubscriptionRequest>();
    return s;
}

}  // namespace velmora::service
