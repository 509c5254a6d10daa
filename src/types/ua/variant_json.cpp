// Reading a variant from its JSON form: {"Type": ..., "Body": ..., "Dimensions": [...]}.
//
// Each element is read by its type's own JSON reader where it has one (String,
// ByteString, XmlElement, DateTime, NodeId, Guid, the data value's mask, Variant);
// numbers and Booleans are plain JSON values and records are objects named by their
// fields. Member names match in any letter case, as JSON readers commonly allow.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "types/opc/depth.h"
#include "types/opc/json.h"
#include "types/ua/variant.h"

namespace velmora::ua {

namespace {
using json = nlohmann::json;

// Folds only the ASCII letters A to Z; other bytes, such as those of UTF-8 text, must match
// exactly. The size check comes first, so that b can be indexed by a's positions.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The member of that name in any letter case; an exact match wins.
const json* Member(const json& obj, std::string_view name) {
    // A value that is no object has no members, so the answer is the same nullptr as for a missing
    // name. Record readers count on this when they are handed JSON null.
    if (!obj.is_object()) return nullptr;
    const json* loose = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == name) return &it.value();
        // The loop goes on after a loose match, since an exact one may still follow. Among several
        // loose ones the first in key order stays: asked for "Type", an object with "TYPE" and
        // "type" gives "TYPE", as nlohmann::json sorts its keys by byte.
        if (!loose && SameName(it.key(), name)) loose = &it.value();
    }
    return loose;
}

// Re-serialising a value recurses through it, so only shallow values are written back
// out; the element readers never need deep ones.
constexpr size_t kMaxDumpDepth = 32;

// Walks the value with its own list instead of recursion, so deep input cannot exhaust the call
// stack here. The root has depth 0 and a container at depth 32 fails: 32 arrays inside one another
// pass, 33 do not. Numbers, strings and null never count.
bool Shallow(const json& v) {
    std::vector<std::pair<const json*, size_t>> todo{{&v, 0}};
    while (!todo.empty()) {
        auto [p, d] = todo.back();
        todo.pop_back();
        if (!p->is_structured()) continue;
        if (d >= kMaxDumpDepth) return false;
        for (const auto& c : *p) todo.emplace_back(&c, d + 1);
    }
    return true;
}

std::string Dump(const json& v) { return Shallow(v) ? v.dump() : std::string(v.is_array() ? "[...]" : "{...}"); }

// The text of a plain value goes into the message, but a list or object is named by its kind
// alone, which keeps the message short and avoids a recursive dump.
Error Mismatch(const json& v, const char* into) {
    std::string s = "json: cannot read ";
    s += v.type_name();
    if (!v.is_structured()) {
        s += ' ';
        s += v.dump();
    }
    s += " into ";
    s += into;
    return Error::Text(std::move(s));
}

// JSON null leaves a value as it is, as a plain JSON reader does.
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Error Read(const json& v, T& out, const char* name) {
    if (v.is_null()) return {};
    // The unsigned case is tested first because is_number_integer() is also true for unsigned
    // numbers. A value out of range falls through to the mismatch: 200 for an SByte exceeds 127
    // and is refused, not wrapped. So is 1.0, which is a floating-point number in JSON.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(u);
            return {};
        }
    } else if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        // A negative number is checked against the minimum alone; i < 0 short-circuits before the
        // cast to unsigned, which would turn -5 into a huge number and refuse it.
        if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            (i < 0 || static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
            out = static_cast<T>(i);
            return {};
        }
    }
    return Mismatch(v, name);
}

template <class T>
    requires std::is_floating_point_v<T>
Error Read(const json& v, T& out, const char* name) {
    if (v.is_null()) return {};
    // Integers count as numbers too, so 3 reads as 3.0; a string such as "NaN" is a mismatch.
    if (!v.is_number()) return Mismatch(v, name);
    out = static_cast<T>(v.get<double>());
    return {};
}

Error Read(const json& v, bool& out, const char*) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return Mismatch(v, "Boolean");
    out = v.get<bool>();
    return {};
}

Error Read(const json& v, opc::String& out, const char*) { return opc::FromJSON(v, out); }
Error Read(const json& v, opc::ByteString& out, const char*) { return opc::FromJSON(v, out); }
Error Read(const json& v, opc::XmlElement& out, const char*) { return opc::FromJSON(v, out); }
// This reader and the ones for Guid and NodeId take JSON text, not a parsed value, hence the trip
// through Dump.
Error Read(const json& v, opc::DateTime& out, const char*) { return opc::UnmarshalJSON(Dump(v), out); }
Error Read(const json& v, Guid& out, const char*) { return out.UnmarshalJSON(Dump(v)); }
Error Read(const json& v, NodeId& out, const char*) { return out.UnmarshalJSON(Dump(v)); }

