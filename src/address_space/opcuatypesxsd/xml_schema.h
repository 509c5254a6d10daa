#pragma once
// The XML reader of the nodeset records: a strict expat pass that decodes one document
// element into a record, guided by a schema of that record written once as data.
//
// Mapping rules, for every record read this way:
// - A child element or an attribute is matched by its local name; prefixes and XML
//   namespaces are not compared (the declaration xmlns:xsi fills the attribute "xsi").
// - A list field takes every matching child in document order; an optional field is
//   absent unless its element or attribute occurs; other fields keep their zero value.
// - Elements and attributes that no field names are skipped with their content.
// - Numbers are decimal after trimming white space at both ends, an empty text reads as
//   0, and a text that is no number of the field's range fails the whole reading;
//   booleans read "1 t T TRUE true True 0 f F FALSE false False", empty as false; times
//   read RFC 3339; texts are taken unchanged.
//
// Strictness: well-formed XML only; a declared encoding other than UTF-8 is refused; a
// document type declaration is skipped, and a reference to any entity it declares fails
// the reading (no entity is ever expanded into the records, no external entity is
// loaded); nothing after the document element's end tag is read.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "types/opc/datetime.h"
#include "types/opc/indirect.h"

namespace velmora::opcuatypesxsd::xml {

struct ElementSchema;

// Where the content of one child element goes.
struct Target {
    void* Object = nullptr;
    const ElementSchema* Schema = nullptr;
};

struct AttributeField {
    std::string_view Name;
    Error (*Set)(void* object, std::string_view value);
};

struct ElementField {
    std::string_view Name;
    // Makes room for the child in the record (a new list item, an optional made present)
    // and tells how to read it.
    Target (*Open)(void* object);
};

struct ElementSchema {
    std::span<const AttributeField> Attributes;
    std::span<const ElementField> Elements;
    // Run at the end tag with the element's own character data (child markup left out),
    // which it may take, and the raw markup between its tags; nullptr when the record
    // takes neither.
    Error (*End)(void* object, std::string& text, std::string_view innerXml) = nullptr;
    // The embedded record whose fields are read from the same element, and the way from
    // this record to it.
    const ElementSchema* Base = nullptr;
    void* (*ToBase)(void* object) = nullptr;
};

// The schema of a record type; each record package defines its own specialisations.
template <class T>
const ElementSchema& SchemaOf();

// Text readers of the leaf values; failures carry no position (the reader adds it).
Error ParseText(std::string_view text, std::string& out);
Error ParseText(std::string_view text, bool& out);
Error ParseText(std::string_view text, int8_t& out);
Error ParseText(std::string_view text, uint8_t& out);
Error ParseText(std::string_view text, int16_t& out);
Error ParseText(std::string_view text, uint16_t& out);
Error ParseText(std::string_view text, int32_t& out);
Error ParseText(std::string_view text, uint32_t& out);
Error ParseText(std::string_view text, int64_t& out);
Error ParseText(std::string_view text, uint64_t& out);
Error ParseText(std::string_view text, float& out);
Error ParseText(std::string_view text, double& out);
Error ParseText(std::string_view text, opc::DateTime& out);

template <class T>
concept Leaf = requires(std::string_view s, T& v) {
    { ParseText(s, v) } -> std::same_as<Error>;
};

// An element whose whole content is one leaf value.
namespace detail {
// Texts are taken whole, without a copy: some values are base64 blocks of many kilobytes.
template <class T>
Error TakeText(std::string& text, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        out = std::move(text);
        return {};
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        out = std::move(text);
        return {};
    } else if constexpr (requires { typename T::value_type; out.emplace(); } && !std::is_same_v<T, std::string>) {
        return ParseText(text, out.emplace());
    } else {
        return ParseText(text, out);
    }
}
}  // namespace detail

template <Leaf T>
const ElementSchema& LeafSchema() {
    static const ElementSchema s{
        {}, {}, [](void* o, std::string& text, std::string_view) { return detail::TakeText(text, *static_cast<T*>(o)); }};
    return s;
}

template <class T>
const ElementSchema& SchemaFor() {
    if constexpr (Leaf<T>) {
        return LeafSchema<T>();
    } else {
        return SchemaOf<T>();
    }
}

namespace detail {
template <class T>
struct Into {
    static Target Open(T& f) { return {&f, &SchemaFor<T>()}; }
};
template <class T>
struct Into<std::optional<T>> {
    // A repeated element reads into the value already there, as a second occurrence of
    // a plain field does.
    static Target Open(std::optional<T>& f) {
        if (!f) f.emplace();
        return {&*f, &SchemaFor<T>()};
    }
};
template <class T>
struct Into<opc::Indirect<T>> {
    static Target Open(opc::Indirect<T>& f) {
        if (!f) f.emplace();
        return {f.get(), &SchemaFor<T>()};
    }
};
template <class T>
struct Into<std::vector<T>> {
    static Target Open(std::vector<T>& f) { return {&f.emplace_back(), &SchemaFor<T>()}; }
};

// A list of booleans holds no addressable items: each item element appends its value.
const ElementSchema& BoolItemSchema();
template <>
struct Into<std::vector<bool>> {
    static Target Open(std::vector<bool>& f) { return {&f, &BoolItemSchema()}; }
};

template <class T>
struct Value {
    static Error Set(T& f, std::string_view v) { return ParseText(v, f); }
};
template <class T>
struct Value<std::optional<T>> {
    static Error Set(std::optional<T>& f, std::string_view v) { return ParseText(v, f.emplace()); }
};
}  // namespace detail

// Field descriptions for the schema tables: E<R, &R::M>("Name") for an element,
// A<R, &R::M>("Name") for an attribute, Text<R, &R::M> for the element's own text.
template <class R, auto M>
constexpr ElementField E(std::string_view name) {
    return {name, [](void* o) {
                auto& f = static_cast<R*>(o)->*M;
                return detail::Into<std::remove_cvref_t<decltype(f)>>::Open(f);
            }};
}

template <class R, auto M>
constexpr AttributeField A(std::string_view name) {
    return {name, [](void* o, std::string_view v) {
                auto& f = static_cast<R*>(o)->*M;
                return detail::Value<std::remove_cvref_t<decltype(f)>>::Set(f, v);
            }};
}

template <class R, auto M>
Error Text(void* o, std::string& text, std::string_view) {
    return detail::TakeText(text, static_cast<R*>(o)->*M);
}

template <class R, auto M>
Error InnerXml(void* o, std::string&, std::string_view inner) {
    static_cast<R*>(o)->*M = std::string(inner);
    return {};
}

template <class R, class Base>
void* ToBase(void* o) {
    return static_cast<Base*>(static_cast<R*>(o));
}

// Decodes the document element of `document` (a whole XML document) into the record
// behind `root`. Errors read "xml: ..." with the line of the fault.
Error Decode(std::string_view document, Target root);

template <class T>
Error Decode(std::string_view document, T& record) {
    return Decode(document, Target{&record, &SchemaFor<T>()});
}

}  // namespace velmora::opcuatypesxsd::xml
