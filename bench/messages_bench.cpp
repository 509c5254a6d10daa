// The main road of the server: a client reads many values at once. One iteration is one
// whole message, so the reported time is the time per message.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

tns::ReadResponse MakeReadResponse() {
    tns::ReadResponse r;
    r.ResponseHeader.Timestamp = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);
    r.ResponseHeader.RequestHandle = 7;
    r.ResponseHeader.AdditionalHeader = ua::NewExtensionObjectEmpty();
    r.Results.emplace();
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
void Encode(benchmark::State& state, const opc::DefaultBinary& msg) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> buf(msg.SizeDefaultBinary());
        auto r = msg.MarshalDefaultBinary(buf, 0);
        if (!r) state.SkipWithError(r.error().Message().c_str());
        bytes = buf.size();
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <class T>
void Decode(benchmark::State& state, const T& msg) {
    std::vector<uint8_t> buf(msg.SizeDefaultBinary());
    if (!msg.MarshalDefaultBinary(buf, 0)) state.SkipWithError("encode failed");
    for (auto _ : state) {
        T fresh;  // as the stack decodes into a new record from the registry
        auto r = fresh.UnmarshalDefaultBinary(buf, 0);
        if (!r) state.SkipWithError(r.error().Message().c_str());
        benchmark::DoNotOptimize(fresh);
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_ReadRequestEncode(benchmark::State& state) { Encode(state, MakeReadRequest()); }
void BM_ReadRequestDecode(benchmark::State& state) { Decode(state, MakeReadRequest()); }
void BM_ReadResponseEncode(benchmark::State& state) { Encode(state, MakeReadResponse()); }
void BM_ReadResponseDecode(benchmark::State& state) { Decode(state, MakeReadResponse()); }

BENCHMARK(BM_ReadRequestEncode);
BENCHMARK(BM_ReadRequestDecode);
BENCHMARK(BM_ReadResponseEncode);
BENCHMARK(BM_ReadResponseDecode);

}  // namespace
