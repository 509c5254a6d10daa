#pragma once
// Variant: one value, or an array of values, of one of the 25 built-in types.
//
// The values live in one list of their own element type (ValueList: a std::vector, or for
// Boolean, the numbers, DateTime, Guid and StatusCode an InlineList, which holds a scalar
// without a heap block): Values holds the alternative whose index is the built-in type
// identifier (1 Boolean ... 25 DiagnosticInfo, 0 for no values at all). An array of a
// million doubles is one contiguous block, not a million boxed numbers. The type byte
// stays the authority on the wire; the constructors below keep it and Values in step.
//
// Invariants the codec and the comparison rely on: a scalar with type bits other than 0
// holds exactly one value; an array's ArrayLength equals its number of values (or is
// negative, a null array, with none).
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"
#include "types/opc/codec.h"
#include "types/opc/datetime.h"
#include "types/opc/ua.h"
#include "types/status_code/status_code.h"
#include "types/uatype/uatype.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/guid.h"
#include "types/ua/localized_text.h"
#include "types/ua/node_id.h"
#include "types/ua/qualified_name.h"
#include "types/ua/variant_list.h"

namespace velmora::ua {

struct DataValue;
struct Variant;

// Index = built-in type identifier.
using VariantValues = std::variant<std::monostate,                          // 0 no values
                                   ValueList<bool>,                         // 1 Boolean
                                   ValueList<int8_t>,                       // 2 SByte
                                   ValueList<uint8_t>,                      // 3 Byte
                                   ValueList<int16_t>,                      // 4 Int16
                                   ValueList<uint16_t>,                     // 5 UInt16
                                   ValueList<int32_t>,                      // 6 Int32
                                   ValueList<uint32_t>,                     // 7 UInt32
                                   ValueList<int64_t>,                      // 8 Int64
                                   ValueList<uint64_t>,                     // 9 UInt64
                                   ValueList<float>,                        // 10 Float
                                   ValueList<double>,                       // 11 Double
                                   ValueList<opc::String>,                  // 12 String
                                   ValueList<opc::DateTime>,                // 13 DateTime
                                   ValueList<Guid>,                         // 14 Guid
                                   ValueList<opc::ByteString>,              // 15 ByteString
                                   ValueList<opc::XmlElement>,              // 16 XmlElement
                                   ValueList<NodeId>,                       // 17 NodeId
                                   ValueList<ExpandedNodeId>,               // 18 ExpandedNodeId
                                   ValueList<status_code::StatusCode>,      // 19 StatusCode
                                   ValueList<QualifiedName>,                // 20 QualifiedName
                                   ValueList<LocalizedText>,                // 21 LocalizedText
                                   ValueList<ExtensionObject>,              // 22 ExtensionObject
                                   ValueList<DataValue>,                    // 23 DataValue
                                   ValueList<Variant>,                      // 24 Variant
                                   ValueList<DiagnosticInfo>>;              // 25 DiagnosticInfo

// The element type of built-in type identifier I (1 to 25).
template <size_t I>
    requires(I >= 1 && I <= uatype::MaxTypeId)
using ElementType = typename std::variant_alternative_t<I, VariantValues>::value_type;

namespace detail {
template <class T, size_t... I>
constexpr uint8_t FindTypeId(std::index_sequence<I...>) {
    uint8_t r = 0;
    // The fold stops at the first match; only its side effect on r is wanted.
    (void)((std::is_same_v<ValueList<T>, std::variant_alternative_t<I, VariantValues>> ? (r = I, true) : false) || ...);
    return r;
}
}  // namespace detail

// The built-in type identifier of an element type, 0 for a type that is none.
template <class T>
inline constexpr uint8_t TypeIdOf = detail::FindTypeId<T>(std::make_index_sequence<uatype::MaxTypeId + 1>{});

template <class T>
concept BuiltinElement = TypeIdOf<T> != 0;

// A plain copy of one value typed as its built-in type; the index is the type
// identifier, monostate stands for no value.
using PlainValue = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                                uint64_t, float, double, opc::String, opc::DateTime, Guid, opc::ByteString,
                                opc::XmlElement, NodeId, ExpandedNodeId, status_code::StatusCode, QualifiedName,
                                LocalizedText, ExtensionObject, DataValue, Variant, DiagnosticInfo>;

struct Variant {
    uatype::UAType EncodingMask;  // the type byte
    int32_t ArrayLength = 0;      // arrays only: the number of values, negative for a null array
    VariantValues Values;         // the values, under the alternative of the type bits
    opc::List<uint32_t> ArrayDimensions;

    // (Both constructors are defined below, once DataValue is complete.)
    // The null variant. User-provided, so that a value-initialised variant (an optional's
    // emplace()) sets its members and does not zero-fill all its bytes first.
    Variant() noexcept;
    // A scalar of built-in type identifier I made in place from one value, with no
    // second step to switch the alternative.
    template <size_t I>
    Variant(std::in_place_index_t<I>, const typename std::variant_alternative_t<I, VariantValues>::value_type& v);

