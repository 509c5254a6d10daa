/*
 * Supplies the parts of record decoding that do not depend on the record's type: finding a field's
 * member in a document and wording a type mismatch.
 */
#include "store/pdb/structs/structs.h"

namespace velmora::pdb::structs {

Error Mismatch(std::string_view want, const Value& got) {
    const char* kind = got.Bool()      ? "a boolean"
                       : got.Number()  ? "a number"
                       : got.Text()    ? "a text"
                       : got.Items()   ? "a list"
                       : got.Members() ? "a map"
                                       : "null";
    return Error::Text("expected " + std::string(want) + ", got " + kind);
}

const Value* Lookup(const Doc& doc, std::string_view name) {
    if (auto it = doc.find(name); it != doc.end()) return &it->second;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Keys come in ascending byte order, so among several matches the upper-case one wins: for
    // "key", "KEY" is found before "Key".
    for (const auto& [k, v] : doc) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(name[i]);
        if (same) return &v;
    }
    return nullptr;
}

}  // namespace velmora::pdb::structs
