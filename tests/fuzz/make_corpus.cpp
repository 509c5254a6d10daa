// Writes the seed corpus of the fuzz targets: a filled sample of every registered record
// and of each built-in type the second target decodes, each behind the bytes that
// choose its type (the encoding id of a record, a selector byte of a built-in).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "messages/registered_types.h"
#include "messages/tns/registry.h"
#include "messages/sample.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {
void Write(const fs::path& p, std::vector<uint8_t> prefix, const opc::DefaultBinary& v) {
    std::vector<uint8_t> b(v.SizeDefaultBinary());
    if (!v.MarshalDefaultBinary(b, 0)) return;
    prefix.insert(prefix.end(), b.begin(), b.end());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(prefix.data()), std::streamsize(prefix.size()));
}

template <class T>
void WriteBuiltin(const fs::path& dir, uint8_t selector, const char* name) {
    uint32_t seed = 0;
    opc::Boxed<T> v;
    tns::testing::Fill(v.Value, seed);
    Write(dir / name, {selector}, v);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    fs::create_directories(root / "messages");
    fs::create_directories(root / "builtins");
    auto ids = tns::RegisteredIds();
    for (size_t i = 0; i < ids.size(); ++i) {
        auto v = tns::New(ua::NodeId(std::string(ids[i].Id)));
        std::string name;
        if (!v || !tns::testing::FillSample(v->get(), name)) continue;
        std::string file(ids[i].Id.substr(2));
        const auto n = static_cast<uint32_t>(std::stoul(file));
        Write(root / "messages" / ("id" + file), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}, **v);
    }
    WriteBuiltin<ua::Variant>(root / "builtins", 0, "variant");
    WriteBuiltin<ua::DataValue>(root / "builtins", 1, "data_value");
    WriteBuiltin<ua::DiagnosticInfo>(root / "builtins", 2, "diagnostic_info");
    WriteBuiltin<ua::NodeId>(root / "builtins", 3, "node_id");
    WriteBuiltin<ua::ExpandedNodeId>(root / "builtins", 4, "expanded_node_id");
    WriteBuiltin<ua::ExtensionObject>(root / "builtins", 5, "extension_object");
    return 0;
}
