// Encoding and decoding the two bulk shapes of value traffic: one large numeric array
// (a waveform or a history block) and a long list of data values (a read or publish).
#include <benchmark/benchmark.h>

#include <vector>

#include "types/opc/codec.h"
#include "types/ua/data_value.h"
#include "types/ua/variant.h"

namespace {
using velmora::opc::DateTime;
using velmora::ua::DataValue;
using velmora::ua::Variant;
using Bytes = std::vector<uint8_t>;

constexpr size_t kDoubles = 1000000;
constexpr size_t kDataValues = 10000;

Variant Doubles() {
    std::vector<double> v(kDoubles);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 0.5;
    return Variant::Array(std::move(v));
}

velmora::opc::List<DataValue> DataValues() {
    std::vector<DataValue> list(kDataValues);
    DateTime t = DateTime::Date(2024, 1, 1);
    for (size_t i = 0; i < list.size(); ++i) {
        auto& dv = list[i];
        dv.EncodingMask = 0x0D;  // value, source and server time-stamps
        dv.Value = Variant::Scalar(static_cast<double>(i));
        dv.SourceTimestamp = t;
        dv.ServerTimestamp = t;
    }
    return list;
}

void BM_EncodeDoubleArray(benchmark::State& state) {
    Variant v = Doubles();
    Bytes buf(v.SizeDefaultBinary());
    for (auto _ : state) {
        auto r = v.MarshalDefaultBinary(buf, 0);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_EncodeDoubleArray)->Unit(benchmark::kMillisecond);

void BM_DecodeDoubleArray(benchmark::State& state) {
    Variant v = Doubles();
    Bytes buf(v.SizeDefaultBinary());
    // A failed set-up encode would time the decode of zeros.
    if (auto r = v.MarshalDefaultBinary(buf, 0); !r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
    }
    for (auto _ : state) {
        Variant out;
        auto r = out.UnmarshalDefaultBinary(buf, 0);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_DecodeDoubleArray)->Unit(benchmark::kMillisecond);

void BM_EncodeDataValueList(benchmark::State& state) {
    auto list = DataValues();
    for (auto _ : state) {
        // Sizing is part of every real encode: the caller sizes the message first.
        Bytes buf(velmora::opc::Size(list));
        auto r = velmora::opc::Encode(buf, 0, list);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDataValues));
}
BENCHMARK(BM_EncodeDataValueList)->Unit(benchmark::kMillisecond);

void BM_DecodeDataValueList(benchmark::State& state) {
    auto list = DataValues();
    Bytes buf(velmora::opc::Size(list));
    if (auto r = velmora::opc::Encode(buf, 0, list); !r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
    }
    for (auto _ : state) {
        velmora::opc::List<DataValue> out;
        auto r = velmora::opc::Decode(buf, 0, out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDataValues));
}
BENCHMARK(BM_DecodeDataValueList)->Unit(benchmark::kMillisecond);

}  // namespace
