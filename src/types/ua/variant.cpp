#include "types/ua/variant.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "types/opc/boxed.h"
#include "types/opc/depth.h"
#include "types/opc/text.h"

namespace velmora::ua {

namespace {

using opc::kBlockCopy;

template <class V>
using ElementOf = typename V::value_type;

Error InvalidEncodingMask() { return Error::Text("invalid encoding mask"); }

// Calls f with the list of the values of type identifier `id` (1 to 25), which Values
// must hold. A switch rather than std::visit: the same dispatch at run time, at a
// fraction of the compile time over 26 alternatives.
template <class Values, class F>
decltype(auto) WithValues(Values& values, uint8_t id, F&& f) {
    switch (id) {
#define VELMORA_CASE(I) \
    case I:             \
        return f(*std::get_if<I>(&values));
        VELMORA_CASE(1) VELMORA_CASE(2) VELMORA_CASE(3) VELMORA_CASE(4) VELMORA_CASE(5) VELMORA_CASE(6)
        VELMORA_CASE(7) VELMORA_CASE(8) VELMORA_CASE(9) VELMORA_CASE(10) VELMORA_CASE(11) VELMORA_CASE(12)
        VELMORA_CASE(13) VELMORA_CASE(14) VELMORA_CASE(15) VELMORA_CASE(16) VELMORA_CASE(17) VELMORA_CASE(18)
        VELMORA_CASE(19) VELMORA_CASE(20) VELMORA_CASE(21) VELMORA_CASE(22) VELMORA_CASE(23) VELMORA_CASE(24)
#undef VELMORA_CASE
        default:
            return f(*std::get_if<25>(&values));
    }
}

// The first n values of one element type.
template <class L, class T = ElementOf<L>>
[[nodiscard]] opc::Result EncodeValues(const L& v, size_t n, opc::WriteBuf buf, size_t off) {
    if constexpr (kBlockCopy<T>) {
        size_t bytes = n * sizeof(T);
        if (off > buf.size() || buf.size() - off < bytes) {
            // Let the element codec name the value that no longer fits.
            size_t fit = off > buf.size() ? 0 : (buf.size() - off) / sizeof(T);
            std::memcpy(buf.data() + off, v.data(), fit * sizeof(T));
            return opc::Codec<T>::Encode(buf, off + fit * sizeof(T), v[fit]);
        }
        if (bytes) std::memcpy(buf.data() + off, v.data(), bytes);
        return off + bytes;
    } else {
        for (size_t i = 0; i < n; ++i) {
            auto r = opc::Codec<T>::Encode(buf, off, v[i]);
            if (!r) return r;
            off = *r;
        }
        return off;
    }
}

template <class L, class T = ElementOf<L>>
size_t SizeValues(const L& v, size_t n) {
    if constexpr (opc::FixedScalar<T>) {
        return n * opc::Codec<T>::Width;
    } else {
        size_t s = 0;
        for (size_t i = 0; i < n; ++i) s += opc::Codec<T>::Size(v[i]);
        return s;
    }
}

// Decodes n values after the caller checked that n does not exceed the bytes left.
// Values decoded before a failure stay in `out`. Growth follows what was actually
// decoded, so a count that the bytes cannot back never becomes one large allocation.
template <class L, class T = ElementOf<L>>
[[nodiscard]] opc::Result DecodeValues(L& out, size_t n, opc::ReadBuf buf, size_t off) {
    out.clear();
    if constexpr (kBlockCopy<T>) {
        size_t left = buf.size() - off;
        if (n <= left / sizeof(T)) {
            out.resize(n);
            if (n) std::memcpy(out.data(), buf.data() + off, n * sizeof(T));
            return off + n * sizeof(T);
        }
    }
    out.reserve(std::min<size_t>(n, 1024));
    for (size_t i = 0; i < n; ++i) {
        // Each value is read in place; one that fails is taken out again.
        static const T zero{};  // copied rather than value-initialised: no zero fill first
        auto r = opc::Codec<T>::Decode(buf, off, out.emplace_back(zero));
        if (!r) {
            out.pop_back();
            return r;
        }
        off = *r;
    }
    return off;
}

// Debug text of one value: a status code given as a value prints its reason text.
template <class T>
std::string ValueText(const T& v) {
    if constexpr (std::is_same_v<T, status_code::StatusCode>) {
        return v.Reason();
    } else {
        return opc::DebugText(v);
    }
}

template <size_t I>
std::unique_ptr<opc::UA> MakeZero() {
    return std::make_unique<opc::Boxed<ElementType<I>>>();
}

template <size_t... I>
constexpr auto ZeroMakers(std::index_sequence<I...>) {
    return std::array<std::unique_ptr<opc::UA> (*)(), sizeof...(I)>{&MakeZero<I + 1>...};
}

constexpr auto kZeroMakers = ZeroMakers(std::make_index_sequence<uatype::MaxTypeId>{});

// Makes Values hold the empty list of a type identifier known only at run time.
void EmplaceEmpty(VariantValues& v, uint8_t typeId) {
    static constexpr auto kEmplace = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<void (*)(VariantValues&), sizeof...(I)>{[](VariantValues& x) { x.emplace<I>(); }...};
    }(std::make_index_sequence<uatype::MaxTypeId + 1>{});
    kEmplace[typeId <= uatype::MaxTypeId ? typeId : 0](v);
}

// Makes Values hold one number of a type that ScalarNumberWidth gives a width, read from p.
void EmplaceScalar(VariantValues& v, uint8_t typeId, const uint8_t* p) {
    static constexpr auto kMake = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<void (*)(VariantValues&, const uint8_t*), sizeof...(I)>{[](VariantValues& x, const uint8_t* from) {
            if constexpr (detail::ScalarNumberWidth(I)) {
                ElementType<I> value;
                std::memcpy(&value, from, sizeof value);
                x.emplace<I>(1, value);
            }
        }...};
    }(std::make_index_sequence<12>{});
    kMake[typeId](v, p);
}

}  // namespace

