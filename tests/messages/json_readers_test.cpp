// Every JSON and text reader refuses malformed input with an error and never crashes,
// whatever the bytes: they read operator-supplied documents.
#include <gtest/gtest.h>

#include <functional>

#include "messages/enums/enums.h"
#include "types/data_value_encoding_mask/data_value_encoding_mask.h"
#include "types/opc/json.h"
#include "types/ua/guid.h"
#include "types/ua/node_id.h"
#include "types/ua/variant.h"
#include "types/uatype/uatype.h"

namespace velmora {
namespace {

// Pairs a printable name with a reader behind one signature, so that member functions and free
// functions can go through the same loop.
struct Reader {
    const char* name;
    std::function<Error(std::string_view)> read;
};

// Each lambda decodes into a fresh local value, so one input cannot affect the next. Enumeration
// targets are written v{} because a plain enumeration would otherwise start out indeterminate.
std::vector<Reader> Readers() {
    return {
        {"String", [](std::string_view j) { opc::String v; return opc::UnmarshalJSON(j, v); }},
        {"ByteString", [](std::string_view j) { opc::ByteString v; return opc::UnmarshalJSON(j, v); }},
        {"XmlElement", [](std::string_view j) { opc::XmlElement v; return opc::UnmarshalJSON(j, v); }},
        {"DateTime", [](std::string_view j) { opc::DateTime v; return opc::UnmarshalJSON(j, v); }},
        {"NodeId", [](std::string_view j) { ua::NodeId v; return v.UnmarshalJSON(j); }},
        {"Guid", [](std::string_view j) { ua::Guid v; return v.UnmarshalJSON(j); }},
        {"Variant", [](std::string_view j) { ua::Variant v; return v.UnmarshalJSON(j); }},
        {"UAType", [](std::string_view j) { uatype::UAType v; return v.UnmarshalJSON(j); }},
        {"EncodingMask", [](std::string_view j) { data_value_encoding_mask::EncodingMask v; return v.UnmarshalJSON(j); }},
        {"NodeClass", [](std::string_view j) { node_class::NodeClass v{}; return node_class::UnmarshalJSON(j, v); }},
        {"BrowseResultMask",
         [](std::string_view j) { browse_result_mask::BrowseResultMask v{}; return browse_result_mask::UnmarshalJSON(j, v); }},
        {"BrowseDirection",
         [](std::string_view j) { browse_direction::BrowseDirection v{}; return browse_direction::UnmarshalJSON(j, v); }},
        {"AttributeId", [](std::string_view j) { attribute_id::AttributeId v{}; return attribute_id::UnmarshalJSON(j, v); }},
        {"ApplicationType",
         [](std::string_view j) { application_type::ApplicationType v{}; return application_type::UnmarshalJSON(j, v); }},
        {"PerformUpdateType",
         [](std::string_view j) { perform_update_type::PerformUpdateType v{}; return perform_update_type::UnmarshalJSON(j, v); }},
    };
}

TEST(JsonReaders, RefuseMalformedInput) {
    // Tests for unbounded recursion: a parser that recurses once per bracket could exhaust the
    // stack before it noticed the missing closers.
    const std::string deep(100000, '[');
    // Nests 20000 unclosed objects, 8 characters a level or 160000 in all, so that objects are
    // tried as deeply as arrays are.
    const std::string deepObjects = [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "{\"Body\":";
        return s;
    }();
    // Holds cut-off tokens, two values in a row, a number beyond the range of a double and raw
    // bytes. The raw bytes come with an explicit length of 4, since a string built from the plain
    // literal would stop at the embedded zero and keep two.
    const std::vector<std::string> inputs = {
        "",
        "{",
        "[",
        "\"",
        "nul",
        "{\"IdType\":",
        "{\"Type\":6,\"Body\":",
        "\"\\u12\"",
        "\"abc",
        "1e999",
        "-",
        "{}{}",
        std::string("\xff\xfe\x00\x01", 4),
        deep,
        deepObjects,
    };
    for (const auto& r : Readers()) {
        for (const auto& in : inputs) {
            Error e = r.read(in);
            // Prints at most 40 characters of the input, because the nested ones would flood the
            // log.
            EXPECT_FALSE(e.Ok()) << r.name << " accepted " << in.substr(0, 40);
        }
    }
}

}  // namespace
}  // namespace velmora
