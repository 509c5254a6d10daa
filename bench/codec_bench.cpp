// Throughput of the scalar codecs over a message-like mix: integers, doubles, Booleans,
// short strings, byte strings and time-stamps, 10,000 values in one buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "types/opc/codec.h"
#include "types/opc/datetime.h"

namespace {

using namespace velmora::opc;

using Value = std::variant<bool, uint16_t, int32_t, int64_t, double, String, ByteString, DateTime>;

// The fixed seed gives the same values on every run, and i % 8 picks the kind, so 10,000 values
// hold 1,250 of each.
std::vector<Value> MakeValues(size_t n) {
    std::mt19937_64 rng(7);
    std::vector<Value> out;
    out.reserve(n);
    const DateTime base = DateTime::Date(2024, 1, 1);
    for (size_t i = 0; i < n; ++i) {
        switch (i % 8) {
        case 0: out.emplace_back(static_cast<int32_t>(rng())); break;
        case 1: out.emplace_back(static_cast<double>(rng() % 1000000) / 7.0); break;
        case 2: out.emplace_back(String("tag-" + std::to_string(rng() % 100000))); break;
        case 3: out.emplace_back(AddIntervals(base, static_cast<int64_t>(rng() % 10000000000000))); break;
        case 4: out.emplace_back(static_cast<int64_t>(rng())); break;
        // Lengths run from 16 to 47 bytes, all filled with the low byte of i.
        case 5: out.emplace_back(ByteString(Bytes(16 + rng() % 32, static_cast<uint8_t>(i)))); break;
        case 6: out.emplace_back(static_cast<bool>(rng() & 1)); break;
        // One in eight of these strings is default-constructed (i = 7, 71, 135 and so on); the
        // others have 0 to 39 characters.
        case 7: out.emplace_back(i % 64 == 7 ? String() : String(std::string(rng() % 40, 'v'))); break;
        }
    }
    return out;
}

// Adds up the encoded sizes, with visit choosing the Size overload for the kind each variant
// holds. The values are written back to back, so the sum is the buffer length the encoders need.
size_t TotalSize(const std::vector<Value>& values) {
    size_t n = 0;
    for (const auto& v : values) n += std::visit([](const auto& x) { return Size(x); }, v);
    return n;
}

// Built on the first call and then shared read-only, so all three benchmarks work on the same
// values.
const std::vector<Value>& Values() {
    static const std::vector<Value> values = MakeValues(10000);
    return values;
}

void BM_EncodeMixed(benchmark::State& state) {
    const auto& values = Values();
    // Sized and allocated before the loop, so only the encoding is timed.
    std::vector<uint8_t> buf(TotalSize(values));
    for (auto _ : state) {
        size_t off = 0;
        for (const auto& v : values) {
            // Encode returns the offset just past what it wrote, which is where the next value
            // starts; on an error the benchmark stops at once.
            auto r = std::visit([&](const auto& x) { return Encode(WriteBuf(buf), off, x); }, v);
            if (!r) {
                state.SkipWithError(r.error().Message().c_str());
                return;
            }
            off = *r;
        }
        // Together these two calls make the compiler treat the buffer as read, so it cannot drop
        // the writes as dead.
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_EncodeMixed);

void BM_DecodeMixed(benchmark::State& state) {
    const auto& values = Values();
    std::vector<uint8_t> buf(TotalSize(values));
    size_t off = 0;
    // Fills the buffer once, outside the timing, in the order in which the loop below reads it
    // back.
    for (const auto& v : values) off = *std::visit([&](const auto& x) { return Encode(WriteBuf(buf), off, x); }, v);
    // Receivers of the right kinds, reused across iterations as a decoder's record would be.
    std::vector<Value> out = values;
    for (auto _ : state) {
        size_t pos = 0;
        for (auto& v : out) {
            // The kind already held by the variant selects the Decode overload, so out must keep
            // the order of kinds that was encoded. Each pass overwrites the values of the pass
            // before.
            auto r = std::visit([&](auto& x) { return Decode(ReadBuf(buf), pos, x); }, v);
            if (!r) {
                state.SkipWithError(r.error().Message().c_str());
                return;
            }
            pos = *r;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts the encoded bytes, as the encode benchmark does, so the two throughputs can be
    // compared directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_DecodeMixed);

void BM_SizeMixed(benchmark::State& state) {
    const auto& values = Values();
    // Passing the sum to DoNotOptimize keeps the otherwise unused calculation alive. Nothing is
    // written here, so only items are counted, not bytes.
    for (auto _ : state) benchmark::DoNotOptimize(TotalSize(values));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_SizeMixed);

}  // namespace
