#pragma once
// The definitions of structure and enumeration data types, as a DataType node's
// DataTypeDefinition attribute carries them, so that a client can decode the values of
// the server's structures from what it reads.
#include <cstdint>
#include <string_view>

#include "messages/tns/record.h"
#include "types/opc/codec.h"
#include "types/ua/localized_text.h"
#include "types/ua/node_id.h"

namespace velmora::tns {

// The binary encoding nodes of the two definitions.
inline constexpr const char* StructureDefinitionEncodingId = "i=122";
inline constexpr const char* EnumDefinitionEncodingId = "i=123";

// StructureType: the layouts of a structure's body.
inline constexpr int32_t StructureTypeStructure = 0;
inline constexpr int32_t StructureTypeStructureWithOptionalFields = 1;
inline constexpr int32_t StructureTypeUnion = 2;

struct StructureField : Record<StructureField> {
    static constexpr std::string_view TypeName = "StructureField";

    opc::String Name;
    ua::LocalizedText Description;
    ua::NodeId DataType = ua::NodeId("i=0");
    int32_t ValueRank = -1;
    opc::List<uint32_t> ArrayDimensions;
    uint32_t MaxStringLength = 0;
    bool IsOptional = false;

    static constexpr auto Fields() {
        return std::tuple{F(&StructureField::Name),           F(&StructureField::Description),
                          F(&StructureField::DataType),       F(&StructureField::ValueRank),
                          F(&StructureField::ArrayDimensions), F(&StructureField::MaxStringLength),
                          F(&StructureField::IsOptional)};
    }
};

struct StructureDefinition : Record<StructureDefinition> {
    static constexpr std::string_view TypeName = "StructureDefinition";

    ua::NodeId DefaultEncodingId = ua::NodeId("i=0");
    ua::NodeId BaseDataType = ua::NodeId("i=0");
    int32_t StructureType = StructureTypeStructure;
    opc::List<StructureField> FieldList;

    static constexpr auto Fields() {
        return std::tuple{F(&StructureDefinition::DefaultEncodingId), F(&StructureDefinition::BaseDataType),
                          F(&StructureDefinition::StructureType), F(&StructureDefinition::FieldList)};
    }
};

struct EnumField : Record<EnumField> {
    static constexpr std::string_view TypeName = "EnumField";

    int64_t Value = 0;
    ua::LocalizedText DisplayName;
    ua::LocalizedText Description;
    opc::String Name;

    static constexpr auto Fields() {
        return std::tuple{F(&EnumField::Value), F(&EnumField::DisplayName), F(&EnumField::Description),
                          F(&EnumField::Name)};
    }
};

struct EnumDefinition : Record<EnumDefinition> {
    static constexpr std::string_view TypeName = "EnumDefinition";

    opc::List<EnumField> FieldList;

    static constexpr auto Fields() { return std::tuple{F(&EnumDefinition::FieldList)}; }
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<StructureField>;
extern template class Record<StructureDefinition>;
extern template class Record<EnumField>;
extern template class Record<EnumDefinition>;

}  // namespace velmora::tns
