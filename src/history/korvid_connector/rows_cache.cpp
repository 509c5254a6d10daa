#include "history/korvid_connector/rows_cache.h"

#include <array>
#include <span>
#include <string>

#include "history/korvid_connector/conv_val.h"

namespace velmora::korvid_connector {

namespace {

constexpr size_t kHead = 17;     // series id, class byte, time
constexpr size_t kQuality = 4;   // the status code
constexpr size_t kRow0 = kHead + 8 + kQuality;  // a class-0 row: 29 bytes

// A reader takes a length of 2^31 or more for a broken text; such a row would also
// shift every row behind it in the packet.
constexpr size_t kTextMax = (size_t{1} << 31) - 1;

void PutBE(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

void PutHead(uint8_t* p, int64_t seriesId, uint8_t cls, int64_t t) {
    PutBE(p, static_cast<uint64_t>(seriesId), 8);
    p[8] = cls;
    PutBE(p + 9, static_cast<uint64_t>(t), 8);
}

}  // namespace

Error RowsCacheT::DataAddRow(int64_t seriesId, uint8_t cls, int64_t t, uint32_t q, const ua::PlainValue& v) {
    if (cls == 0) {
        // Zeroed first: a value that writes fewer than 8 bytes (a short text) leaves zeros
        // behind it, never the bytes of an earlier row.
        std::array<uint8_t, kRow0> row{};
        PutHead(row.data(), seriesId, cls, t);
        if (Error e = convVal.ValToBinaryAs(v, std::span<uint8_t, 8>(row.data() + kHead, 8))) return e;
        PutBE(row.data() + kHead + 8, q, kQuality);
        cache.insert(cache.end(), row.begin(), row.end());
    } else if (cls == 1) {
        const auto* text = std::get_if<opc::String>(&v);
        if (text == nullptr) return Error::Text("text row: the value is not a text");
        // The wire has no null text: a null text is written as the empty one.
        std::string_view s = *text ? std::string_view(**text) : std::string_view();
        if (s.size() > kTextMax) return Error::Text("text row: the text is too long");
        std::array<uint8_t, kHead + 4> head{};
        PutHead(head.data(), seriesId, cls, t);
        PutBE(head.data() + kHead, s.size(), 4);
        std::array<uint8_t, kQuality> quality{};
        PutBE(quality.data(), q, kQuality);
        cache.insert(cache.end(), head.begin(), head.end());
        cache.insert(cache.end(), s.begin(), s.end());
        cache.insert(cache.end(), quality.begin(), quality.end());
    }
    // Rows of any other class carry nothing the server could store, yet they count.
    ++count;
    return {};
}

}  // namespace velmora::korvid_connector
