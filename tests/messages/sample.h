/*
 * Builds one record of a requested type by walking its Fields() list at compile time and giving
 * its values numbers drawn from a running seed. Sample() starts the walk, Fill() picks the branch
 * for a type and calls itself for nested records, and FillList() does the same for the elements of
 * a list. The seed is shared by reference along the whole walk, so the same starting seed gives
 * the same record.
 */
#pragma once
// Deterministic samples of any record: every field filled, every list with two elements,
// so that a round trip through the codecs touches every field of every record.
#include <type_traits>

#include "messages/tns/record.h"
#include "types/ua/data_value.h"
#include "types/ua/variant.h"

namespace velmora::tns::testing {

template <class T>
concept RecordType = requires { T::Fields(); };

// FillList calls Fill ahead of its definition. For built-in element types such as uint32_t,
// argument-dependent lookup would not find it, so this declaration must come first.
template <class T>
void Fill(T& v, uint32_t& seed);

template <class T>
void FillList(opc::List<T>& l, uint32_t& seed) {
    l.emplace(2);
    for (auto& e : *l) Fill(e, seed);
}

template <class T>
void Fill(T& v, uint32_t& seed) {
    // The bump comes before the branch, so a list visited at seed 5 gives its two elements 6 and
    // 7, and they differ wherever the seed is used.
    ++seed;
    if constexpr (RecordType<T>) {
        std::apply([&](const auto&... f) { (Fill(v.*(f.Member), seed), ...); }, T::Fields());
    } else if constexpr (std::is_same_v<T, bool>) {
        v = true;
    } else if constexpr (std::is_enum_v<T>) {
        // Yields 1 to 3 and so avoids the zero enumerator: seed 4 gives 2.
        v = static_cast<T>(1 + seed % 3);
    } else if constexpr (std::is_arithmetic_v<T>) {
        // The range 1 to 100 is nonzero and fits even a signed byte: seed 199 gives 100.
        v = static_cast<T>(seed % 100 + 1);
    } else if constexpr (std::is_same_v<T, opc::String>) {
        v = "s" + std::to_string(seed);
    } else if constexpr (std::is_same_v<T, opc::ByteString>) {
        v = opc::Bytes{uint8_t(seed), 0xAB, 0xCD};
    } else if constexpr (std::is_same_v<T, opc::XmlElement>) {
        v.Value = "<x>" + std::to_string(seed) + "</x>";
    } else if constexpr (std::is_same_v<T, opc::DateTime>) {
        v = opc::DateTime::Date(2024, 5, 1 + seed % 27, 12, 30, 15, 123456700);
    } else if constexpr (std::is_same_v<T, status_code::StatusCode>) {
        v = status_code::StatusCode(0x80340000);
    } else if constexpr (std::is_same_v<T, ua::NodeId> || std::is_same_v<T, ua::ExpandedNodeId>) {
        v.Text = "ns=2;i=" + std::to_string(1000 + seed);
    } else if constexpr (std::is_same_v<T, ua::Guid>) {
        v.Data1 = seed;
        v.Data4[7] = 9;
    } else if constexpr (std::is_same_v<T, ua::QualifiedName>) {
        v.NamespaceIndex = 1;
        v.Name = "q" + std::to_string(seed);
    } else if constexpr (std::is_same_v<T, ua::LocalizedText>) {
        v.Locale = "en";
        v.Text = "t" + std::to_string(seed);
    } else if constexpr (std::is_same_v<T, ua::Variant>) {
        v = ua::Variant::Scalar<int32_t>(static_cast<int32_t>(seed));
    } else if constexpr (std::is_same_v<T, ua::DataValue>) {
        // The four low bits announce the four members set below.
        v.EncodingMask = data_value_encoding_mask::EncodingMask(0x0F);
        v.Value = ua::Variant::Scalar<double>(seed + 0.5);
        v.Status = status_code::StatusCode(0x40000000);
        v.SourceTimestamp = opc::DateTime::Date(2024, 1, 2, 3, 4, 5);
        v.ServerTimestamp = opc::DateTime::Date(2024, 1, 2, 3, 4, 6);
    } else if constexpr (std::is_same_v<T, ua::DiagnosticInfo>) {
        v.EncodingMask = 0x01 | 0x20;
        v.SymbolicId = static_cast<int32_t>(seed);
        v.InnerStatusCode = 7;
    } else if constexpr (std::is_same_v<T, ua::ExtensionObject>) {
        v.TypeId.Text = "i=" + std::to_string(300 + seed);
        v.Encoding = extension_object_encoding::ByteString;
        v.Body = opc::Bytes{1, 2, uint8_t(seed)};
    } else if constexpr (requires { typename T::value_type; v.emplace(); }) {
        FillList(v, seed);
    } else {
        // The condition depends on T, so it fires only when a field type reaches this branch.
        static_assert(sizeof(T) == 0, "no sample for this field type");
    }
}

template <class T>
T Sample(uint32_t seed = 0) {
    T v;
    Fill(v, seed);
    return v;
}

}  // namespace velmora::tns::testing
