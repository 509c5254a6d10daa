#pragma once
// The copy of what the browser client picked in the time-series browse area (a server, one
// of its bases, or one series) into the OPC tree: the OPC server, base and series
// documents a build turns into OPC UA nodes. Documents that exist are left as they are;
// missing ones are created, and stay when a later step of the time-series database fails;
// when a document cannot be written, the copy fails with the write's error and takes back
// every document it created. The copy reports its progress as a long operation and
// announces what it created (and kept) with one insert event (0) at its end, on every path.
#include <memory>
#include <string>
#include <vector>

#include "app/project.h"
#include "app/types.h"
#include "app/web_client_api/locate.h"
#include "history/korvid_connector/connection.h"
#include "platform/error.h"
#include "store/pdb/project_db.h"

namespace velmora::web_client_api::opc_tree {

// The store folder of the OPC tree's server documents.
inline constexpr std::string_view OpcFolder = "/.dir_opc";
// The types of the documents the copy creates.
inline constexpr std::string_view ServerType = "opcDbServer";
inline constexpr std::string_view BaseDocType = "opcDbBase";
inline constexpr std::string_view SeriesDocType = "opcDbSeries";

// A base as the copy needs it, from the time-series database's description.
struct BaseT {
    std::string Name;
    std::string Comment;
};

// The state of one copy.
class ToOPC {
public:
    // `path` is a translated client path below root/dbs; `prj` receives the progress and
    // its bus the insert event; `db` is the project store; `separator` joins server, base
    // and series names into node identifiers (the options' OpcPathSeparator).
    ToOPC(locate::PathT path, project::ProjectT& prj, pdb::ProjectDbT& db, std::string separator);
    ~ToOPC();
    ToOPC(const ToOPC&) = delete;
    ToOPC& operator=(const ToOPC&) = delete;

    // The copy of root/dbs/(server), root/dbs/(server)/(base), root/dbs/(server)/(base)/(series).
    [[nodiscard]] Error AddOpcTagsFromServer();
    [[nodiscard]] Error AddOpcTagsFromBase();
    [[nodiscard]] Error AddOpcTagsFromSeries();

    // Finds or creates the OPC server document of the picked server. Errors: BadPath
    // (17002) when the path names no server; ConfigurationNotFoundServer (15002) for no
    // document or one that is not a time-series server; LibItemTypePresents (14010) when
    // the document appeared meanwhile; the store's and the reading errors.
    [[nodiscard]] std::expected<types::DocT, Error> GetOrAddServer();
    // Connects with "ip", "port", "login" and "pass" of the OPC server document's "props"
    // (texts; a numeric port is taken as its whole part), 5 seconds time-out;
    // IncorrectParamValue (11005) when one is missing or of another kind.
    [[nodiscard]] Error GetConnect(const types::DocT& server);
    [[nodiscard]] Error AddBases(const types::DocT& server);
    [[nodiscard]] Error AddBase(const types::DocT& server, const korvid_connector::BaseT& base);
    [[nodiscard]] Error AddSeries(const types::DocT& server, const std::string& baseName);
    [[nodiscard]] Error AddSer(const types::DocT& server, const std::string& baseName,
                               const korvid_connector::SeriesT& series);
    // Raises event 0 {"cmd":"insert","items":[...]} when the copy created anything.
    void SendEvents();
    // Closes the connection, when one was made.
    void CloseConnect();
    // Whether a document of the copy could not be written.
    bool WriteFailed() const { return writeFailed_; }
    // Removes every document the copy created, the last first, and forgets them for the
    // event; the removals that failed.
    [[nodiscard]] Error Undo();

    // Set by the depth dispatch of AddToOPC.
    std::shared_ptr<project::LongOperationT> l;

private:
    // The elements of the store path after the server's key (base, series).
    std::vector<std::string> below() const;
    void progress(int64_t total, int64_t current);
    // Inserts `doc` into `folder` and records it for the event.
    [[nodiscard]] Error create(const std::string& folder, const types::DocT& doc);

    locate::PathT path;
    project::ProjectT& prj_;
    pdb::ProjectDbT& db_;
    const std::string separator_;
    std::unique_ptr<korvid_connector::ConnectionT> conn;
    std::vector<types::DocT> eventsItems;
    // Folder and key of each document created, in order.
    std::vector<std::pair<std::string, std::string>> created_;
    bool writeFailed_ = false;
    // The index of the server's key in path.SegmentsReal, once found.
    size_t serverAt_ = 0;
};

// The whole copy, under a long operation of code 0 from its start to its end. The depth
// comes from the client path's element count (the empty one before "dbs" counted): 3 a
// server, 4 a base, 5 a series, any other BadPath (17002). The caller holds the command
// lock. `separator` as ToOPC's.
[[nodiscard]] Error AddToOPC(const locate::PathT& path, project::ProjectT& prj, pdb::ProjectDbT& db,
                             const std::string& separator);

}  // namespace velmora::web_client_api::opc_tree
