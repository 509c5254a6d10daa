#pragma once
// Field access on the application's records: each record type describes its fields once,
// as a table of (name, JSON name, db tag, structs tag, member), and every walk over a
// record (its primary key, its encoded form, filling it from a document) reads that table.
//
//   struct LibKeyT {
//       std::string Key; ...
//       static std::span<const structs::FieldT<LibKeyT>> StructFields() {
//           static const structs::FieldT<LibKeyT> t[] = {
//               structs::Field<&LibKeyT::Key>("Key", "type", "type", ""), ...};
//           return t;
//       }
//   };
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "store/pdb/encoders/encoder.h"
#include "store/pdb/value.h"

namespace velmora::pdb::structs {

// The tag name whose "-" keeps a field from giving an insert its key.
inline constexpr std::string_view DefaultTagName = "structs";

template <class R>
struct FieldT {
    std::string_view Name;     // the member's own name
    std::string_view Json;     // its name in the encoded document; "-" is never written
    std::string_view Db;       // its tag under "db"; "-" is never filled from a document
    std::string_view Structs;  // its tag under "structs"
    Value (*Get)(const R&);
    Error (*Set)(R&, const Value&);
};

template <class R>
concept Record = requires { { R::StructFields() } -> std::convertible_to<std::span<const FieldT<R>>>; };

// A member's value as a document value, and back. Texts, booleans, numbers, documents'
// values, maps, lists and lists of these.
template <class M>
Value ToValue(const M& m) {
    if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, std::string> || std::is_same_v<M, Value> ||
                  std::is_same_v<M, Map> || std::is_same_v<M, List>) {
        return Value(m);
    } else if constexpr (std::is_arithmetic_v<M>) {
        return Value(static_cast<double>(m));
    } else {
        List out;
        for (const auto& e : m) out.push_back(ToValue(e));
        return Value(std::move(out));
    }
}

Error Mismatch(std::string_view want, const Value& got);

template <class M>
Error FromValue(const Value& v, M& out) {
    if constexpr (std::is_same_v<M, Value>) {
        out = v;
    } else if constexpr (std::is_same_v<M, bool>) {
        if (!v.Bool()) return Mismatch("a boolean", v);
        out = *v.Bool();
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (!v.Text()) return Mismatch("a text", v);
        out = *v.Text();
    } else if constexpr (std::is_same_v<M, Map>) {
        if (!v.Members()) return Mismatch("a map", v);
        out = *v.Members();
    } else if constexpr (std::is_same_v<M, List>) {
        if (!v.Items()) return Mismatch("a list", v);
        out = *v.Items();
    } else if constexpr (std::is_floating_point_v<M>) {
        if (!v.Number()) return Mismatch("a number", v);
        out = static_cast<M>(*v.Number());
    } else if constexpr (std::is_integral_v<M>) {
        if (!v.Number()) return Mismatch("a number", v);
        double d = *v.Number();
        // A double outside the member's range has no integer to become.
        if (!(d >= static_cast<double>(std::numeric_limits<M>::min()) &&
              d <= static_cast<double>(std::numeric_limits<M>::max())))
            return Error::Text("number out of range");
        out = static_cast<M>(d);
    } else {
        if (!v.Items()) return Mismatch("a list", v);
        M items;
        for (const auto& e : *v.Items()) {
            typename M::value_type x{};
            if (auto err = FromValue(e, x)) return err;
            items.push_back(std::move(x));
        }
        out = std::move(items);
    }
    return {};
}

template <class T>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
    using Rec = R;
    using Type = M;
};

// The table entry of member P.
template <auto P>
constexpr FieldT<typename MemberOf<decltype(P)>::Rec> Field(std::string_view name, std::string_view json,
                                                           std::string_view db, std::string_view structsTag) {
    using R = typename MemberOf<decltype(P)>::Rec;
    return FieldT<R>{name, json, db, structsTag, [](const R& r) { return ToValue(r.*P); },
                     [](R& r, const Value& v) { return FromValue(v, r.*P); }};
}

// One field of a record with its value, as getFields gives it.
struct FieldValue {
    std::string_view Name;
    std::string_view Db;
    Value Val;
};

// The record's fields in table order with their values, without those whose tag under
// `tagName` ("db" or "structs") is "-".
template <Record R>
std::vector<FieldValue> getFields(const R& rec, std::string_view tagName) {
    std::vector<FieldValue> out;
    for (const auto& f : R::StructFields()) {
        std::string_view tag = tagName == "db" ? f.Db : tagName == DefaultTagName ? f.Structs : std::string_view();
        if (tag == "-") continue;
        out.push_back(FieldValue{f.Name, f.Db, f.Get(rec)});
    }
    return out;
}

// The record's encoded form: its fields under their JSON names, in table order.
template <Record R>
encoders::Record ToRecord(const R& rec) {
    encoders::Record out;
    for (const auto& f : R::StructFields()) {
        if (f.Json == "-") continue;
        out.push_back(encoders::Field{std::string(f.Json.empty() ? f.Name : f.Json), f.Get(rec)});
    }
    return out;
}

// The member of `doc` that fills a field: the one named exactly by the field's db tag
// (its own name when untagged), else the first whose name equals it ignoring ASCII case.
const Value* Lookup(const Doc& doc, std::string_view name);

// Fills the record's fields from a document by their db tags; members that are missing or
// null leave a field as it was, other members are ignored, and a member of the wrong kind
// fails naming the field.
template <Record R>
Error Decode(const Doc& doc, R& out) {
    for (const auto& f : R::StructFields()) {
        if (f.Db == "-") continue;
        const Value* v = Lookup(doc, f.Db.empty() ? f.Name : f.Db);
        if (!v || v->IsNull()) continue;
        if (auto err = f.Set(out, *v)) return Error::Wrap("'" + std::string(f.Name) + "': ", err);
    }
    return {};
}

}  // namespace velmora::pdb::structs
