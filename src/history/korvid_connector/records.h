#pragma once
// Descriptions of bases and series as a time-series server lists them, and their lenient
// decoders.
//
// Decoding never fails: fields are read in wire order, a field the body does not hold
// reads as zero, false or the empty text, and a record wholly beyond the body comes out
// empty. A list holds exactly its count of records, with one guard: a count larger than
// the body could hold even if every record were as short as a whole record can be is
// false, and the list is then the records the body really holds. A false count therefore
// neither reserves memory nor builds records for bytes that never came.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmora::korvid_connector {

// The retention setting of a base or series.
struct LoopingT {
    uint8_t Type = 0;  // LoopInherit, LoopNone, LoopDuration
    std::string Lt;    // the retention time as the server writes it
    std::chrono::nanoseconds LifeTime{0};  // no answer fills it
};

struct BaseT {
    std::string Name;
    std::string Comment;
    std::string Path;  // where the server keeps the base
    int64_t DataSize = 0;  // no answer fills it
    int64_t Status = 0;
    LoopingT Looping;
    std::string DbSize;
    std::string FsType;
    bool AutoAddSeries = false;
    bool AutoSave = false;
    std::string AutoSaveDuration;
    std::string AutoSaveInterval;
};

struct SeriesT {
    std::string Name;
    int64_t Type = 0;  // the server's value type code
    int64_t Id = 0;    // the series' number on the server; data commands name it by this
    std::string Comment;
    int64_t ViewTimeMod = 0;  // one byte on the wire
    LoopingT Looping;
    uint8_t Class = 0;  // 0: 8-byte values, 1: text values
};

// The JSON forms, keys in field order: LoopingT {"type", "lt"} (LifeTime is never
// written); BaseT {"name", "comment", "path", "data_size", "status", "looping", "db_size",
// "fs_type", "auto_add_series", "auto_save", "auto_save_duration", "auto_save_interval"};
// SeriesT {"name", "type", "id", "comment", "view_time_mod", "looping", "class"}. A
// record's "looping" is always written.
void to_json(nlohmann::ordered_json& j, const LoopingT& l);
void to_json(nlohmann::ordered_json& j, const BaseT& b);
void to_json(nlohmann::ordered_json& j, const SeriesT& s);

// One record from the start of `body`.
BaseT DecodeBase(std::vector<uint8_t> body);
SeriesT DecodeSeries(std::vector<uint8_t> body);
// A 64-bit count, then that many records; a negative or missing count is an empty list.
std::vector<BaseT> DecodeBaseList(std::vector<uint8_t> body);
std::vector<SeriesT> DecodeSeriesList(std::vector<uint8_t> body);

}  // namespace velmora::korvid_connector
