#pragma once
// What the fuzz targets check on every input, shared with the unit test that replays the
// inputs kept from earlier runs: a decode either fails cleanly or yields a value that
// re-encodes, decodes again and re-encodes to the same bytes.
#include <cstdint>
#include <memory>
#include <optional>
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

// Input: the numeric encoding id (namespace 0) as a little-endian UInt32, then the
// body. Naming the id itself, not a position in the registry, keeps every kept input
// testing the same type however many ids are added later.
inline constexpr size_t kMessageIdBytes = 4;

// The encoding id an input names; nullopt when it is too short to name one.
inline std::optional<ua::NodeId> MessageIdOf(std::span<const uint8_t> in) {
    if (in.size() < kMessageIdBytes) return std::nullopt;
    const uint32_t n = uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 24);
    return ua::NewNodeIdNumeric(0, n);
}

// The input that decodes `body` as the type of encoding id i=<id>.
inline std::vector<uint8_t> MessageInput(uint32_t id, std::span<const uint8_t> body) {
    std::vector<uint8_t> in{uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
    in.insert(in.end(), body.begin(), body.end());
    return in;
}

inline std::string CheckMessage(std::span<const uint8_t> in) {
    auto id = MessageIdOf(in);
    if (!id) return {};
    auto a = tns::New(*id);
    auto b = tns::New(*id);
    if (!a || !b) return {};  // an id nobody registered: nothing to decode
    return CheckStable(**a, **b, in.subspan(kMessageIdBytes));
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