namespace detail {
void EmplaceScalarNumber(std::optional<Variant>& v, uint8_t typeId, const uint8_t* p) {
    static constexpr auto kMake = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<void (*)(std::optional<Variant>&, const uint8_t*), sizeof...(I)>{
            [](std::optional<Variant>& x, const uint8_t* from) {
                if constexpr (detail::ScalarNumberWidth(I)) {
                    ElementType<I> value;
                    std::memcpy(&value, from, sizeof value);
                    x.emplace(std::in_place_index<I>, value);
                }
            }...};
    }(std::make_index_sequence<12>{});
    kMake[typeId](v, p);
}

}  // namespace detail

Variant Variant::NullArray(uint8_t typeId) {
    Variant r;
    r.EncodingMask = static_cast<uint8_t>((typeId & uatype::TypeMask) | uatype::ArrayBit);
    r.ArrayLength = -1;
    EmplaceEmpty(r.Values, r.TypeId());
    return r;
}

size_t Variant::Count() const {
    const uint8_t id = TypeId();
    if (Values.index() != id || id == uatype::Null) return 0;
    return WithValues(Values, id, [](const auto& v) -> size_t { return v.size(); });
}

namespace {

// One scalar of type identifier I whose list holds its value: the type byte, then the
// value through its element's fast form.
template <size_t I>
inline size_t EncodeScalarFast(const VariantValues& values, opc::WriteBuf buf, size_t off) {
    const auto& list = *std::get_if<I>(&values);
    if (list.empty()) return opc::NoOffset;
    using T = ElementType<I>;
    const T& v = list[0];
    uint8_t* p = buf.data() + off;
    if constexpr (opc::FixedScalar<T>) {
        if (buf.size() - off <= opc::Codec<T>::Width) return opc::NoOffset;
        *p = static_cast<uint8_t>(I);
        if constexpr (std::is_same_v<T, bool>) {
            p[1] = v ? 1 : 0;
        } else {
            std::memcpy(p + 1, &v, sizeof v);
        }
        return off + 1 + opc::Codec<T>::Width;
    } else if constexpr (std::is_same_v<T, opc::DateTime>) {
        if (buf.size() - off <= 8) return opc::NoOffset;
        *p = static_cast<uint8_t>(I);
        opc::StoreLE(p + 1, v.Ticks());
        return off + 9;
    } else if constexpr (std::is_same_v<T, status_code::StatusCode>) {
        if (buf.size() - off <= 4) return opc::NoOffset;
        *p = static_cast<uint8_t>(I);
        opc::StoreLE(p + 1, v.Code);
        return off + 5;
    } else {
        // The type byte may be written before the value declines: the general form
        // writes the same byte there.
        *p = static_cast<uint8_t>(I);
        return opc::EncodeFast(buf, off + 1, v);
    }
}

template <size_t I>
inline size_t SizeScalarFast(const VariantValues& values) {
    const auto& list = *std::get_if<I>(&values);
    return list.empty() ? 0 : 1 + opc::SizeFast(list[0]);
}

// The last type identifier the fast forms take: everything up to LocalizedText is a value
// with a codec of its own; the records after it nest and stay on the general path.
constexpr uint8_t kLastFastType = uatype::LocalizedText;

// Calls f.template operator()<I>() for the type identifier `bits` (1 to kLastFastType),
// as one switch, so that each case inlines its type's short way.
template <class F>
inline size_t WithShortWayType(uint8_t bits, F&& f) {
    switch (bits) {
#define VELMORA_CASE(I) \
    case I:             \
        return f.template operator()<I>();
        VELMORA_CASE(1) VELMORA_CASE(2) VELMORA_CASE(3) VELMORA_CASE(4) VELMORA_CASE(5) VELMORA_CASE(6)
        VELMORA_CASE(7) VELMORA_CASE(8) VELMORA_CASE(9) VELMORA_CASE(10) VELMORA_CASE(11) VELMORA_CASE(12)
        VELMORA_CASE(13) VELMORA_CASE(14) VELMORA_CASE(15) VELMORA_CASE(16) VELMORA_CASE(17) VELMORA_CASE(18)
        VELMORA_CASE(19) VELMORA_CASE(20)
#undef VELMORA_CASE
    default:
        return f.template operator()<kLastFastType>();
    }
}

}  // namespace

