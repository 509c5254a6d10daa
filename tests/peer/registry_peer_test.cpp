// Every encoding id of our registry against the outside peer's own factory: the record
// New makes for the id, filled with the deterministic sample of the messages tests and
// encoded by us, is decoded by the peer under the same id, must be the type of the same
// name there, must be read to its last byte, and must be written back by the peer with
// exactly our bytes. Our decoder, under the same id, reads the peer's bytes back to the
// same bytes.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "messages/registered_types.h"
#include "messages/tns/registry.h"
#include "peer_fixture.h"
#include "record_walk.h"
#include "types/opc/text.h"
#include "types/ua/extension_object.h"

namespace velmora::peer {
namespace {

using nlohmann::json;

// The peer's name of the type behind a registered id.
template <class T>
std::string PeerTypeName() {
    if constexpr (requires { T::TypeName; }) {
        return std::string(T::TypeName);
    } else if constexpr (std::is_same_v<T, bool>) {
        return "Boolean";
    } else if constexpr (std::is_same_v<T, int8_t>) {
        return "SByte";
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return "Byte";
    } else if constexpr (std::is_same_v<T, int16_t>) {
        return "Int16";
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        return "UInt16";
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return "Int32";
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return "UInt32";
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return "Int64";
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return "UInt64";
    } else if constexpr (std::is_same_v<T, float>) {
        return "Float";
    } else if constexpr (std::is_same_v<T, double>) {
        return "Double";
    } else if constexpr (std::is_same_v<T, opc::String>) {
        return "String";
    } else if constexpr (std::is_same_v<T, opc::DateTime>) {
        return "DateTime";
    } else if constexpr (std::is_same_v<T, ua::Guid>) {
        return "Guid";
    } else if constexpr (std::is_same_v<T, opc::ByteString>) {
        return "ByteString";
    } else if constexpr (std::is_same_v<T, opc::XmlElement>) {
        return "XmlElement";
    } else if constexpr (std::is_same_v<T, ua::NodeId>) {
        return "NodeId";
    } else if constexpr (std::is_same_v<T, ua::ExpandedNodeId>) {
        return "ExpandedNodeId";
    } else if constexpr (std::is_same_v<T, status_code::StatusCode>) {
        return "StatusCode";
    } else if constexpr (std::is_same_v<T, ua::QualifiedName>) {
        return "QualifiedName";
    } else if constexpr (std::is_same_v<T, ua::LocalizedText>) {
        return "LocalizedText";
    } else if constexpr (std::is_same_v<T, ua::DataValue>) {
        return "DataValue";
    } else if constexpr (std::is_same_v<T, ua::DiagnosticInfo>) {
        return "DiagnosticInfo";
    } else {
        static_assert(sizeof(T) == 0, "no peer name for this registered type");
    }
}

// Calls f(value) with the concrete value behind v: the record itself, or the built-in
// value inside its box.
template <class F>
void WithValue(opc::UA* v, F&& f) {
    bool done = false;
    std::apply(
        [&](auto... t) {
            (([&] {
                 using T = decltype(t);
                 if (done) return;
                 if (auto* p = tns::testing::As<T>(v)) {
                     done = true;
                     if constexpr (std::is_base_of_v<opc::UA, T>) {
                         f(*p);
                     } else {
                         f(p->Value);
                     }
                 }
             }()),
             ...);
        },
        tns::testing::Registered{});
}

std::string NameOf(opc::UA* v) {
    std::string name;
    WithValue(v, [&](auto& x) { name = PeerTypeName<std::remove_cvref_t<decltype(x)>>(); });
    return name;
}

// The sample's extension objects carry a few arbitrary bytes under "i=<300 + n>", and
// the peer decodes the body of every id its factory knows (many of 301 to 399 are
// standard structures). A body that is not the structure is not what this sweep checks,
// so the sample's bodies move to namespace 2, where the peer keeps them as they are.
void MoveAside(ua::ExtensionObject& eo) {
    if (eo.TypeId.Text.starts_with("i=")) eo.TypeId.Text = "ns=2;" + eo.TypeId.Text;
}

void MoveBodiesAside(opc::UA* v) {
    auto aside = MoveAside;
    WithValue(v, [&](auto& x) { ForEachExtensionObject(x, aside); });
}

std::expected<opc::Bytes, Error> RegistryEncode(const opc::UA& v) {
    opc::Bytes b(v.SizeDefaultBinary());
    auto r = v.MarshalDefaultBinary(b, 0);
    if (!r) return std::unexpected(r.error());
    if (*r != b.size())
        return std::unexpected(Error::Text("size " + std::to_string(b.size()) + ", wrote " + std::to_string(*r)));
    return b;
}

// A change to a sample, applied to whichever concrete value it fits: `f` is called with
// the value and does something only for the types it names.
using Adjust = std::function<void(opc::UA*)>;

template <class F>
Adjust OnValue(F f) {
    return [f](opc::UA* v) { WithValue(v, [&](auto& x) { f(x); }); };
}

// A record sample as the body of an extension object under `typeId`, its own extension
// objects moved aside like those of the outer sample.
template <class R>
ua::ExtensionObject BodyOf(const char* typeId, uint32_t seed) {
    R r = tns::testing::Sample<R>(seed);
    auto aside = MoveAside;
    ForEachExtensionObject(r, aside);
    return ua::NewExtensionObjectDefaultBinary(typeId, extension_object_encoding::ByteString, r);
}

// A data-change filter body; the sample's trigger could be a value without a name.
ua::ExtensionObject AFilter() {
    tns::DataChangeFilter f;
    f.Trigger = data_change_trigger::DataChangeTrigger::StatusValueTimestamp;
    f.DeadbandType = 1;
    f.DeadbandValue = 0.25;
    return ua::NewExtensionObjectDefaultBinary("i=724", extension_object_encoding::ByteString, f);
}

// Where a field carries a standard structure as its body, the sweep puts a real one
// there (under its binary encoding id), so that the peer decodes and rewrites it too.
const Adjust kRealBodies = OnValue([](auto& r) {
    using T = std::remove_cvref_t<decltype(r)>;
    if constexpr (std::is_same_v<T, tns::ActivateSessionRequest>) {
        r.UserIdentityToken = BodyOf<tns::UserNameIdentityToken>("i=324", 500);
    } else if constexpr (std::is_same_v<T, tns::CreateMonitoredItemsRequest>) {
        for (auto& item : *r.ItemsToCreate) item.RequestedParameters.Filter = AFilter();
    } else if constexpr (std::is_same_v<T, tns::ModifyMonitoredItemsRequest>) {
        for (auto& item : *r.ItemsToModify) item.RequestedParameters.Filter = AFilter();
    } else if constexpr (std::is_same_v<T, tns::PublishResponse> || std::is_same_v<T, tns::RepublishResponse>) {
        r.NotificationMessage.NotificationData = std::vector<ua::ExtensionObject>{
            BodyOf<tns::DataChangeNotification>("i=811", 510), BodyOf<tns::StatusChangeNotification>("i=820", 520)};
    } else if constexpr (std::is_same_v<T, tns::HistoryReadRequest>) {
        r.HistoryReadDetails = BodyOf<tns::ReadRawModifiedDetails>("i=649", 530);
    } else if constexpr (std::is_same_v<T, tns::HistoryReadResponse>) {
        for (auto& result : *r.Results) result.HistoryData = BodyOf<tns::HistoryData>("i=658", 540);
    } else if constexpr (std::is_same_v<T, tns::HistoryUpdateRequest>) {
        r.HistoryUpdateDetails = std::vector<ua::ExtensionObject>{BodyOf<tns::UpdateDataDetails>("i=682", 550),
                                                                  BodyOf<tns::DeleteAtTimeDetails>("i=691", 560)};
    }
});

// Known differences of the peer on our samples. Our behaviour stands for these ids: our
// decoder must read our bytes and write exactly them back, and the peer's answer is
// pinned beside it, so that a peer version that changes says so. The sweep itself uses
// the sample moved to where both sides agree, so the rest of each record is still
// checked against the peer.
struct RegistryDifference {
    std::vector<std::string> Ids;
    std::string What;   // what the peer does with our sample
    std::string Why;    // why our behaviour holds
    Adjust PeerWrites;  // our sample as the peer writes it back
    Adjust Agreed;      // the sample where both sides agree
};

// The monitoring modes of a request that have no name.
template <class T, class F>
void EachMonitoringMode(T& r, F f) {
    auto unnamed = [&](monitoring_mode::MonitoringMode& m) {
        if (static_cast<uint32_t>(m) > 2) f(m);
    };
    if constexpr (std::is_same_v<T, tns::SetMonitoringModeRequest>) {
        unnamed(r.MonitoringMode);
    } else if constexpr (std::is_same_v<T, tns::CreateMonitoredItemsRequest>) {
        for (auto& item : *r.ItemsToCreate) unnamed(item.MonitoringMode);
    }
}

const std::vector<RegistryDifference>& Differences() {
    static const std::vector<RegistryDifference> list = {
        {{"i=631", "i=664", "i=751", "i=762", "i=763", "i=15327"},
         "TimestampsToReturn: the sample's value above 3 is read as the peer's enumeration member Invalid and written "
         "back as 4",
         "the field is kept as the number the client sent: the services, not the codec, refuse values above 3, "
         "and the message log shows what really arrived",
         OnValue([](auto& r) {
             if constexpr (requires { r.TimestampsToReturn = 4u; }) r.TimestampsToReturn = 4;
         }),
         OnValue([](auto& r) {
             if constexpr (requires { r.TimestampsToReturn = 2u; }) r.TimestampsToReturn = 2;
         })},
        {{"i=751", "i=768", "i=769", "i=15329"},
         "MonitoringMode: the sample's 3 has no name; the peer reads it as -1 and writes 0xffffffff",
         "an enumeration value without a name travels unchanged through our codecs; the service, not the "
         "decoder, judges it",
         OnValue(
             [](auto& r) { EachMonitoringMode(r, [](auto& m) { m = monitoring_mode::MonitoringMode{0xFFFFFFFFu}; }); }),
         OnValue(
             [](auto& r) { EachMonitoringMode(r, [](auto& m) { m = monitoring_mode::MonitoringMode::Reporting; }); })},
        {{"i=446"},
         "SecurityTokenRequestType: the sample's value has no name (only 0 Issue and 1 Renew do); the peer "
         "reads it as -1 and writes 0xffffffff",
         "an enumeration value without a name travels unchanged through our codecs; the secure channel, not "
         "the decoder, refuses a request type it does not know",
         OnValue([](auto& r) {
             if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, tns::OpenSecureChannelRequest>)
                 r.RequestType = security_token_request_type::SecurityTokenRequestType{0xFFFFFFFFu};
         }),
         OnValue([](auto& r) {
             if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, tns::OpenSecureChannelRequest>)
                 r.RequestType = security_token_request_type::SecurityTokenRequestType{1};
         })},
    };
    return list;
}

