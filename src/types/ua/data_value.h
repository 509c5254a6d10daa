#pragma once
// DataValue: a variant with its quality and time-stamps, under a presence mask.
//
// The caller's mask decides what is written; the encoder never derives it from the
// fields. The decoder always leaves a present variant in Value, and ZeroDate in every
// time-stamp the mask leaves out.
#include <cstdint>
#include <optional>
#include <string>

#include "types/data_value_encoding_mask/data_value_encoding_mask.h"
#include "types/opc/codec.h"
#include "types/opc/datetime.h"
#include "types/status_code/status_code.h"
#include "types/ua/variant.h"

namespace velmora::ua {

struct DataValue {
    data_value_encoding_mask::EncodingMask EncodingMask;
    std::optional<Variant> Value;  // an absent one is written as the null variant
    status_code::StatusCode Status;
    opc::DateTime SourceTimestamp;
    uint16_t SourcePicoseconds = 0;
    opc::DateTime ServerTimestamp;
    uint16_t ServerPicoseconds = 0;

    // The mask, then Value, Status, SourceTimestamp, SourcePicoseconds, ServerTimestamp,
    // ServerPicoseconds, each only when its bit is set.
    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    size_t SizeDefaultBinary() const;
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);
    // The fast forms (see opc::EncodeFast): the general forms' results as an offset, or
    // NoOffset where those fail. The walkers over a list of values call them once per
    // value and get the offset back in a register, instead of a Result through memory.
    size_t MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const;
    size_t UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off);

    // "DV" for the mask 0; else DV{<mask> <field>...} with the fields the mask names.
    std::string String() const;

    // Field by field; the variants by VariantEqual, time-stamps by stored form.
    bool operator==(const DataValue&) const = default;
};

// A data value whose Variant is held elsewhere, by a store that shares its immutable
// Variants: a reply can then carry the stored value to the wire without copying it. It
// is written and sized exactly as the DataValue with the same fields and that Variant.
struct DataValueParts {
    data_value_encoding_mask::EncodingMask EncodingMask;
    const Variant* Value = nullptr;  // null: no Variant, written as the null variant
    status_code::StatusCode Status;
    opc::DateTime SourceTimestamp;
    uint16_t SourcePicoseconds = 0;
    opc::DateTime ServerTimestamp;
    uint16_t ServerPicoseconds = 0;

    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    size_t SizeDefaultBinary() const;
    // The fast form (see opc::EncodeFast): no value or a scalar that the Variant writes
    // the short way, with every field, when all of it fits; NoOffset otherwise.
    size_t MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const;
};

}  // namespace velmora::ua

// Variants are made here, where DataValue, one of their element types, is complete.
namespace velmora::ua {

inline Variant::Variant() noexcept {}

template <size_t I>
Variant::Variant(std::in_place_index_t<I>, const typename std::variant_alternative_t<I, VariantValues>::value_type& v)
    : EncodingMask(static_cast<uint8_t>(I)), Values(std::in_place_index<I>, {v}) {}

template <BuiltinElement T>
Variant Variant::Scalar(T v) {
    Variant r;
    r.EncodingMask = TypeIdOf<T>;
    r.Values.template emplace<TypeIdOf<T>>().push_back(std::move(v));
    return r;
}

template <BuiltinElement T>
Variant Variant::Array(std::vector<T> v) {
    Variant r;
    r.EncodingMask = static_cast<uint8_t>(TypeIdOf<T> | uatype::ArrayBit);
    r.ArrayLength = ClampLength(v.size());
    r.Values.template emplace<TypeIdOf<T>>(std::move(v));
    return r;
}

template <BuiltinElement T>
Variant Variant::Matrix(std::vector<T> v, std::vector<uint32_t> dims) {
    Variant r = Array(std::move(v));
    r.EncodingMask = static_cast<uint8_t>(r.EncodingMask | uatype::DimensionsBit);
    r.ArrayDimensions = std::move(dims);
    return r;
}

}  // namespace velmora::ua