size_t Variant::MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const {
    const uint8_t bits = EncodingMask.Bits;
    // Type bits alone: no array bit, no dimension bit, no null variant.
    if (bits == uatype::Null || bits > kLastFastType || Values.index() != bits || off >= buf.size())
        return opc::NoOffset;
    return WithShortWayType(bits, [&]<size_t I>() { return EncodeScalarFast<I>(Values, buf, off); });
}

size_t Variant::ShortWaySize() const {
    const uint8_t bits = EncodingMask.Bits;
    if (bits == uatype::Null || bits > kLastFastType || Values.index() != bits) return 0;
    return WithShortWayType(bits, [&]<size_t I>() { return SizeScalarFast<I>(Values); });
}

opc::Result Variant::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    if (const size_t next = MarshalDefaultBinaryFast(buf, off); next != opc::NoOffset) return next;
    return MarshalDefaultBinaryGeneral(buf, off);
}

size_t Variant::SizeDefaultBinary() const {
    if (const size_t s = ShortWaySize()) return s;
    return SizeDefaultBinaryGeneral();
}

opc::Result Variant::MarshalDefaultBinaryGeneral(opc::WriteBuf buf, size_t off) const {
    auto r = EncodingMask.MarshalDefaultBinary(buf, off);
    if (!r) return r;
    off = *r;
    const size_t have = Count();
    size_t n = 1;
    if (IsArray()) {
        r = opc::Codec<int32_t>::Encode(buf, off, ArrayLength);
        if (!r) return r;
        off = *r;
        n = ArrayLength > 0 ? static_cast<size_t>(ArrayLength) : 0;
    }
    if (TypeId() != uatype::Null && n > 0) {
        if (TypeId() > uatype::MaxTypeId) return opc::Fail(InvalidEncodingMask());
        if (have < n)
            return opc::Fail(Error::Text(std::string("variant: holds ")
                                             .append(std::to_string(have))
                                             .append(" values, needs ")
                                             .append(std::to_string(n))));
        r = WithValues(Values, TypeId(), [&](const auto& v) { return EncodeValues(v, n, buf, off); });
        if (!r) return r;
        off = *r;
    }
    if (IsArray() && EncodingMask.HasDimensions()) return opc::Codec<opc::List<uint32_t>>::Encode(buf, off, ArrayDimensions);
    return off;
}