// An expanded node id is held as the same text as a node id and read the same way.
Error Read(const json& v, ExpandedNodeId& out, const char*) {
    // Starts from the text already in out, and writes the text back even when the read fails.
    NodeId n(out.Text);
    Error e = n.UnmarshalJSON(Dump(v));
    out.Text = std::move(n.Text);
    return e;
}

Error Read(const json& v, status_code::StatusCode& out, const char*) { return Read(v, out.Code, "StatusCode"); }

Error Read(const json& v, data_value_encoding_mask::EncodingMask& out, const char*) {
    return out.UnmarshalJSON(Dump(v));
}

Error Read(const json& v, ExtensionObjectEncoding& out, const char*) { return Read(v, out.Value, "ExtensionObjectEncoding"); }

// Nested variants recurse through FromJSON, whose depth guard bounds them. Each level adds its own
// error prefix.
Error Read(const json& v, Variant& out, const char*) { return out.FromJSON(v); }

// Reads the named member, if present, into one field.
template <class T>
Error Field(const json& obj, std::string_view name, T& out, const char* typeName) {
    const json* m = Member(obj, name);
    if (!m) return {};
    return Read(*m, out, typeName);
}

// Null passes as a record: every member lookup then finds nothing, and the fields keep their
// values.
Error Object(const json& v, const char* name) {
    if (v.is_object() || v.is_null()) return {};
    return Mismatch(v, name);
}

Error Read(const json& v, QualifiedName& out, const char*) {
    if (Error e = Object(v, "QualifiedName")) return e;
    // The member named Uri fills the numeric namespace index; "UInt16" serves only as the type
    // name in an error.
    if (Error e = Field(v, "Uri", out.NamespaceIndex, "UInt16")) return e;
    return Field(v, "Name", out.Name, "String");
}

Error Read(const json& v, LocalizedText& out, const char*) {
    if (Error e = Object(v, "LocalizedText")) return e;
    if (Error e = Field(v, "Locale", out.Locale, "String")) return e;
    return Field(v, "Text", out.Text, "String");
}

Error Read(const json& v, ExtensionObject& out, const char*) {
    if (Error e = Object(v, "ExtensionObject")) return e;
    if (Error e = Field(v, "TypeId", out.TypeId, "ExpandedNodeId")) return e;
    if (Error e = Field(v, "Encoding", out.Encoding, "Byte")) return e;
    return Field(v, "Body", out.Body, "ByteString");
}

Error Read(const json& v, DataValue& out, const char*) {
    if (Error e = Object(v, "DataValue")) return e;
    if (Error e = Field(v, "EncodingMask", out.EncodingMask, "EncodingMask")) return e;
    // Value is made only when the member is present and not null, so its absence stays
    // distinguishable from a variant that was read.
    if (const json* m = Member(v, "Value"); m && !m->is_null()) {
        if (Error e = out.Value.emplace().FromJSON(*m)) return e;
    }
    if (Error e = Field(v, "Status", out.Status, "StatusCode")) return e;
    if (Error e = Field(v, "SourceTimestamp", out.SourceTimestamp, "DateTime")) return e;
    if (Error e = Field(v, "SourcePicoseconds", out.SourcePicoseconds, "UInt16")) return e;
    if (Error e = Field(v, "ServerTimestamp", out.ServerTimestamp, "DateTime")) return e;
    return Field(v, "ServerPicoseconds", out.ServerPicoseconds, "UInt16");
}

Error Read(const json& v, DiagnosticInfo& out, const char*) {
    // An inner diagnostic info recurses straight into this function without passing through
    // Variant::FromJSON, so it needs a depth guard of its own.
    opc::DepthGuard guard;
    if (guard.TooDeep()) return opc::NestingTooDeep();
    if (Error e = Object(v, "DiagnosticInfo")) return e;
    if (Error e = Field(v, "EncodingMask", out.EncodingMask, "Byte")) return e;
    if (Error e = Field(v, "SymbolicId", out.SymbolicId, "Int32")) return e;
    if (Error e = Field(v, "NamespaceUri", out.NamespaceUri, "Int32")) return e;
    if (Error e = Field(v, "Locale", out.Locale, "Int32")) return e;
    if (Error e = Field(v, "LocalizedText", out.LocalizedText, "Int32")) return e;
    if (Error e = Field(v, "AdditionalInfo", out.AdditionalInfo, "ByteString")) return e;
    if (const json* m = Member(v, "InnerDiagnosticInfo"); m && !m->is_null()) {
        if (Error e = Read(*m, out.InnerDiagnosticInfo.emplace(), "DiagnosticInfo")) return e;
    }
    return Field(v, "InnerStatusCode", out.InnerStatusCode, "Int32");
}

