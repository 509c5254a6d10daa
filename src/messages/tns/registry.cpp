/*
 * Maps the type id of an encoded body to a newly built, empty object of the matching C++ type. A
 * single hand-written table pairs each id text with a factory, and two sorted copies are derived
 * from it at compile time: one in text order, handed out by RegisteredIds(), and one keyed by
 * number, searched by New(). Static assertions stop the build when an id is repeated or is not in
 * canonical form. To add a type, add its rows to the hand-written table; their position there does
 * not matter, because both copies are sorted afterwards.
 */
#include "messages/tns/registry.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "messages/tns/discovery.h"
#include "messages/tns/headers.h"
#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"
#include "messages/tns/identity.h"
#include "messages/tns/monitored_items.h"
#include "messages/tns/publish.h"
#include "messages/tns/read_write.h"
#include "messages/tns/browse.h"
#include "messages/tns/server_status.h"
#include "messages/tns/session.h"
#include "messages/tns/subscriptions.h"
#include "messages/tns/translate.h"
#include "types/opc/boxed.h"
#include "types/ua/data_value.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/guid.h"
#include "types/ua/localized_text.h"
#include "types/ua/qualified_name.h"

namespace velmora::tns {

namespace {

// One instantiation per registered type serves as its factory. The table stores the function's
// address, so nothing is constructed until a lookup succeeds, and each call gives the caller a new
// object that it owns.
template <class T>
std::unique_ptr<opc::UA> Make() {
    // Types that derive from opc::UA are built directly. Others, such as bool or double, cannot be
    // returned through an opc::UA pointer, so they are wrapped in opc::Boxed. The choice is made
    // at compile time, and the caller sees the same interface either way.
    if constexpr (std::is_base_of_v<opc::UA, T>) {
        return std::make_unique<T>();
    } else {
        return std::make_unique<opc::Boxed<T>>();
    }
}

// Built-in types are keyed by their data type ids, structures by their encoding ids.
constexpr std::array kEntries = std::to_array<RegistryEntry>({
    // Built-in types. There is no entry for ExtensionObject (i=22) or Variant (i=24):
    // neither arrives as a body of its own.
    {"i=1", &Make<bool>},
    {"i=2", &Make<int8_t>},
    {"i=3", &Make<uint8_t>},
    {"i=4", &Make<int16_t>},
    {"i=5", &Make<uint16_t>},
    {"i=6", &Make<int32_t>},
    {"i=7", &Make<uint32_t>},
    {"i=8", &Make<int64_t>},
    {"i=9", &Make<uint64_t>},
    {"i=10", &Make<float>},
    {"i=11", &Make<double>},
    {"i=12", &Make<opc::String>},
    {"i=13", &Make<opc::DateTime>},
    {"i=14", &Make<ua::Guid>},
    {"i=15", &Make<opc::ByteString>},
    {"i=16", &Make<opc::XmlElement>},
    {"i=17", &Make<ua::NodeId>},
    {"i=18", &Make<ua::ExpandedNodeId>},
    {"i=19", &Make<status_code::StatusCode>},
    {"i=20", &Make<ua::QualifiedName>},
    {"i=21", &Make<ua::LocalizedText>},
    {"i=23", &Make<ua::DataValue>},
    {"i=25", &Make<ua::DiagnosticInfo>},

    // Service requests and responses, under their binary encoding ids.
    {"i=428", &Make<GetEndpointsRequest>},
    {"i=431", &Make<GetEndpointsResponse>},
    {"i=446", &Make<OpenSecureChannelRequest>},
    {"i=449", &Make<OpenSecureChannelResponse>},
    {"i=452", &Make<CloseSecureChannelRequest>},
    {"i=455", &Make<CloseSecureChannelResponse>},
    {"i=461", &Make<CreateSessionRequest>},
    {"i=464", &Make<CreateSessionResponse>},
    {"i=467", &Make<ActivateSessionRequest>},
    {"i=470", &Make<ActivateSessionResponse>},
    {"i=473", &Make<CloseSessionRequest>},
    {"i=476", &Make<CloseSessionResponse>},
    {"i=488", &Make<AddNodesRequest>},
    {"i=491", &Make<AddNodesResponse>},
    {"i=527", &Make<BrowseRequest>},
    {"i=530", &Make<BrowseResponse>},
    {"i=533", &Make<BrowseNextRequest>},
    {"i=536", &Make<BrowseNextResponse>},
    {"i=554", &Make<TranslateBrowsePathsToNodeIdsRequest>},
    {"i=557", &Make<TranslateBrowsePathsToNodeIdsResponse>},
    {"i=631", &Make<ReadRequest>},
    {"i=634", &Make<ReadResponse>},
    {"i=664", &Make<HistoryReadRequest>},
    {"i=667", &Make<HistoryReadResponse>},
    {"i=673", &Make<WriteRequest>},
    {"i=676", &Make<WriteResponse>},
    {"i=700", &Make<HistoryUpdateRequest>},
    {"i=703", &Make<HistoryUpdateResponse>},
    {"i=751", &Make<CreateMonitoredItemsRequest>},
    {"i=754", &Make<CreateMonitoredItemsResponse>},
    {"i=787", &Make<CreateSubscriptionRequest>},
    {"i=790", &Make<CreateSubscriptionResponse>},
    {"i=799", &Make<SetPublishingModeRequest>},
    {"i=802", &Make<SetPublishingModeResponse>},
    {"i=826", &Make<PublishRequest>},
    {"i=829", &Make<PublishResponse>},

    // Types under their XML, binary and JSON encoding ids.
    {"i=320", &Make<AnonymousIdentityToken>},
    {"i=321", &Make<AnonymousIdentityToken>},
    {"i=15141", &Make<AnonymousIdentityToken>},
    {"i=323", &Make<UserNameIdentityToken>},
    {"i=324", &Make<UserNameIdentityToken>},
    {"i=15142", &Make<UserNameIdentityToken>},
    {"i=326", &Make<X509IdentityToken>},
    {"i=327", &Make<X509IdentityToken>},
    {"i=15143", &Make<X509IdentityToken>},
    {"i=939", &Make<IssuedIdentityToken>},
    {"i=940", &Make<IssuedIdentityToken>},
    {"i=15144", &Make<IssuedIdentityToken>},
    {"i=396", &Make<ServiceFault>},
    {"i=397", &Make<ServiceFault>},
    {"i=15090", &Make<ServiceFault>},
    {"i=421", &Make<FindServersRequest>},
    {"i=422", &Make<FindServersRequest>},
    {"i=15093", &Make<FindServersRequest>},
    {"i=424", &Make<FindServersResponse>},
    {"i=425", &Make<FindServersResponse>},
    {"i=15094", &Make<FindServersResponse>},
    {"i=648", &Make<ReadRawModifiedDetails>},
    {"i=649", &Make<ReadRawModifiedDetails>},
    {"i=15263", &Make<ReadRawModifiedDetails>},
    {"i=23506", &Make<ReadAnnotationDataDetails>},
    {"i=23500", &Make<ReadAnnotationDataDetails>},
    {"i=23512", &Make<ReadAnnotationDataDetails>},
    {"i=681", &Make<UpdateDataDetails>},
    {"i=682", &Make<UpdateDataDetails>},
    {"i=15280", &Make<UpdateDataDetails>},
    {"i=684", &Make<UpdateEventDetails>},
    {"i=685", &Make<UpdateEventDetails>},
    {"i=15282", &Make<UpdateEventDetails>},
    {"i=11296", &Make<UpdateStructureDataDetails>},
    {"i=11300", &Make<UpdateStructureDataDetails>},
    {"i=15281", &Make<UpdateStructureDataDetails>},
    {"i=687", &Make<DeleteRawModifiedDetails>},
    {"i=688", &Make<DeleteRawModifiedDetails>},
    {"i=15283", &Make<DeleteRawModifiedDetails>},
    {"i=690", &Make<DeleteAtTimeDetails>},
    {"i=691", &Make<DeleteAtTimeDetails>},
    {"i=15284", &Make<DeleteAtTimeDetails>},
    {"i=693", &Make<DeleteEventDetails>},
    {"i=694", &Make<DeleteEventDetails>},
    {"i=15285", &Make<DeleteEventDetails>},
    {"i=780", &Make<DeleteMonitoredItemsRequest>},
    {"i=781", &Make<DeleteMonitoredItemsRequest>},
    {"i=15335", &Make<DeleteMonitoredItemsRequest>},
    {"i=783", &Make<DeleteMonitoredItemsResponse>},
    {"i=784", &Make<DeleteMonitoredItemsResponse>},
    {"i=15336", &Make<DeleteMonitoredItemsResponse>},
    {"i=792", &Make<ModifySubscriptionRequest>},
    {"i=793", &Make<ModifySubscriptionRequest>},
    {"i=15339", &Make<ModifySubscriptionRequest>},
    {"i=795", &Make<ModifySubscriptionResponse>},
    {"i=796", &Make<ModifySubscriptionResponse>},
    {"i=15340", &Make<ModifySubscriptionResponse>},
    {"i=840", &Make<TransferSubscriptionsRequest>},
    {"i=841", &Make<TransferSubscriptionsRequest>},
    {"i=15357", &Make<TransferSubscriptionsRequest>},
    {"i=843", &Make<TransferSubscriptionsResponse>},
    {"i=844", &Make<TransferSubscriptionsResponse>},
    {"i=15358", &Make<TransferSubscriptionsResponse>},
    {"i=837", &Make<TransferResult>},
    {"i=838", &Make<TransferResult>},
    {"i=15356", &Make<TransferResult>},
    {"i=846", &Make<DeleteSubscriptionsRequest>},
    {"i=847", &Make<DeleteSubscriptionsRequest>},
    {"i=15359", &Make<DeleteSubscriptionsRequest>},
    {"i=849", &Make<DeleteSubscriptionsResponse>},
    {"i=850", &Make<DeleteSubscriptionsResponse>},
    {"i=15360", &Make<DeleteSubscriptionsResponse>},
    {"i=831", &Make<RepublishRequest>},
    {"i=832", &Make<RepublishRequest>},
    {"i=15354", &Make<RepublishRequest>},
    {"i=834", &Make<RepublishResponse>},
    {"i=835", &Make<RepublishResponse>},
    {"i=15355", &Make<RepublishResponse>},
    {"i=863", &Make<ServerStatusDataType>},
    {"i=864", &Make<ServerStatusDataType>},
    {"i=15367", &Make<ServerStatusDataType>},

    // Standard requests the services answer, and the read details the history service
    // hands to its back ends: without these a client sending them would get its
    // connection closed or its whole history read failed.
    {"i=762", &Make<ModifyMonitoredItemsRequest>},
    {"i=763", &Make<ModifyMonitoredItemsRequest>},
    {"i=15327", &Make<ModifyMonitoredItemsRequest>},
    {"i=765", &Make<ModifyMonitoredItemsResponse>},
    {"i=766", &Make<ModifyMonitoredItemsResponse>},
    {"i=15328", &Make<ModifyMonitoredItemsResponse>},
    {"i=768", &Make<SetMonitoringModeRequest>},
    {"i=769", &Make<SetMonitoringModeRequest>},
    {"i=15329", &Make<SetMonitoringModeRequest>},
    {"i=771", &Make<SetMonitoringModeResponse>},
    {"i=772", &Make<SetMonitoringModeResponse>},
    {"i=15331", &Make<SetMonitoringModeResponse>},
    {"i=645", &Make<ReadEventDetails>},
    {"i=646", &Make<ReadEventDetails>},
    {"i=15262", &Make<ReadEventDetails>},
    {"i=651", &Make<ReadProcessedDetails>},
    {"i=652", &Make<ReadProcessedDetails>},
    {"i=15264", &Make<ReadProcessedDetails>},
    {"i=654", &Make<ReadAtTimeDetails>},
    {"i=655", &Make<ReadAtTimeDetails>},
    {"i=15269", &Make<ReadAtTimeDetails>},
});

// Sorted by id text, not by number: "i=10" comes before "i=2". The sort works on a copy because
// the source table is constant, and it runs during compilation, so there is no start-up work or
// initialisation order to consider.
constexpr auto kSorted = [] {
    auto a = kEntries;
    std::sort(a.begin(), a.end(), [](const RegistryEntry& x, const RegistryEntry& y) { return x.Id < y.Id; });
    return a;
}();

// Comparing neighbours finds every duplicate only because the table is sorted, so equal ids stand
// side by side. Only the ids have to be unique. One type may appear under several of them, as
// AnonymousIdentityToken does under i=320, i=321 and i=15141.
static_assert(std::adjacent_find(kSorted.begin(), kSorted.end(),
                                 [](const RegistryEntry& x, const RegistryEntry& y) { return x.Id == y.Id; }) ==
                  kSorted.end(),
              "an identifier is registered twice");

// The number of "i=<n>" when the text is exactly that, written the one way a number is
// printed (no sign, no leading zero, no trailing byte, within 32 bits); any other text
// names nothing here, so "i=0631" and "ns=0;i=631" stay unknown as text lookup had them.
constexpr std::optional<uint32_t> CanonicalNumeric(std::string_view text) {
    // The shortest accepted text is "i=" plus one digit, the longest "i=" plus ten, as many digits
    // as 4294967295 has. The length is tested first, so the two index reads after it stay within
    // the text, and empty text is turned away here.
    if (text.size() < 3 || text.size() > 12 || text[0] != 'i' || text[1] != '=') return std::nullopt;
    const std::string_view digits = text.substr(2);
    // A lone "0" passes, so "i=0" parses to 0; only a zero followed by more digits is refused.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    // The sum is kept in 64 bits: ten digits reach at most 9999999999, which fits there but not in
    // 32 bits, so it cannot wrap before the range test below.
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "631" n runs through 6, 63 and 631.
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // The length test alone lets "i=4294967296" through; this one refuses it.
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
}

// The numeric twin of RegistryEntry: the same factory under a parsed id.
struct NumericEntry {
    uint32_t Id;
    Factory Make;
};

// Every request names its body by a numeric id, so the lookup compares numbers rather
// than texts. Every registered text is a canonical "i=<n>", which keeps the two views one.
constexpr auto kNumeric = [] {
    std::array<NumericEntry, kSorted.size()> a{};
    // The fallback 0 is there because a value is needed even for a text that does not parse. The
    // assertion below rejects such a text and a registered "i=0" alike, so no 0 key remains in a
    // program that compiles.
    for (size_t i = 0; i < kSorted.size(); ++i) a[i] = {CanonicalNumeric(kSorted[i].Id).value_or(0), kSorted[i].Make};
    // A second sort is needed because text order differs from numeric order, and the binary search
    // in New() relies on ascending numbers. Distinct canonical texts give distinct numbers, so the
    // duplicate check made on the texts holds for this table too.
    std::sort(a.begin(), a.end(), [](const NumericEntry& x, const NumericEntry& y) { return x.Id < y.Id; });
    return a;
}();

static_assert(std::all_of(kSorted.begin(), kSorted.end(),
                          [](const RegistryEntry& e) {
                              // The optional is tested before it is read, so a text that fails to
                              // parse makes the assertion false.
                              auto n = CanonicalNumeric(e.Id);
                              return n && *n != 0;
                          }),
              "every registered identifier is a canonical numeric one");

}  // namespace

// Only builds the object; no body is decoded here. An id that is not canonical and one that is
// canonical but unregistered end in the same error, which quotes the id's text.
[[nodiscard]] std::expected<std::unique_ptr<opc::UA>, Error> New(const ua::NodeId& nodeId) {
    if (auto n = CanonicalNumeric(nodeId.Text)) {
        // Finds the first entry whose id is not below the one wanted. For 631 that is the
        // ReadRequest entry itself.
        auto it = std::lower_bound(kNumeric.begin(), kNumeric.end(), *n,
                                   [](const NumericEntry& e, uint32_t k) { return e.Id < k; });
        // Both tests are needed. An id above the largest registered one gives end(), which must
        // not be dereferenced, while a gap gives the next higher entry: 632 lands on 634 and has
        // to be refused.
        if (it != kNumeric.end() && it->Id == *n) return it->Make();
    }
    return std::unexpected(Error::Text("new: invalid nodeId " + nodeId.Text));
}

// The span views the text-ordered table, which has static storage, so it stays valid for the whole
// run. Callers that walk it get the ids in text order, not in numeric order.
std::span<const RegistryEntry> RegisteredIds() { return kSorted; }

}  // namespace velmora::tns