size_t Variant::SizeDefaultBinaryGeneral() const {
    if (const size_t w = detail::ScalarNumberWidth(EncodingMask.Bits); w) return Count() ? 1 + w : 1;
    size_t s = 1;
    size_t n = 1;
    if (IsArray()) {
        s += 4;
        n = ArrayLength > 0 ? static_cast<size_t>(ArrayLength) : 0;
    }
    if (const size_t have = Count(); have) {
        n = std::min(n, have);
        s += WithValues(Values, TypeId(), [&](const auto& v) { return SizeValues(v, n); });
    }
    if (IsArray() && EncodingMask.HasDimensions())
        s += 4 + 4 * (ArrayDimensions ? std::min(ArrayDimensions->size(), opc::MaxByteStringLength) : 0);
    return s;
}

opc::Result Variant::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    opc::DepthGuard guard;
    if (guard.TooDeep()) return opc::Fail(opc::NestingTooDeep());
    uatype::UAType mask;
    auto r = mask.UnmarshalDefaultBinary(buf, off);
    if (!r) return r;
    off = *r;
    if (!mask.ValidType()) return opc::Fail(InvalidEncodingMask());
    EncodingMask = mask;
    const uint8_t type = mask.TypeId();

    size_t n = 1;
    if (mask.IsArray()) {
        r = opc::Codec<int32_t>::Decode(buf, off, ArrayLength);
        if (!r) return r;
        off = *r;
        n = ArrayLength > 0 ? static_cast<size_t>(ArrayLength) : 0;
        if (type != uatype::Null && n > buf.size() - off) return opc::Fail(ShortBuffer());
        // Also an array of type 0, whose elements take no bytes at all.
        if (n > opc::CurrentDecodeLimits().MaxArrayLength) return opc::Fail(opc::EncodingLimitsExceeded());
    }

    if (type == uatype::Null) {
        Values.emplace<0>();
    } else if (const size_t w = detail::ScalarNumberWidth(mask.Bits); w && buf.size() - off >= w) {
        // A number held as a scalar: made with its value in one step.
        EmplaceScalar(Values, type, buf.data() + off);
        off += w;
    } else {
        // Make the alternative of the type bits, then fill it by its element type.
        EmplaceEmpty(Values, type);
        r = WithValues(Values, type, [&](auto& v) { return DecodeValues(v, n, buf, off); });
        if (!r) return r;
        off = *r;
    }

    if (mask.IsArray() && mask.HasDimensions()) {
        int32_t count = 0;
        r = opc::Codec<int32_t>::Decode(buf, off, count);
        if (!r) return r;
        off = *r;
        if (count < 0) {
            ArrayDimensions.reset();
        } else {
            size_t c = static_cast<size_t>(count);
            if (c > (buf.size() - off) / 4) return opc::Fail(ShortBuffer());
            if (c > opc::CurrentDecodeLimits().MaxArrayLength) return opc::Fail(opc::EncodingLimitsExceeded());
            ArrayDimensions.emplace(c);
            if (c) std::memcpy(ArrayDimensions->data(), buf.data() + off, c * 4);
            off += c * 4;
        }
    }
    return off;
}

