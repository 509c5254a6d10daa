#pragma once
// What the fuzz targets check on every input, shared with the unit test that replays the
// inputs kept from earlier runs: a decode either fails cleanly or yields a value that
// re-encodes, decodes again and re-encodes to the same bytes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "messages/tns/registry.h"
#include "types/opc/boxed.h"
#include "types/ua/data_value.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/node_id.h"
#include "types/ua/variant.h"

namespace velmora::fuzz {

// Empty on success, otherwise what went wrong.
inline std::string CheckStable(opc::UA& first, opc::UA& second, std::span<const uint8_t> body) {
    auto r = first.UnmarshalDefaultBinary(body, 0);
    if (!r) return {};  // a clean refusal is fine
    if (*r > body.size()) return "decoder returned an offset past the input";
    std::vector<uint8_t> a(first.SizeDefaultBinary());
    auto w = first.MarshalDefaultBinary(a, 0);
    if (!w) return "decoded value does not encode: " + w.error().Message();
    if (*w != a.size()) return "size and written bytes differ";
    auto r2 = second.UnmarshalDefaultBinary(a, 0);
    if (!r2) return "re-encoded bytes do not decode: " + r2.error().Message();
    if (*r2 != a.size()) return "second decode stopped early";
    std::vector<uint8_t> b(second.SizeDefaultBinary());
    auto w2 = second.MarshalDefaultBinary(b, 0);
    if (!w2 || *w2 != b.size()) return "second encode failed";
    if (a != b) return "the second encoding differs from the first";
    (void)first.String();  // debug texts must survive any decoded value
    return {};
}

// Input: two bytes choose a registered encoding id (modulo their number), the rest is
// the body.
inline std::string CheckMessage(std::span<const uint8_t> in) {
    if (in.size() < 2) return {};
    auto ids = tns::RegisteredIds();
    size_t pick = (size_t(in[0]) | (size_t(in[1]) << 8)) % ids.size();
    ua::NodeId id{std::string(ids[pick].Id)};
    auto a = tns::New(id);
    auto b = tns::New(id);
    if (!a || !b) return "registered id does not make a value";
    return CheckStable(**a, **b, in.subspan(2));
}

// Input: one byte chooses the built-in type, the rest is the value.
inline std::string CheckBuiltin(std::span<const uint8_t> in) {
    if (in.empty()) return {};
    auto make = [](uint8_t k) -> std::unique_ptr<opc::UA> {
        switch (k % 6) {
        case 0: return std::make_unique<opc::Boxed<ua::Variant>>();
        case 1: return std::make_unique<opc::Boxed<ua::DataValue>>();
        case 2: return std::make_unique<opc::Boxed<ua::DiagnosticInfo>>();
        case 3: return std::make_unique<opc::Boxed<ua::NodeId>>();
        case 4: return std::make_unique<opc::Boxed<ua::ExpandedNodeId>>();
        default: return std::make_unique<opc::Boxed<ua::ExtensionObject>>();
        }
    };
    auto a = make(in[0]);
    auto b = make(in[0]);
    return CheckStable(*a, *b, in.subspan(1));
}

}  // namespace velmora::fuzz
