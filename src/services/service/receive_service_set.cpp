#include "services/service/receive_service_set.h"

#include <algorithm>
#include <iterator>

#include "services/service/adapters.h"
#include "services/service/handler.h"
#include "stack/service/close_secure_channel.h"
#include "stack/ui/secure_message.h"

namespace velmora::service {

namespace {

using Set = ReceiveServiceSet;
using Stage = std::shared_ptr<ui::Service>;

// The stage a new set starts with in a row's field.
template <class T>
Stage Make() {
    return std::make_shared<T>();
}

// One served request: its row and what a new set holds in its field; OpenSecureChannel
// has nothing there, since the stack brings that stage.
struct Entry {
    ServiceRow Row;
    Stage (*New)();
};

// Every served request, once, in the order of the set's fields, which is the order of
// NextServices and SetNextServices; the rows, the lists and a new set are all made from
// it. A session is needed where the handler refuses a request whose token names no
// activated session (ActivateSession and CloseSession: no session at all); the tests hold
// the flag to what the handlers do.
constexpr Entry kServices[] = {
    {{"i=422", "i=425", &Set::ReceiveFindServersRequest, false}, &Make<service::ReceiveFindServersRequest>},
    {{"i=428", "i=431", &Set::ReceiveGetEndpointsRequest, false}, &Make<service::ReceiveGetEndpointsRequest>},
    {{"i=446", "i=449", &Set::ReceiveOpenSecureChannelRequest, false}, nullptr},
    {{"i=452", "i=455", &Set::ReceiveCloseSecureChannelRequest, false},
     &Make<service::ReceiveCloseSecureChannelRequest>},
    {{"i=461", "i=464", &Set::ReceiveCreateSessionRequest, false}, &Make<service::ReceiveCreateSessionRequest>},
    {{"i=467", "i=470", &Set::ReceiveActivateSessionRequest, true}, &Make<service::ReceiveActivateSessionRequest>},
    {{"i=473", "i=476", &Set::ReceiveCloseSessionRequest, true}, &Make<service::ReceiveCloseSessionRequest>},
    {{"i=488", "i=491", &Set::ReceiveAddNodesRequest, false}, &Make<service::ReceiveAddNodesRequest>},
    {{"i=527", "i=530", &Set::ReceiveBrowseRequest, true}, &Make<service::ReceiveBrowseRequest>},
    {{"i=533", "i=536", &Set::ReceiveBrowseNextRequest, true}, &Make<service::ReceiveBrowseNextRequest>},
    {{"i=631", "i=634", &Set::ReceiveReadRequest, true}, &Make<service::ReceiveReadRequest>},
    {{"i=664", "i=667", &Set::ReceiveHistoryReadRequest, true}, &Make<service::ReceiveHistoryReadRequest>},
    {{"i=700", "i=703", &Set::ReceiveHistoryUpdateRequest, true}, &Make<service::ReceiveHistoryUpdateRequest>},
    {{"i=554", "i=557", &Set::ReceiveTranslateBrowsePathsToNodeIdsRequest, true},
     &Make<service::ReceiveTranslateBrowsePathsToNodeIdsRequest>},
    {{"i=673", "i=676", &Set::ReceiveWriteRequest, true}, &Make<service::ReceiveWriteRequest>},
    {{"i=751", "i=754", &Set::ReceiveCreateMonitoredItemsRequest, true},
     &Make<service::ReceiveCreateMonitoredItemsRequest>},
    {{"i=763", "i=766", &Set::ReceiveModifyMonitoredItemsRequest, true},
     &Make<service::ReceiveModifyMonitoredItemsRequest>},
    {{"i=799", "i=802", &Set::ReceiveSetPublishingModeRequest, true}, &Make<service::ReceiveSetPublishingModeRequest>},
    {{"i=769", "i=772", &Set::ReceiveSetMonitoringModeRequest, true}, &Make<service::ReceiveSetMonitoringModeRequest>},
    {{"i=781", "i=784", &Set::ReceiveDeleteMonitoredItemsRequest, true},
     &Make<service::ReceiveDeleteMonitoredItemsRequest>},
    {{"i=847", "i=850", &Set::ReceiveDeleteSubscriptionsRequest, true},
     &Make<service::ReceiveDeleteSubscriptionsRequest>},
    {{"i=787", "i=790", &Set::ReceiveCreateSubscriptionRequest, true},
     &Make<service::ReceiveCreateSubscriptionRequest>},
    {{"i=826", "i=829", &Set::ReceivePublishRequest, true}, &Make<service::ReceivePublishRequest>},
    {{"i=832", "i=835", &Set::ReceiveRepublishRequest, true}, &Make<service::ReceiveRepublishRequest>},
    {{"i=793", "i=796", &Set::ReceiveModifySubscriptionRequest, true},
     &Make<service::ReceiveModifySubscriptionRequest>},
};

static_assert(std::size(kServices) == Set::Size, "the table must list every field of the set");
// The set has no member but its fields, so a field added or removed changes its size and
// must be met by Size and the table.
static_assert(sizeof(Set) == sizeof(ui::Service) + Set::Size * sizeof(Stage), "Size must count the set's fields");

constexpr bool EachFieldOnce() {
    for (size_t i = 0; i < std::size(kServices); ++i) {
        for (size_t j = i + 1; j < std::size(kServices); ++j) {
            if (kServices[i].Row.Field == kServices[j].Row.Field) return false;
        }
    }
    return true;
}
static_assert(EachFieldOnce(), "a field is listed twice in the table");

constexpr std::array<Stage Set::*, Set::Size> kFields = [] {
    std::array<Stage Set::*, Set::Size> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = kServices[i].Row.Field;
    return a;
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

// The rows in the order of their request ids.
constexpr std::array<ServiceRow, Set::Size> kRows = [] {
    std::array<ServiceRow, Set::Size> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = kServices[i].Row;
    std::sort(a.begin(), a.end(),
              [](const ServiceRow& x, const ServiceRow& y) { return ThreeDigitId(x.Request) < ThreeDigitId(y.Request); });
    return a;
}();

// The row of each request id by its number (-1: none), so a request finds its row with
// one index instead of a walk through the texts. A request id that is no "i=" and three
// digits, or one listed twice, stops the build here.
constexpr std::array<int8_t, 1000> kRowByNumber = [] {
    std::array<int8_t, 1000> a{};
    a.fill(-1);
    for (size_t i = 0; i < kRows.size(); ++i) {
        const int n = ThreeDigitId(kRows[i].Request);
        if (n < 100) throw "a request id is no \"i=\" and three digits from 100";
        if (a[n] >= 0) throw "a request id is listed twice";
        a[n] = static_cast<int8_t>(i);
    }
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
    for (const Entry& e : kServices) {
        if (e.New) (*s).*(e.Row.Field) = e.New();
    }
    return s;
}

}  // namespace velmora::service
