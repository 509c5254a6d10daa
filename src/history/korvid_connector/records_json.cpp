/*
 * Turns base and series descriptions into JSON objects with a fixed key order: each to_json
 * overload passes its keys and member pointers to one shared writer, and a nested retention
 * setting goes back through its own overload.
 */
#include <nlohmann/json.hpp>

#include "history/korvid_connector/records.h"

namespace velmora::korvid_connector {

namespace {

// A JSON key and the member written under it.
template <class T, class M>
struct JsonField {
    const char* Key;
    // T is deduced from the record and from every pointer, so listing another record's member does
    // not compile.
    M T::*Member;
};

// The record as an object with one key per field, in the order given.
template <class T, class... M>
void WriteObject(nlohmann::ordered_json& j, const T& r, const JsonField<T, M>&... fields) {
    // Drops whatever j held; the fold then assigns left to right, and ordered_json keeps that
    // insertion order.
    j = nlohmann::ordered_json::object();
    ((j[fields.Key] = r.*fields.Member), ...);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LoopingT& l) {
    // Type 2 with Lt "30d" gives {"type":2,"lt":"30d"}.
    WriteObject(j, l, JsonField{"type", &LoopingT::Type}, JsonField{"lt", &LoopingT::Lt});
}

void to_json(nlohmann::ordered_json& j, const BaseT& b) {
    WriteObject(j, b, JsonField{"name", &BaseT::Name}, JsonField{"comment", &BaseT::Comment},
                JsonField{"path", &BaseT::Path}, JsonField{"data_size", &BaseT::DataSize},
                JsonField{"status", &BaseT::Status}, JsonField{"looping", &BaseT::Looping},
                JsonField{"db_size", &BaseT::DbSize}, JsonField{"fs_type", &BaseT::FsType},
                JsonField{"auto_add_series", &BaseT::AutoAddSeries}, JsonField{"auto_save", &BaseT::AutoSave},
                JsonField{"auto_save_duration", &BaseT::AutoSaveDuration},
                JsonField{"auto_save_interval", &BaseT::AutoSaveInterval});
}

void to_json(nlohmann::ordered_json& j, const SeriesT& s) {
    // The library writes a uint8_t as a number, not a character: a text series ends with
    // "class":1.
    WriteObject(j, s, JsonField{"name", &SeriesT::Name}, JsonField{"type", &SeriesT::Type},
                JsonField{"id", &SeriesT::Id}, JsonField{"comment", &SeriesT::Comment},
                JsonField{"view_time_mod", &SeriesT::ViewTimeMod}, JsonField{"looping", &SeriesT::Looping},
                JsonField{"class", &SeriesT::Class});
}

}  // namespace velmora::korvid_connector
