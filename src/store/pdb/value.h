#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velmora::pdb {

struct Value;

// A document's members, in ascending byte order of their keys (the order the writer uses).
using Map = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;

// One value of a document as read from JSON: the empty value, a boolean, a number (every
// number is a double), a text, a list or a map. Plain value semantics: a copy shares nothing
// with its source, so a document handed out of a cache cannot change the cache.
struct Value {
    using Storage = std::variant<std::monostate, bool, double, std::string, List, Map>;
    Storage V;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : V(b) {}
    Value(double d) : V(d) {}
    Value(int i) : V(static_cast<double>(i)) {}
    Value(const char* s) : V(std::string(s)) {}
    Value(std::string s) : V(std::move(s)) {}
    Value(List l) : V(std::move(l)) {}
    Value(Map m) : V(std::move(m)) {}

    bool IsNull() const { return std::holds_alternative<std::monostate>(V); }
    const bool* Bool() const { return std::get_if<bool>(&V); }
    const double* Number() const { return std::get_if<double>(&V); }
    const std::string* Text() const { return std::get_if<std::string>(&V); }
    const List* Items() const { return std::get_if<List>(&V); }
    const Map* Members() const { return std::get_if<Map>(&V); }
    List* Items() { return std::get_if<List>(&V); }
    Map* Members() { return std::get_if<Map>(&V); }

    friend bool operator==(const Value&, const Value&) = default;
};

// A document: the map of its top-level members.
using Doc = Map;

}  // namespace velmora::pdb
