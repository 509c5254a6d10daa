// The main road of the server: a client reads many values at once. One iteration is one
// whole message, so the reported time is the time per message.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "messages/tns/publish.h"
#include "messages/tns/read_write.h"
#include "types/status_code/status_codes.h"

namespace {

using namespace velmora;

constexpr int kNodes = 1000;

tns::ReadRequest MakeReadRequest() {
    tns::ReadRequest r;
    r.RequestHeader.AuthenticationToken = "b=AAECAwQFBgcICQoLDA0ODw==";
    r.RequestHeader.Timestamp = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
    r.RequestHeader.RequestHandle = 7;
    r.RequestHeader.TimeoutHint = 10000;
    r.RequestHeader.AdditionalHeader = ua::NewExtensionObjectEmpty();
    r.TimestampsToReturn = 2;
    r.NodesToRead.emplace();
    r.NodesToRead->reserve(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        tns::ReadValueId v;
        // Half numeric, half string identifiers, as a client browsing a time-series tree
        // would mix them.
        v.NodeId = i % 2 == 0 ? "ns=2;i=" + std::to_string(100000 + i) : "ns=2;s=Plant/Line" + std::to_string(i) + "/Speed";
        v.AttributeId = attribute_id::AttributeId::Value;
        r.NodesToRead->push_back(std::move(v));
    }
    return r;
}

// A reply's header as every response of these benches carries it, and an empty list.
tns::ReadResponse EmptyReadResponse() {
    tns::ReadResponse r;
    r.ResponseHeader.Timestamp = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
    r.ResponseHeader.RequestHandle = 7;
    r.ResponseHeader.AdditionalHeader = ua::NewExtensionObjectEmpty();
    r.Results.emplace();
    return r;
}

tns::ReadResponse MakeReadResponse() {
    tns::ReadResponse r = EmptyReadResponse();
    r.Results->reserve(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        ua::DataValue d;
        d.EncodingMask = data_value_encoding_mask::Value | data_value_encoding_mask::Status |
                         data_value_encoding_mask::SourceTimestamp | data_value_encoding_mask::ServerTimestamp;
        d.Value = ua::Variant::Scalar(i * 0.25);
        d.Status = status_code::Good;
        d.SourceTimestamp = opc::DateTime::Date(2024, 5, 6, 7, 8, i % 60);
        d.ServerTimestamp = opc::DateTime::Date(2024, 5, 6, 7, 9, i % 60);
        r.Results->push_back(std::move(d));
    }
    return r;
}

// Two passes, as the stack sends: size, one buffer of exactly that size, encode.
void Encode(benchmark::State& state, const opc::DefaultBinary& msg, int items = kNodes) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> buf(msg.SizeDefaultBinary());
        auto r = msg.MarshalDefaultBinary(buf, 0);
        if (!r) state.SkipWithError(r.error().Message().c_str());
        bytes = buf.size();
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <class T>
void Decode(benchmark::State& state, const T& msg, int items = kNodes) {
    std::vector<uint8_t> buf(msg.SizeDefaultBinary());
    if (!msg.MarshalDefaultBinary(buf, 0)) state.SkipWithError("encode failed");
    for (auto _ : state) {
        T fresh;  // as the stack decodes into a new record from the registry
        auto r = fresh.UnmarshalDefaultBinary(buf, 0);
        if (!r) state.SkipWithError(r.error().Message().c_str());
        benchmark::DoNotOptimize(fresh);
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

// The shapes a client and the server exchange most, each item the smallest of its kind:
// numeric nodes that take the four-byte form (18 bytes a ReadValueId, 18,066 in all), one
// node named by a string (108 bytes), Doubles with a status and a source time-stamp (22
// bytes a data value, 22,032 in all), and a publish reply of 100 such notifications in
// one DataChangeNotification (2,278 bytes). Each element costs only a few nanoseconds
// here, so the cost of making an element or of a call per value shows plainly.
tns::RequestHeader SmallRequestHeader() {
    tns::RequestHeader h;
    h.AuthenticationToken = "b=AAECAwQFBgcICQoLDA0ODw==";
    h.Timestamp = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
    h.RequestHandle = 7;
    h.TimeoutHint = 10000;
    h.AdditionalHeader = ua::NewExtensionObjectEmpty();
    return h;
}

tns::ReadRequest MakeNumericReadRequest() {
    tns::ReadRequest r;
    r.RequestHeader = SmallRequestHeader();
    r.TimestampsToReturn = 2;
    r.NodesToRead.emplace();
    for (int i = 0; i < kNodes; ++i) {
        tns::ReadValueId v;
        v.NodeId = "ns=2;i=" + std::to_string(1000 + i);
        v.AttributeId = attribute_id::AttributeId::Value;
        r.NodesToRead->push_back(std::move(v));
    }
    return r;
}

tns::ReadRequest MakeOneNodeReadRequest() {
    tns::ReadRequest r;
    r.RequestHeader = SmallRequestHeader();
    r.TimestampsToReturn = 2;
    tns::ReadValueId v;
    v.NodeId = "ns=2;s=Plant/Line1/Pressure1";
    v.AttributeId = attribute_id::AttributeId::Value;
    r.NodesToRead.emplace(1, v);
    return r;
}

ua::DataValue SmallDouble(int i, bool withStatus) {
    ua::DataValue d;
    d.EncodingMask = data_value_encoding_mask::Value | data_value_encoding_mask::SourceTimestamp;
    if (withStatus) d.EncodingMask = d.EncodingMask.Bits | data_value_encoding_mask::Status;
    d.Value = ua::Variant::Scalar(i * 0.25);
    d.SourceTimestamp = opc::DateTime::Date(2024, 5, 6, 7, 8, i % 60);
    return d;
}

tns::ReadResponse MakeDoubleReadResponse() {
    tns::ReadResponse r = EmptyReadResponse();
    for (int i = 0; i < kNodes; ++i) r.Results->push_back(SmallDouble(i, true));
    return r;
}

constexpr int kNotifications = 100;

tns::DataChangeNotification MakeDataChange() {
    tns::DataChangeNotification n;
    n.MonitoredItems.emplace();
    for (int i = 0; i < kNotifications; ++i) {
        tns::MonitoredItemNotification m;
        m.ClientHandle = static_cast<uint32_t>(i + 1);
        m.Value = SmallDouble(i, false);
        n.MonitoredItems->push_back(std::move(m));
    }
    return n;
}

// The reply around a body already written; the encode benchmark writes the body itself.
tns::PublishResponse MakePublishResponse(ua::ExtensionObject body) {
    tns::PublishResponse r;
    r.ResponseHeader.Timestamp = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
    r.ResponseHeader.RequestHandle = 7;
    r.ResponseHeader.AdditionalHeader = ua::NewExtensionObjectEmpty();
    r.SubscriptionId = 1;
    r.AvailableSequenceNumbers.emplace(1, 5);
    r.NotificationMessage.SequenceNumber = 5;
    r.NotificationMessage.PublishTime = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
    r.NotificationMessage.NotificationData.emplace();
    r.NotificationMessage.NotificationData->push_back(std::move(body));
    return r;
}

ua::ExtensionObject DataChangeBody(const tns::DataChangeNotification& n) {
    return ua::NewExtensionObjectDefaultBinary(ua::ExpandedNodeId("i=811"), ua::ExtensionObjectEncoding{1}, n);
}

// The server's side: the notification body written into its extension object, then the
// reply around it, sized and written as the stack sends it.
void BM_PublishResponse100Encode(benchmark::State& state) {
    const tns::DataChangeNotification change = MakeDataChange();
    tns::PublishResponse r = MakePublishResponse({});
    size_t bytes = 0;
    for (auto _ : state) {
        (*r.NotificationMessage.NotificationData)[0] = DataChangeBody(change);
        std::vector<uint8_t> buf(r.SizeDefaultBinary());
        auto e = r.MarshalDefaultBinary(buf, 0);
        if (!e) state.SkipWithError(e.error().Message().c_str());
        bytes = buf.size();
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * kNotifications);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// A client's side: the reply, then the notification body it carries.
void BM_PublishResponse100Decode(benchmark::State& state) {
    const tns::PublishResponse r = MakePublishResponse(DataChangeBody(MakeDataChange()));
    std::vector<uint8_t> buf(r.SizeDefaultBinary());
    if (!r.MarshalDefaultBinary(buf, 0)) state.SkipWithError("encode failed");
    for (auto _ : state) {
        tns::PublishResponse fresh;
        auto e = fresh.UnmarshalDefaultBinary(buf, 0);
        if (!e) state.SkipWithError(e.error().Message().c_str());
        tns::DataChangeNotification change;
        const auto& body = (*fresh.NotificationMessage.NotificationData)[0].Body;
        if (!body || !change.UnmarshalDefaultBinary(*body, 0)) state.SkipWithError("body decode failed");
        benchmark::DoNotOptimize(fresh);
        benchmark::DoNotOptimize(change);
    }
    state.SetItemsProcessed(state.iterations() * kNotifications);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_ReadRequestEncode(benchmark::State& state) { Encode(state, MakeReadRequest()); }
void BM_ReadRequestDecode(benchmark::State& state) { Decode(state, MakeReadRequest()); }
void BM_ReadResponseEncode(benchmark::State& state) { Encode(state, MakeReadResponse()); }
void BM_ReadResponseDecode(benchmark::State& state) { Decode(state, MakeReadResponse()); }

void BM_ReadRequestNumericEncode(benchmark::State& state) { Encode(state, MakeNumericReadRequest()); }
void BM_ReadRequestNumericDecode(benchmark::State& state) { Decode(state, MakeNumericReadRequest()); }
void BM_ReadRequestOneEncode(benchmark::State& state) { Encode(state, MakeOneNodeReadRequest(), 1); }
void BM_ReadRequestOneDecode(benchmark::State& state) { Decode(state, MakeOneNodeReadRequest(), 1); }
void BM_ReadResponseDoubleEncode(benchmark::State& state) { Encode(state, MakeDoubleReadResponse()); }
void BM_ReadResponseDoubleDecode(benchmark::State& state) { Decode(state, MakeDoubleReadResponse()); }

BENCHMARK(BM_ReadRequestEncode);
BENCHMARK(BM_ReadRequestDecode);
BENCHMARK(BM_ReadResponseEncode);
BENCHMARK(BM_ReadResponseDecode);
BENCHMARK(BM_ReadRequestNumericEncode);
BENCHMARK(BM_ReadRequestNumericDecode);
BENCHMARK(BM_ReadRequestOneEncode);
BENCHMARK(BM_ReadRequestOneDecode);
BENCHMARK(BM_ReadResponseDoubleEncode);
BENCHMARK(BM_ReadResponseDoubleDecode);
BENCHMARK(BM_PublishResponse100Encode);
BENCHMARK(BM_PublishResponse100Decode);

}  // namespace