    // One value.
    // (Defined below, once DataValue is complete: a Variant can only be made then.)
    template <BuiltinElement T>
    static Variant Scalar(T v);
    // An array without dimensions. The vector's block becomes the values as it stands
    // (Booleans, packed as bits, are copied).
    template <BuiltinElement T>
    static Variant Array(std::vector<T> v);
    // An array with dimensions (bit 0x40 set).
    template <BuiltinElement T>
    static Variant Matrix(std::vector<T> v, std::vector<uint32_t> dims);
    // An array of the given type with length -1 and no values.
    static Variant NullArray(uint8_t typeId);

    uint8_t TypeId() const { return EncodingMask.TypeId(); }
    bool IsArray() const { return EncodingMask.IsArray(); }
    // The number of values held under the type bits (0 when Values holds another type).
    size_t Count() const;

    // The values when they are of type T, else nullptr.
    template <BuiltinElement T>
    ValueList<T>* ValuesOf() {
        return TypeId() == TypeIdOf<T> ? std::get_if<TypeIdOf<T>>(&Values) : nullptr;
    }
    template <BuiltinElement T>
    const ValueList<T>* ValuesOf() const {
        return TypeId() == TypeIdOf<T> ? std::get_if<TypeIdOf<T>>(&Values) : nullptr;
    }
    // The values of built-in type identifier I, else nullptr.
    template <size_t I>
    auto* Get() {
        return TypeId() == I ? std::get_if<I>(&Values) : nullptr;
    }
    template <size_t I>
    const auto* Get() const {
        return TypeId() == I ? std::get_if<I>(&Values) : nullptr;
    }
    // The first value when it is of type T (Booleans: use ValuesOf<bool>), else nullptr.
    template <BuiltinElement T>
        requires(!std::is_same_v<T, bool>)
    const T* First() const {
        auto* v = ValuesOf<T>();
        return v && !v->empty() ? v->data() : nullptr;
    }

    // Type byte; a scalar's value, or ArrayLength, the first ArrayLength values and,
    // under bit 0x40, the dimensions. Type bits 0 write no values.
    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const;
    size_t SizeDefaultBinary() const;
    // The short ways: a scalar of Boolean up to LocalizedText that holds its value,
    // written or sized without the general dispatch. Anything else (arrays, records, the
    // null variant, a scalar without its value, a value that does not fit) is declined:
    // NoOffset, or for the size 0. The writer is the codec's fast form (see
    // opc::EncodeFast, which falls back on a decline); the sizer is deliberately not named
    // as one, since the codec's fast sizes never decline and a list of variants would
    // then count a declined element as 0 bytes.
    size_t MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const;
    size_t ShortWaySize() const;
    // The general writer and sizer alone, which the two above stand in front of; they
    // give the same bytes and sizes for every variant.
    [[nodiscard]] opc::Result MarshalDefaultBinaryGeneral(opc::WriteBuf buf, size_t off) const;
    size_t SizeDefaultBinaryGeneral() const;
    // Type bits 0 read as the null variant (an array of them keeps its length and
    // dimensions, with no values); 26 to 63 fail with "invalid encoding mask". Counts
    // beyond the bytes left fail with the short-buffer error before anything is made.
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off);

    // "V" for the type byte 0; a scalar V{<type> <value>}; an array
    // V{<type> <length> [<values>] [<dimensions>]}.
    std::string String() const;

    // {"Type": <type byte>, "Body": <value or list>, "Dimensions": [...]}, member names
    // in any letter case. Errors read "variant unmarshal json: ...".
    Error UnmarshalJSON(std::string_view json);
    Error FromJSON(const nlohmann::json& v);

    // VariantEqual.
    bool operator==(const Variant& o) const;

    static int32_t ClampLength(size_t n) {
        return n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                             : static_cast<int32_t>(n);
    }
};

namespace detail {
// Makes `v` hold the scalar number of type identifier `typeId` (2 to 11) read from `p`.
void EmplaceScalarNumber(std::optional<Variant>& v, uint8_t typeId, const uint8_t* p);
// The widths of the scalar numbers by type byte. At namespace scope, so that a lookup
// reads one table in memory: a table local to the function below is built on the stack at
// each call, and the byte read back from it waits for those stores.
inline constexpr uint8_t kScalarNumberWidths[] = {0, 0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
// The width of a scalar number of the type byte, 0 for every other type byte.
constexpr size_t ScalarNumberWidth(uint8_t typeByte) {
    return typeByte < sizeof kScalarNumberWidths ? kScalarNumberWidths[typeByte] : 0;
}
}  // namespace detail

// A fresh zero value of the type behind the codec interface; nullptr for 0 and for
// identifiers above 25.
std::unique_ptr<opc::UA> NewUA(uint8_t typeId);

// The first value behind the codec interface (a copy), or nullptr when there is none.
std::unique_ptr<opc::UA> Scalar(const Variant* v);

// The first value as a plain copy of its built-in type; monostate when there is none.
PlainValue ScalarValue(const Variant* v);

// Equal type bytes and equal values: numbers by value (NaN never equal, 0 equal to -0),
// null and empty texts differ, date-times by stored form, node ids by text, records
// field by field. Arrays compare their first ArrayLength values, and their dimensions
// only under bit 0x40.
bool VariantEqual(const Variant& a, const Variant& b);

}  // namespace velmora::ua

#include "types/ua/data_value.h"
