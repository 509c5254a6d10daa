/*
 * Converts a document record to and from store documents and JSON through one table, whose rows
 * hold a member's name, its writing rules and the functions that read, test and set it. Decoding
 * walks the table and sets the members it finds; both writers walk it too and ask Written, so a
 * new row takes part as its flags say. The library key has a separate table.
 */
#include "app/types.h"

#include <cstdint>

#include "store/pdb/encoders/json.h"

namespace velmora::types {
namespace {

using pdb::Value;

// Where a member of DocT is written to JSON.
enum class Out : uint8_t { Always, OmitEmpty, Never };

struct DocField {
    std::string_view Name;
    bool InStore;  // read from and written to the store
    Out Json;      // written to JSON (and, for store members, to the store)
    Value (*Get)(const DocT&);
    bool (*Empty)(const DocT&);
    Error (*Set)(DocT&, const Value&);
};

Value ToValue(const std::string& m) { return Value(m); }
Value ToValue(bool m) { return Value(m); }
Value ToValue(const pdb::Map& m) { return Value(m); }
// An unset list becomes null and an empty one becomes [], so the two stay apart when written.
Value ToValue(const std::optional<std::vector<std::string>>& m) {
    if (!m) return Value();
    pdb::List out;
    for (const auto& s : *m) out.emplace_back(s);
    return Value(std::move(out));
}

bool IsEmpty(const std::string& m) { return m.empty(); }
bool IsEmpty(bool m) { return !m; }
bool IsEmpty(const pdb::Map& m) { return m.empty(); }
// Unset and empty lists both count as empty, so an OmitEmpty list is left out in either state.
bool IsEmpty(const std::optional<std::vector<std::string>>& m) { return !m || m->empty(); }

Error FromValue(const Value& v, std::string& out) { return pdb::structs::FromValue(v, out); }
Error FromValue(const Value& v, bool& out) { return pdb::structs::FromValue(v, out); }
Error FromValue(const Value& v, pdb::Map& out) { return pdb::structs::FromValue(v, out); }
Error FromValue(const Value& v, std::optional<std::vector<std::string>>& out) {
    if (!v.Items()) return pdb::structs::Mismatch("a list", v);
    // Filled aside and moved over only at the end, so a bad element leaves the target as it was;
    // ["a", null] gives "a" and "".
    std::vector<std::string> items;
    items.reserve(v.Items()->size());
    for (const auto& e : *v.Items()) {
        std::string s;
        // A null element is an empty text, as a null member leaves its field empty.
        if (!e.IsNull())
            if (Error err = pdb::structs::FromValue(e, s)) return err;
        items.push_back(std::move(s));
    }
    out = std::move(items);
    return Error();
}

// The member pointer is a template argument, so the lambdas capture nothing and convert to plain
// function pointers. The member's type picks the overloads, so a member of a new type needs a
// matching ToValue, IsEmpty and FromValue.
template <auto P>
constexpr DocField F(std::string_view name, bool inStore, Out json) {
    return DocField{name, inStore, json, [](const DocT& d) { return ToValue(d.*P); },
                    [](const DocT& d) { return IsEmpty(d.*P); },
                    [](DocT& d, const Value& v) { return FromValue(v, d.*P); }};
}

// The members in the order they are sent.
const DocField Fields[] = {
    F<&DocT::FullPath>("path", false, Out::OmitEmpty),
    F<&DocT::DisplayName>("displayName", true, Out::Always),
    F<&DocT::RefName>("refName", true, Out::Always),
    F<&DocT::Type>("type", true, Out::Always),
    F<&DocT::ParentType>("parentType", true, Out::Always),
    F<&DocT::HasChilds>("hasChilds", true, Out::Always),
    F<&DocT::Childs>("childs", false, Out::Never),
    F<&DocT::ContentTypes>("contentTypes", true, Out::Always),
    F<&DocT::Interface>("interface", true, Out::OmitEmpty),
    F<&DocT::Hidden>("hidden", true, Out::OmitEmpty),
    F<&DocT::Icon>("icon", true, Out::OmitEmpty),
    F<&DocT::System>("system", true, Out::OmitEmpty),
    F<&DocT::Props>("props", true, Out::OmitEmpty),
};

// With both flags false, hasChilds is still written while hidden is left out.
bool Written(const DocField& f, const DocT& d) {
    return f.Json == Out::Always || (f.Json == Out::OmitEmpty && !f.Empty(d));
}

std::expected<DocT, Error> Decode(const pdb::Doc& doc, bool store) {
    DocT out;
    for (const auto& f : Fields) {
        if (store && !f.InStore) continue;
        const Value* v = pdb::structs::Lookup(doc, f.Name);
        // Null is skipped before Set, because the list setter refuses a value without items.
        if (!v || v->IsNull()) continue;
        // The first bad member ends the decoding, and no partly filled document is returned.
        if (Error err = f.Set(out, *v)) return std::unexpected(Error::Wrap("document '" + std::string(f.Name) + "': ", err));
    }
    return out;
}

}  // namespace

std::expected<DocT, Error> DocT::FromStore(const pdb::Doc& doc) { return Decode(doc, true); }
std::expected<DocT, Error> DocT::FromPacket(const pdb::Doc& doc) { return Decode(doc, false); }

pdb::Doc DocT::StoreDoc() const {
    pdb::Doc out;
    for (const auto& f : Fields)
        if (f.InStore && Written(f, *this)) out.insert_or_assign(std::string(f.Name), f.Get(*this));
    return out;
}

// Appended in table order; unlike the store document, it carries a path that is not empty.
pdb::encoders::Record DocT::JsonRecord() const {
    pdb::encoders::Record out;
    for (const auto& f : Fields)
        if (Written(f, *this)) out.push_back(pdb::encoders::Field{std::string(f.Name), f.Get(*this)});
    return out;
}

std::expected<std::string, Error> DocT::Json() const { return pdb::encoders::Json.Marshal(JsonRecord()); }

std::span<const pdb::structs::FieldT<LibKeyT>> LibKeyT::StructFields() {
    using pdb::structs::Field;
    // Static, because the returned span only points at the array.
    static const pdb::structs::FieldT<LibKeyT> t[] = {
        Field<&LibKeyT::FullPath>("FullPath", "path", "path", ""),
        Field<&LibKeyT::RefName>("RefName", "refName", "refName", ""),
        Field<&LibKeyT::Key>("Key", "type", "type", ""),
        Field<&LibKeyT::Entry>("Entry", "entry", "entry", ""),
    };
    return t;
}

}  // namespace velmora::types