Error Wrap(const Error& e) { return Error::Wrap("variant unmarshal json: ", e); }

// This template must stay below the Read overloads: a call on a built-in or opc type finds only
// those declared before it.
template <class L, class T = typename L::value_type>
Error ReadBody(const json* body, bool array, L& out) {
    const char* name = uatype::TypeName(TypeIdOf<T>);
    if (!array) {
        // A missing or null body still yields one default value, because a scalar must hold
        // exactly one.
        T e{};
        Error err = body ? Read(*body, e, name) : Error();
        out.push_back(std::move(e));  // the value is stored whether or not it read
        return err;
    }
    // An array without a body is an empty array of length 0, not a null array of length -1.
    if (!body || body->is_null()) return {};
    if (!body->is_array()) return Mismatch(*body, "a list");
    out.reserve(body->size());
    for (const auto& el : *body) {
        // A fresh element each time, so null in a list gives the default: [1, null, 3] as Int32
        // becomes 1, 0, 3.
        T e{};
        Error err = Read(el, e, name);
        if (err) return err;
        out.push_back(std::move(e));
    }
    return {};
}

}  // namespace

Error Variant::UnmarshalJSON(std::string_view text) {
    auto v = opc::ParseJSON(text);
    if (!v) return Wrap(v.error());
    // Not wrapped here, since FromJSON already prefixes its errors.
    return FromJSON(*v);
}

Error Variant::FromJSON(const nlohmann::json& v) {
    opc::DepthGuard guard;
    if (guard.TooDeep()) return Wrap(opc::NestingTooDeep());
    // Only arrays set these two again further down, so a scalar read into a used variant must not
    // inherit them.
    ArrayLength = 0;
    ArrayDimensions.reset();
    if (!v.is_object()) return Wrap(Mismatch(v, "Variant"));

    uatype::UAType type;
    if (const json* t = Member(v, "Type")) {
        if (Error e = type.UnmarshalJSON(Dump(*t))) return Wrap(e);
    }
    EncodingMask = type;
    // Must come before the table lookup below, which has entries for 0 to 25 only. Type 0 is
    // refused here, although the binary reader accepts it as the null variant.
    if (type.TypeId() == uatype::Null || !type.ValidType()) return Wrap(Error::Text("invalid encoding mask"));

    static constexpr auto kEmplace = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<void (*)(VariantValues&), sizeof...(I)>{[](VariantValues& x) { x.emplace<I>(); }...};
    }(std::make_index_sequence<uatype::MaxTypeId + 1>{});
    kEmplace[type.TypeId()](Values);

    const json* body = Member(v, "Body");
    Error err = std::visit(
        [&](auto& vals) -> Error {
            // Type 0 was refused above, but std::visit must compile for every alternative, and
            // this one has no list to fill.
            if constexpr (std::is_same_v<std::decay_t<decltype(vals)>, std::monostate>) {
                return {};
            } else {
                return ReadBody(body, type.IsArray(), vals);
            }
        },
        Values);
    if (err) return Wrap(err);
    if (!type.IsArray()) return {};

    // Taken from the values just read, which keeps the length and the list in step. For example,
    // type byte 198 (0x80 + 0x40 + 6) with body [1,2,3,4] and dimensions [2,2] gives ArrayLength 4
    // and two dimensions.
    ArrayLength = ClampLength(Count());
    if (type.HasDimensions()) {
        const json* dims = Member(v, "Dimensions");
        if (dims && !dims->is_null()) {
            if (!dims->is_array()) return Wrap(Mismatch(*dims, "a list of dimensions"));
            // An empty list leaves the dimensions present with no entries, while a missing or null
            // member leaves them unset.
            ArrayDimensions.emplace();
            for (const auto& d : *dims) {
                uint32_t x = 0;
                if (Error e = Read(d, x, "UInt32")) return Wrap(e);
                ArrayDimensions->push_back(x);
            }
        }
    }
    return {};
}

}  // namespace velmora::ua