std::vector<const RegistryDifference*> DifferencesFor(const std::string& id) {
    std::vector<const RegistryDifference*> out;
    for (const auto& d : Differences())
        if (std::find(d.Ids.begin(), d.Ids.end(), id) != d.Ids.end()) out.push_back(&d);
    return out;
}

// The sample registered under `id`, adjusted for the peer and then by `extra`, encoded.
std::expected<std::pair<std::string, opc::Bytes>, Error> SampleBytes(const std::string& id, const Adjust& extra) {
    auto v = tns::New(ua::NodeId(id));
    if (!v) return std::unexpected(v.error());
    std::string mangled;
    if (!tns::testing::FillSample(v->get(), mangled))
        return std::unexpected(Error::Text("no sample for the type registered under " + id));
    MoveBodiesAside(v->get());
    kRealBodies(v->get());
    if (extra) extra(v->get());
    auto b = RegistryEncode(**v);
    if (!b) return std::unexpected(Error::Wrap("we cannot write the sample: ", b.error()));
    return std::pair{NameOf(v->get()), std::move(*b)};
}

// Our decoder under `id`: reads all of `bytes` and writes exactly them back.
::testing::AssertionResult WeReadBack(const std::string& id, const opc::Bytes& bytes) {
    auto v = tns::New(ua::NodeId(id));
    if (!v) return ::testing::AssertionFailure() << v.error().Message();
    auto r = (*v)->UnmarshalDefaultBinary(bytes, 0);
    if (!r) return ::testing::AssertionFailure() << "we cannot read " << Brief(bytes) << ": " << r.error().Message();
    if (*r != bytes.size())
        return ::testing::AssertionFailure() << "we read " << *r << " of " << bytes.size() << " bytes";
    auto again = RegistryEncode(**v);
    if (!again) return ::testing::AssertionFailure() << "we cannot write what we read: " << again.error().Message();
    return SameBytes(*again, bytes) << " (we write what we read otherwise)";
}

