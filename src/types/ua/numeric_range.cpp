#include "types/ua/numeric_range.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "types/status_code/status_codes.h"
#include "types/ua/variant.h"

namespace velmora::ua {
namespace {

namespace sc = status_code;

Error Invalid() { return Error(sc::BadIndexRangeInvalid); }
Error NoData() { return Error(sc::BadIndexRangeNoData); }

// One index: decimal digits only (no sign), and a value a signed 32-bit integer holds.
std::optional<uint32_t> Index(std::string_view s) {
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Calls `f` with each dimension of the text in order; false at the first part outside
// the grammar.
template <class F>
bool EachDimension(std::string_view text, F&& f) {
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        const size_t colon = part.find(':');
        RangeDimension d;
        if (colon == std::string_view::npos) {
            const auto i = Index(part);
            if (!i) return false;
            d = {*i, *i};
        } else {
            const auto lo = Index(part.substr(0, colon)), hi = Index(part.substr(colon + 1));
            if (!lo || !hi || *lo >= *hi) return false;
            d = {*lo, *hi};
        }
        f(d);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

bool IsText(uint8_t typeId) { return typeId == uatype::String || typeId == uatype::ByteString; }

// Bytes Low to High of a text (a String or a ByteString); null when the text is null or
// shorter than Low.
template <class S>
S Cut(const S& s, RangeDimension d) {
    if (!s || d.Low >= s->size()) return S{};
    const size_t end = std::min<size_t>(size_t{d.High} + 1, s->size());
    return S(std::in_place, s->begin() + d.Low, s->begin() + static_cast<std::ptrdiff_t>(end));
}

template <class T>
inline constexpr bool kRangeText = std::is_same_v<T, opc::String> || std::is_same_v<T, opc::ByteString>;

// The block of an array's values that the first `shape.size()` dimensions of `range`
// select, laid out as the value is (the last dimension varying fastest); a range one
// longer than the shape cuts each element of a text array as well.
template <class T, class List>
std::expected<Variant, Error> SelectBlock(const List& values, const Variant& v, std::span<const uint32_t> shape,
                                          std::span<const RangeDimension> range) {
    const size_t dims = shape.size();
    std::vector<uint32_t> lows(dims), counts(dims);
    size_t strideAll = 1;
    for (size_t k = 0; k < dims; ++k) {
        if (range[k].Low >= shape[k]) return std::unexpected(NoData());
        lows[k] = range[k].Low;
        counts[k] = std::min(range[k].High, shape[k] - 1) - range[k].Low + 1;
        strideAll *= shape[k];
    }
    // A matrix whose dimensions do not cover its values has no element where it points.
    if (strideAll != values.size()) return std::unexpected(NoData());
    std::vector<size_t> strides(dims, 1);
    for (size_t k = dims; k-- > 1;) strides[k - 1] = strides[k] * shape[k];

    size_t total = 1;
    for (uint32_t c : counts) total *= c;
    std::vector<T> out;
    out.reserve(total);
    std::vector<uint32_t> at(dims, 0);  // offsets within the block
    const RangeDimension* text = range.size() > dims ? &range[dims] : nullptr;
    bool anyText = false;
    for (size_t n = 0; n < total; ++n) {
        size_t flat = 0;
        for (size_t k = 0; k < dims; ++k) flat += (size_t{lows[k]} + at[k]) * strides[k];
        if constexpr (kRangeText<T>) {
            if (text) {
                out.push_back(Cut(values[flat], *text));
                anyText = anyText || out.back().has_value();
            } else {
                out.push_back(values[flat]);
            }
        } else {
            out.push_back(values[flat]);
        }
        for (size_t k = dims; k-- > 0;) {
            if (++at[k] < counts[k]) break;
            at[k] = 0;
        }
    }
    if (text && !anyText) return std::unexpected(NoData());
    if (!v.EncodingMask.HasDimensions()) return Variant::Array(std::move(out));
    return Variant::Matrix(std::move(out), std::vector<uint32_t>(counts.begin(), counts.end()));
}

}  // namespace

std::expected<NumericRange, Error> NumericRange::Parse(std::string_view text) {
    NumericRange r;
    if (!EachDimension(text, [&](RangeDimension d) { r.Dimensions.push_back(d); })) return std::unexpected(Invalid());
    return r;
}

std::expected<size_t, Error> RangeDimensionCount(std::string_view text) {
    size_t n = 0;
    if (!EachDimension(text, [&](RangeDimension) { ++n; })) return std::unexpected(Invalid());
    return n;
}

std::expected<Variant, Error> ApplyRange(const Variant& v, const NumericRange& range) {
    const std::span<const RangeDimension> dims(range.Dimensions);
    const uint8_t type = v.TypeId();
    // A null value, or values under another alternative than the type bits say, hold
    // nothing to select.
    if (type == 0 || v.Values.index() != type || dims.empty()) return std::unexpected(NoData());
    if (!v.IsArray()) {
        if (!IsText(type) || dims.size() != 1) return std::unexpected(Invalid());
        if (const auto* s = v.Get<uatype::String>()) {
            opc::String part = s->empty() ? opc::String{} : Cut(s->front(), dims[0]);
            if (!part) return std::unexpected(NoData());
            return Variant::Scalar(std::move(part));
        }
        const auto* b = v.Get<uatype::ByteString>();
        opc::ByteString part = b && !b->empty() ? Cut(b->front(), dims[0]) : opc::ByteString{};
        if (!part) return std::unexpected(NoData());
        return Variant::Scalar(std::move(part));
    }
    const bool matrix = v.EncodingMask.HasDimensions() && v.ArrayDimensions && !v.ArrayDimensions->empty();
    const uint32_t length = v.ArrayLength < 0 ? 0 : static_cast<uint32_t>(v.ArrayLength);
    const std::span<const uint32_t> shape = matrix ? std::span<const uint32_t>(*v.ArrayDimensions)
                                                   : std::span<const uint32_t>(&length, 1);
    if (dims.size() != shape.size() && !(dims.size() == shape.size() + 1 && IsText(type)))
        return std::unexpected(Invalid());
    if (length == 0) return std::unexpected(NoData());
    return std::visit(
        [&](const auto& list) -> std::expected<Variant, Error> {
            using L = std::decay_t<decltype(list)>;
            if constexpr (std::is_same_v<L, std::monostate>) {
                return std::unexpected(NoData());
            } else {
                using T = typename L::value_type;
                if (list.size() != length) return std::unexpected(NoData());
                return SelectBlock<T>(list, v, shape, dims);
            }
        },
        v.Values);
}

}  // namespace velmora::ua
