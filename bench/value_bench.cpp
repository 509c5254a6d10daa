// Five messages of the value layer, each encoded and decoded as the stack does it: the
// encode sizes the message and writes it into a buffer made once; the decode reads into
// a fresh record that is destroyed at the end of the iteration. bench/compare.sh runs
// this program against the build of another commit and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "messages/tns/browse.h"
#include "messages/tns/publish.h"
#include "messages/tns/read_write.h"
#include "types/status_code/status_codes.h"

namespace {

using namespace velmora;

// Each header field is a fixed value, the timestamp included, so the encoded length and bytes do
// not depend on when the program runs and results from different builds can be compared.
void FillRequestHeader(tns::RequestHeader& h) {
    h.AuthenticationToken = "b=AAECAwQFBgcICQoLDA0ODw==";
    h.Timestamp = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
    h.RequestHandle = 7;
    h.TimeoutHint = 10000;
    h.AdditionalHeader = ua::NewExtensionObjectEmpty();
}

void FillResponseHeader(tns::ResponseHeader& h) {
    h.Timestamp = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
    h.RequestHandle = 7;
    h.AdditionalHeader = ua::NewExtensionObjectEmpty();
}

// a. one ReadValueId with a string node id.
tns::ReadRequest MakeReadOne() {
    tns::ReadRequest r;
    FillRequestHeader(r.RequestHeader);
    r.TimestampsToReturn = 2;
    // Makes the list present with one default element; the two writes through index 0 that follow
    // depend on it.
    r.NodesToRead.emplace(1);
    (*r.NodesToRead)[0].NodeId = "ns=2;s=Channel1.Device1.Tag1";
    (*r.NodesToRead)[0].AttributeId = attribute_id::AttributeId::Value;
    return r;
}

// b. a thousand numeric node ids.
tns::ReadRequest MakeReadMany() {
    tns::ReadRequest r;
    FillRequestHeader(r.RequestHeader);
    r.TimestampsToReturn = 2;
    // Present but still empty; the loop appends node ids from ns=2;i=1000 to ns=2;i=1999, all of
    // the same text length.
    r.NodesToRead.emplace();
    for (int i = 1000; i < 2000; ++i) {
        tns::ReadValueId v;
        v.NodeId = "ns=2;i=" + std::to_string(i);
        v.AttributeId = attribute_id::AttributeId::Value;
        r.NodesToRead->push_back(std::move(v));
    }
    return r;
}

// The mask says which fields go on the wire, so it has to name just the three that are set here: a
// field added without its bit would not be encoded. Multiples of 0.25 are exact in a double, and
// the remainder keeps the seconds valid: i = 61 gives the value 15.25 and second 1.
ua::DataValue MakeDouble(int i) {
    ua::DataValue d;
    d.EncodingMask = data_value_encoding_mask::Value | data_value_encoding_mask::Status |
                     data_value_encoding_mask::SourceTimestamp;
    d.Value = ua::Variant::Scalar(i * 0.25);
    d.Status = status_code::Good;
    d.SourceTimestamp = opc::DateTime::Date(2024, 5, 6, 7, 8, i % 60);
    return d;
}

// c. a thousand Double data values.
tns::ReadResponse MakeReadResponse() {
    tns::ReadResponse r;
    FillResponseHeader(r.ResponseHeader);
    r.Results.emplace();
    for (int i = 0; i < 1000; ++i) r.Results->push_back(MakeDouble(i));
    return r;
}

// d. one data change of a hundred items; the notification is packed into its extension
// object inside the timed encode and unpacked inside the timed decode.
tns::DataChangeNotification MakeDataChange() {
    tns::DataChangeNotification n;
    n.MonitoredItems.emplace();
    for (int i = 0; i < 100; ++i) {
        tns::MonitoredItemNotification m;
        // Handles run from 1 to 100, so no item carries handle zero.
        m.ClientHandle = static_cast<uint32_t>(i + 1);
        m.Value = MakeDouble(i);
        n.MonitoredItems->push_back(std::move(m));
    }
    return n;
}

// Builds the whole response around one packed notification. The sequence number 41 stands both in
// the message and in the list of available ones, as for a message not yet acknowledged. The
// notification data must hold exactly this one entry at index 0, because the publish benchmarks
// replace or read it there.
tns::PublishResponse MakePublish(const tns::DataChangeNotification& n) {
    tns::PublishResponse r;
    FillResponseHeader(r.ResponseHeader);
    r.SubscriptionId = 3;
    r.AvailableSequenceNumbers.emplace(std::vector<uint32_t>{41});
    r.NotificationMessage.SequenceNumber = 41;
    r.NotificationMessage.PublishTime = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
    r.NotificationMessage.NotificationData.emplace();
    r.NotificationMessage.NotificationData->push_back(
        ua::NewExtensionObjectDefaultBinary("i=811", extension_object_encoding::ByteString, n));
    // Present with no elements, which the OPC UA binary encoding tells apart from a null array.
    r.Results.emplace();
    return r;
}

// e. one browse result of a hundred references with string node ids.
tns::BrowseResponse MakeBrowseResponse() {
    tns::BrowseResponse r;
    FillResponseHeader(r.ResponseHeader);
    r.Results.emplace(1);
    // A reference into the list made one line above; it stays valid because nothing is added to
    // Results afterwards.
    auto& result = (*r.Results)[0];
    result.References.emplace();
    for (int i = 0; i < 100; ++i) {
        tns::ReferenceDescription d;
        // The name feeds three fields: i = 7 gives node id ns=2;s=Channel1.Device1.Tag7, and Tag7
        // as both browse name and display name. The text therefore grows by one character per
        // field from i = 10 on.
        std::string name = "Tag" + std::to_string(i);
        d.ReferenceTypeId = "i=47";
        d.IsForward = true;
        d.NodeId = "ns=2;s=Channel1.Device1." + name;
        d.BrowseName = ua::QualifiedName{2, name};
        d.DisplayName = ua::LocalizedText{opc::String("en"), opc::String(name)};
        d.NodeClass = node_class::NodeClass::Variable;
        d.TypeDefinition = "i=63";
        result.References->push_back(std::move(d));
    }
    return r;
}

// Times sizing plus writing for a message that does not change. The buffer is allocated before the
// loop, so its allocation is not measured, and the size computed in each iteration equals the
// buffer's length, so the span always fits.
template <class T>
void Encode(benchmark::State& state, const T& msg) {
    std::vector<uint8_t> buf(msg.SizeDefaultBinary());
    for (auto _ : state) {
        size_t n = msg.SizeDefaultBinary();
        auto r = msg.MarshalDefaultBinary(std::span(buf.data(), n), 0);
        if (!r) state.SkipWithError(r.error().Message().c_str());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

// Prepares the encoded bytes once, outside the timing, then decodes the same bytes in each
// iteration. The record is declared inside the loop so that its construction, the growth of its
// lists and its destruction all count, and no iteration profits from storage left by the one
// before.
template <class T>
void Decode(benchmark::State& state, const T& msg) {
    std::vector<uint8_t> buf(msg.SizeDefaultBinary());
    // The buffer starts as zeros, so without a successful encode the loop would be timing
    // something other than this message.
    if (!msg.MarshalDefaultBinary(buf, 0)) state.SkipWithError("encode failed");
    for (auto _ : state) {
        T fresh;
        auto r = fresh.UnmarshalDefaultBinary(buf, 0);
        if (!r) state.SkipWithError(r.error().Message().c_str());
        benchmark::DoNotOptimize(fresh);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

// The message is a temporary bound to a const reference; it lives until the call returns, and
// building it falls outside the timed loop.
void BM_a_ReadOne_Encode(benchmark::State& s) { Encode(s, MakeReadOne()); }
void BM_a_ReadOne_Decode(benchmark::State& s) { Decode(s, MakeReadOne()); }
void BM_b_ReadMany_Encode(benchmark::State& s) { Encode(s, MakeReadMany()); }
void BM_b_ReadMany_Decode(benchmark::State& s) { Decode(s, MakeReadMany()); }
void BM_c_ReadResponse_Encode(benchmark::State& s) { Encode(s, MakeReadResponse()); }
void BM_c_ReadResponse_Decode(benchmark::State& s) { Decode(s, MakeReadResponse()); }

// Does not go through Encode, because the extension object has to be packed again in each
// iteration, which changes the message. The notification itself stays the same, so each repacked
// message is as long as the first and fits the buffer made from it.
void BM_d_Publish_Encode(benchmark::State& state) {
    const tns::DataChangeNotification n = MakeDataChange();
    tns::PublishResponse msg = MakePublish(n);
    std::vector<uint8_t> buf(msg.SizeDefaultBinary());
    for (auto _ : state) {
        (*msg.NotificationMessage.NotificationData)[0] =
            ua::NewExtensionObjectDefaultBinary("i=811", extension_object_encoding::ByteString, n);
        size_t size = msg.SizeDefaultBinary();
        auto r = msg.MarshalDefaultBinary(std::span(buf.data(), size), 0);
        if (!r) state.SkipWithError(r.error().Message().c_str());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

// Decoding takes two passes: the response first, which leaves the notification as encoded bytes in
// the extension object's body, then the notification from offset 0 of that body.
void BM_d_Publish_Decode(benchmark::State& state) {
    const tns::PublishResponse msg = MakePublish(MakeDataChange());
    std::vector<uint8_t> buf(msg.SizeDefaultBinary());
    if (!msg.MarshalDefaultBinary(buf, 0)) state.SkipWithError("encode failed");
    for (auto _ : state) {
        tns::PublishResponse fresh;
        auto r = fresh.UnmarshalDefaultBinary(buf, 0);
        if (!r) state.SkipWithError(r.error().Message().c_str());
        tns::DataChangeNotification n;
        // Refers into the fresh response, which must therefore outlive the second decode.
        const auto& eo = (*fresh.NotificationMessage.NotificationData)[0];
        // The second pass runs only if the first succeeded, and its result replaces the first in
        // r, so the check below covers both.
        if (r) r = n.UnmarshalDefaultBinary(*eo.Body, 0);
        if (!r) state.SkipWithError(r.error().Message().c_str());
        benchmark::DoNotOptimize(n);
    }
    // Counts the length of the whole response once per iteration, although the notification's
    // bytes pass through both decodes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_e_Browse_Encode(benchmark::State& s) { Encode(s, MakeBrowseResponse()); }
void BM_e_Browse_Decode(benchmark::State& s) { Decode(s, MakeBrowseResponse()); }

// Registered without a unit, so times come out in nanoseconds by default; the benchmarks run in
// the order of registration.
BENCHMARK(BM_a_ReadOne_Encode);
BENCHMARK(BM_a_ReadOne_Decode);
BENCHMARK(BM_b_ReadMany_Encode);
BENCHMARK(BM_b_ReadMany_Decode);
BENCHMARK(BM_c_ReadResponse_Encode);
BENCHMARK(BM_c_ReadResponse_Decode);
BENCHMARK(BM_d_Publish_Encode);
BENCHMARK(BM_d_Publish_Decode);
BENCHMARK(BM_e_Browse_Encode);
BENCHMARK(BM_e_Browse_Decode);

}  // namespace