// All the differences of one id, applied together.
Adjust AllOf(const std::vector<const RegistryDifference*>& diffs, Adjust RegistryDifference::*which) {
    return [diffs, which](opc::UA* v) {
        for (const auto* d : diffs) (d->*which)(v);
    };
}

std::string WhatOf(const std::vector<const RegistryDifference*>& diffs) {
    std::string s;
    for (const auto* d : diffs) s += (s.empty() ? "" : "; ") + d->What;
    return s;
}

struct RegistryCase {
    std::string Id;
    std::string Name;                      // our type's name, the peer's name for it
    opc::Bytes Ours;                       // the sample as we encode it
    std::vector<const RegistryDifference*> Diffs;  // known differences on the plain sample
    opc::Bytes Plain;                      // with Diffs: the sample before it was moved to agreement
    opc::Bytes PeerWritesBack;             // with Diffs: what the peer makes of Plain
};

class RegistryPeer : public PeerTest {};

TEST_F(RegistryPeer, EveryRegisteredIdReadsBackAtThePeer) {
    std::vector<RegistryCase> cases;
    std::vector<json> requests;
    for (const auto& entry : tns::RegisteredIds()) {
        const std::string id(entry.Id);
        SCOPED_TRACE("encoding id " + id);
        RegistryCase c{id, {}, {}, DifferencesFor(id), {}, {}};
        auto agreed = SampleBytes(id, AllOf(c.Diffs, &RegistryDifference::Agreed));
        ASSERT_TRUE(agreed) << agreed.error().Message();
        c.Name = agreed->first;
        c.Ours = std::move(agreed->second);
        requests.push_back(PeerClient::DecodeByIdRequest(id, c.Ours));
        if (!c.Diffs.empty()) {
            auto plain = SampleBytes(id, {});
            auto peerForm = SampleBytes(id, AllOf(c.Diffs, &RegistryDifference::PeerWrites));
            ASSERT_TRUE(plain && peerForm);
            c.Plain = std::move(plain->second);
            c.PeerWritesBack = std::move(peerForm->second);
            ASSERT_FALSE(c.Plain == c.PeerWritesBack) << "the differences \"" << WhatOf(c.Diffs) << "\" change nothing";
            requests.push_back(PeerClient::DecodeByIdRequest(id, c.Plain));
        }
        cases.push_back(std::move(c));
    }
    ASSERT_FALSE(cases.empty());

    auto replies = Peer().Batch(requests);
    ASSERT_TRUE(replies) << replies.error().Message();
    size_t next = 0;
    for (const RegistryCase& c : cases) {
        SCOPED_TRACE("encoding id " + c.Id + " (" + c.Name + ")");
        auto d = PeerClient::FactoryDecodedFrom((*replies)[next++]);
        if (!d) {
            ADD_FAILURE() << "the peer cannot read our sample " << Brief(c.Ours) << ": " << d.error().Message();
        } else {
            EXPECT_EQ(d->Name, c.Name) << "the peer's factory makes another type for this id";
            EXPECT_EQ(d->Consumed, c.Ours.size()) << "the peer reads a different length from " << Brief(c.Ours);
            EXPECT_TRUE(SameBytes(d->Reencoded, c.Ours)) << "the peer writes the sample back otherwise";
            EXPECT_TRUE(WeReadBack(c.Id, d->Reencoded));
        }
        if (c.Diffs.empty()) continue;

        SCOPED_TRACE("known differences: " + WhatOf(c.Diffs));
        for (const auto* diff : c.Diffs) EXPECT_TRUE(WeReadBack(c.Id, c.Plain)) << "our behaviour: " << diff->Why;
        auto p = PeerClient::FactoryDecodedFrom((*replies)[next++]);
        if (!p) {
            ADD_FAILURE() << "the peer now refuses the plain sample: " << p.error().Message();
            continue;
        }
        EXPECT_EQ(p->Consumed, c.Plain.size());
        EXPECT_TRUE(SameBytes(p->Reencoded, c.PeerWritesBack)) << "the peer's answer has changed; if it now writes our "
                                                                  "bytes back, drop the difference from the list";
    }
}

// The list of differences names only registered ids, each once per difference.
TEST(RegistryPeerDifferences, NameRegisteredIds) {
    for (const auto& d : Differences()) {
        EXPECT_FALSE(d.What.empty() || d.Why.empty());
        for (const auto& id : d.Ids) {
            EXPECT_TRUE(tns::New(ua::NodeId(id))) << id << " is not registered";
            EXPECT_EQ(std::count(d.Ids.begin(), d.Ids.end(), id), 1) << id << " is listed twice under " << d.What;
        }
    }
}

}  // namespace
}  // namespace velmora::peer