std::string Variant::String() const {
    if (EncodingMask == 0) return "V";
    std::string s = "V{";
    s += EncodingMask.String();
    s += ' ';
    const size_t have = Count();
    if (IsArray()) {
        s += std::to_string(ArrayLength);
        s += " [";
        std::visit(
            [&](const auto& v) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                    for (size_t i = 0; i < have; ++i) {
                        if (i) s += ' ';
                        s += ValueText(v[i]);
                    }
                }
            },
            Values);
        s += "] [";
        if (ArrayDimensions) {
            for (size_t i = 0; i < ArrayDimensions->size(); ++i) {
                if (i) s += ' ';
                s += std::to_string((*ArrayDimensions)[i]);
            }
        }
        s += "]}";
        return s;
    }
    if (have == 0) {
        s += "<nil>}";
        return s;
    }
    std::visit(
        [&](const auto& v) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                s += ValueText(v[0]);
            }
        },
        Values);
    s += '}';
    return s;
}

bool Variant::operator==(const Variant& o) const { return VariantEqual(*this, o); }

bool VariantEqual(const Variant& a, const Variant& b) {
    if (a.EncodingMask != b.EncodingMask) return false;
    size_t n = 1;
    if (!a.IsArray()) {
        if (a.TypeId() == uatype::Null) return true;
    } else {
        if (a.ArrayLength != b.ArrayLength) return false;
        n = a.ArrayLength > 0 ? static_cast<size_t>(a.ArrayLength) : 0;
    }
    const size_t na = std::min(n, a.Count());
    const size_t nb = std::min(n, b.Count());
    if (na != nb) return false;
    if (!a.IsArray() && na == 0) return false;  // a scalar is equal only when both hold a value
    if (na > 0) {
        bool same = std::visit(
            [&](const auto& va) -> bool {
                using V = std::decay_t<decltype(va)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                    return true;
                } else {
                    const V& vb = std::get<V>(b.Values);  // same type bits, both holding values
                    for (size_t i = 0; i < na; ++i)
                        if (!(va[i] == vb[i])) return false;
                    return true;
                }
            },
            a.Values);
        if (!same) return false;
    }
    if (!a.IsArray() || !a.EncodingMask.HasDimensions()) return true;
    const size_t da = a.ArrayDimensions ? a.ArrayDimensions->size() : 0;
    const size_t db = b.ArrayDimensions ? b.ArrayDimensions->size() : 0;
    if (da != db) return false;
    for (size_t i = 0; i < da; ++i)
        if ((*a.ArrayDimensions)[i] != (*b.ArrayDimensions)[i]) return false;
    return true;
}

std::unique_ptr<opc::UA> NewUA(uint8_t typeId) {
    if (typeId == uatype::Null || typeId > uatype::MaxTypeId) return nullptr;
    return kZeroMakers[typeId - 1]();
}

std::unique_ptr<opc::UA> Scalar(const Variant* v) {
    if (!v || v->Count() == 0) return nullptr;
    return std::visit(
        [](const auto& vals) -> std::unique_ptr<opc::UA> {
            using V = std::decay_t<decltype(vals)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return nullptr;
            } else {
                return std::make_unique<opc::Boxed<ElementOf<V>>>(vals[0]);
            }
        },
        v->Values);
}

PlainValue ScalarValue(const Variant* v) {
    if (!v || v->Count() == 0) return {};
    return std::visit(
        [](const auto& vals) -> PlainValue {
            using V = std::decay_t<decltype(vals)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return {};
            } else {
                return PlainValue(std::in_place_index<TypeIdOf<ElementOf<V>>>, vals[0]);
            }
        },
        v->Values);
}

}  // namespace velmora::ua
