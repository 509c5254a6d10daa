#pragma once
// Client paths, as the browser client names folders (root/opc/srv1/base1), to the store's
// folders (/.dir_opc/.dir_srv1/.dir_base1), and the fit of a document to its folder.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/types.h"
#include "platform/error.h"
#include "store/pdb/project_db.h"

namespace velmora::web_client_api::locate {

struct PathT {
    std::string Path;                       // the client path after "root", from "/"
    std::string Real;                       // the store folder it names
    std::vector<std::string> Segments;      // Path split at "/" (first empty, then the area)
    std::vector<std::string> SegmentsReal;  // Real split at "/"
    size_t Len = 0;                         // SegmentsReal.size()

    // Fills the record from a client path; `login` is the connection's user, whose own
    // area "userStore" names. Below the area every element but those of "dbs" becomes
    // ".dir_" + element (an element that already begins with ".dir_" is kept); the
    // folders on the way are tested in the store, and one missing folder is tolerated,
    // since an insert makes it. Elements of "dbs" go to the store unchanged: the store
    // refuses a folder path with a ".." element. BadPath (17002) for a path that is not
    // "root..." longer than 3 characters, for an unknown area and for a second missing
    // folder. `db` is the project store.
    [[nodiscard]] Error GenerateRealPath(std::string_view clientPath, std::string_view login, pdb::ProjectDbT& db);

    // Whether `doc`, to be inserted here, defines a library type; for "dbs" documents it
    // also moves Real down to the document's own folder ("PostgreSQLBase" one level,
    // "PostgreSQLRow" two), derived from the generated path at every call so that the
    // documents of one request do not add to each other's prefixes. Errors: BadPath,
    // LibCenNotInsertType (14012), LibIncorrectType (14015), the store's error or a
    // decoding error of the parent document.
    [[nodiscard]] std::expected<bool, Error> ValidPathByType(const types::DocT& doc);

private:
    // The parent document of a folder below an area: the document of the folder above
    // whose primary key is the last element without ".dir_".
    [[nodiscard]] std::expected<types::DocT, Error> parentDoc() const;
    void setReal(std::vector<std::string> segments);

    pdb::ProjectDbT* db_ = nullptr;
    // SegmentsReal as GenerateRealPath made it.
    std::vector<std::string> generated_;
};

}  // namespace velmora::web_client_api::locate
