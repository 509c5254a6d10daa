#pragma once
// The browser client's area "dbs" (client paths root/dbs/...): the documents of the
// time-series database servers in the store folder "/.dir_dbs", optionally grouped in
// folders, and below a server document the server's own bases and series, read live over
// a short-lived connection and made up as documents for each answer; none of them is
// stored.
//
// The select and delete handlers call in here with the client path already translated;
// an error they get back goes into the reply with the browsing code 12010 (the program's
// own errors, such as the bad path 17002, with their own codes).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/types.h"
#include "history/korvid_connector/records.h"
#include "platform/error.h"
#include "store/pdb/project_db.h"
#include "store/pdb/structs/structs.h"
#include "store/pdb/value.h"

namespace velmora::web_client_api::dbs {

// The store folder of the area.
inline constexpr std::string_view Folder = "/.dir_dbs";
// The type of a server document; the made-up documents' types.
inline constexpr std::string_view ServerType = "OremundDbServer";
inline constexpr std::string_view BaseType = "OremundTsBase";
inline constexpr std::string_view SeriesType = "OremundTsRow";

// The connection members of a server document's "props", each read as a text.
struct dbConnect {
    std::string Ip;        // "ip"
    std::string Port;      // "port"
    std::string Login;     // "login"
    std::string Password;  // "pass"

    static std::span<const pdb::structs::FieldT<dbConnect>> StructFields();
};

// A client path below root/dbs as the client-path translation leaves it: a translated
// locate::PathT gives {Path, SegmentsReal}.
struct AreaPathT {
    // The client path after "root", from "/": "/dbs/f1/srv1/alpha".
    std::string Path;
    // The store path split at "/": "", ".dir_dbs", then the client's elements unchanged.
    std::vector<std::string> Segments;
};

// The member "recs" of a select's reply; none when the reply carries no "recs".
using RecsT = std::optional<pdb::Value>;

// Answers a select below root/dbs: finds the server document named by the path (through
// "Folder" documents and leading ".dir_" elements) and browses it with the elements after
// it. A path that ends at a folder, names no document or a document of another type
// answers no "recs". Errors: the store's and the documents' reading errors, the server's
// and the connection's errors, BadPath (17002) for a path deeper than a series. `db` is
// the project store.
[[nodiscard]] std::expected<RecsT, Error> Select(const AreaPathT& path, pdb::ProjectDbT& db);

// Browses one server: `below` are the path's elements after the server document. None:
// the server's bases; one (a base): its series; two (a base and a series): that series as
// one document; more: BadPath. The connection has a 5-second time-out, never reconnects
// by itself and is closed before the answer, whatever the outcome.
[[nodiscard]] std::expected<RecsT, Error> selectTSDB(types::DocT server, std::span<const std::string> below,
                                                     const AreaPathT& path);

// Removes the server documents `keys` from "/.dir_dbs" and counts them. `area` are the
// client path's elements from the area on ("dbs": a translated path's Segments after the
// first, empty one); more than one is BadPath (17002). No
// key removes nothing. A store error is returned; what was removed before it stays so.
[[nodiscard]] std::expected<int64_t, Error> Delete(std::span<const std::string> area,
                                                   const std::vector<std::string>& keys, pdb::ProjectDbT& db);

// A port kept as a number: its whole part, written without a fraction or an exponent.
std::string PortText(double port);
// Turns a numeric "port" of a server document's props into PortText; an update in the
// OPC tree stores the port as a number, the connection takes it as a text.
void PortAsText(pdb::Map& props);

// A document of the browse area or of the OPC tree: `name` is its key and display name,
// `fullPath` the client path it stands below; with a `childType` it has children, of
// that one type.
types::DocT TreeDoc(std::string fullPath, const std::string& name, std::string_view type,
                    std::string_view childType = {});
// The props a series document carries in both trees: "type", "viewTimeMod", "access" (1)
// and "id".
pdb::Map SeriesProps(const korvid_connector::SeriesT& series);

// A document as the browser client receives it (DocT's JSON members), as a store value.
pdb::Value DocValue(const types::DocT& doc);

}  // namespace velmora::web_client_api::dbs
