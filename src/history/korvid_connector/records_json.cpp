#include <nlohmann/json.hpp>

#include "history/korvid_connector/records.h"

namespace velmora::korvid_connector {

void to_json(nlohmann::ordered_json& j, const LoopingT& l) {
    j = nlohmann::ordered_json::object();
    j["type"] = l.Type;
    j["lt"] = l.Lt;
}

void to_json(nlohmann::ordered_json& j, const BaseT& b) {
    j = nlohmann::ordered_json::object();
    j["name"] = b.Name;
    j["comment"] = b.Comment;
    j["path"] = b.Path;
    j["data_size"] = b.DataSize;
    j["status"] = b.Status;
    j["looping"] = b.Looping;
    j["db_size"] = b.DbSize;
    j["fs_type"] = b.FsType;
    j["auto_add_series"] = b.AutoAddSeries;
    j["auto_save"] = b.AutoSave;
    j["auto_save_duration"] = b.AutoSaveDuration;
    j["auto_save_interval"] = b.AutoSaveInterval;
}

void to_json(nlohmann::ordered_json& j, const SeriesT& s) {
    j = nlohmann::ordered_json::object();
    j["name"] = s.Name;
    j["type"] = s.Type;
    j["id"] = s.Id;
    j["comment"] = s.Comment;
    j["view_time_mod"] = s.ViewTimeMod;
    j["looping"] = s.Looping;
    j["class"] = s.Class;
}

}  // namespace velmora::korvid_connector
