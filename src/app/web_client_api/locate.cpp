/*
 * Maps a client path onto a store folder by choosing the area's root folder and extending it
 * element by element, then judges whether a document fits there. GenerateRealPath has to run
 * first: it stores the database pointer, the split path and a copy of the generated segments that
 * the later checks build on. ValidPathByType branches on the second store segment, and for library
 * and OPC folders it reads the parent document from the store. Both go through setReal, so the
 * three forms of the real path change together.
 */
#include "app/web_client_api/locate.h"

#include <algorithm>

#include "app/cust_error.h"
#include "store/pdb/select.h"
#include "store/pdb/util/util.h"

namespace velmora::web_client_api::locate {

namespace {

constexpr std::string_view DirPrefix = ".dir_";

// Keeps empty pieces, so the result has at least one element: "/opc/srv1" gives "", "opc", "srv1",
// and "/" gives two empty strings.
std::vector<std::string> SplitSlash(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find('/', start);
        if (at == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Undoes SplitSlash: the empty first element yields the leading "/". A count below the size cuts
// the path to an upper folder.
std::string JoinSlash(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

std::string WithDirPrefix(const std::string& element) {
    return element.starts_with(DirPrefix) ? element : std::string(DirPrefix) + element;
}

// The folder's existence as the store sees it; a folder the store refuses to name, or
// cannot examine, counts as missing.
bool LocateFolderExists(const pdb::ProjectDbT& db, const std::string& folder) {
    auto dir = db.FolderDir(folder);
    if (!dir) return false;
    auto exists = pdb::util::IsExistsFile(*dir);
    return exists && *exists;
}

}  // namespace

Error PathT::GenerateRealPath(std::string_view clientPath, std::string_view login, pdb::ProjectDbT& db) {
    db_ = &db;
    if (clientPath.size() <= 3 || !clientPath.starts_with("root")) return cust_error::BadPath();
    Path = std::string(clientPath.substr(4));
    // With a leading "/" guaranteed, the split has at least two elements, so Segments[1] exists
    // even for plain "root", where it is empty.
    if (!Path.starts_with('/')) Path.insert(Path.begin(), '/');
    Segments = SplitSlash(Path);

    const std::string& area = Segments[1];
    std::string folder;
    bool tested = true;
    if (area.empty()) folder = "/";
    else if (area == "dbs") { folder = "/.dir_dbs"; tested = false; }
    else if (area == "lib") folder = "/.dir_lib";
    else if (area == "opc") folder = "/.dir_opc";
    else if (area == "store") folder = "/.store";
    else if (area == "types") folder = "/.dir_types";
    else if (area == "actions") folder = "/.dir_actions";
    else if (area == "userStore") folder = "/.userStore/" + std::string(login);
    else return cust_error::BadPath();

    int missing = 0;
    for (size_t i = 2; i < Segments.size(); ++i) {
        const std::string& element = Segments[i];
        if (!tested) {
            folder += "/" + element;
            continue;
        }
        // Tests the folder built so far before the element is appended, so the final folder itself
        // is never tested. For root/opc/srv1/base1 the tests cover /.dir_opc and
        // /.dir_opc/.dir_srv1.
        if (!LocateFolderExists(db, folder) && ++missing > 1) return cust_error::BadPath();
        // The root folder already ends in "/", and a second one would add an empty segment.
        if (folder != "/") folder += '/';
        folder += WithDirPrefix(element);
    }
    setReal(SplitSlash(folder));
    generated_ = SegmentsReal;
    return {};
}

void PathT::setReal(std::vector<std::string> segments) {
    SegmentsReal = std::move(segments);
    Len = SegmentsReal.size();
    Real = JoinSlash(SegmentsReal, Len);
}

std::expected<types::DocT, Error> PathT::parentDoc() const {
    // Needs more than two segments, which both callers check. For /.dir_opc/.dir_srv1 it looks up
    // key "srv1" in /.dir_opc.
    std::string parent = JoinSlash(SegmentsReal, Len - 1);
    std::string key = SegmentsReal[Len - 1];
    if (key.starts_with(DirPrefix)) key.erase(0, DirPrefix.size());
    if (!db_) return std::unexpected(cust_error::PrjNotOpen());
    auto recs = db_->NewSelect().From(parent).PKs({key}).Select();
    if (!recs) return std::unexpected(recs.error());
    if (recs->empty()) return std::unexpected(cust_error::BadPath());
    return types::DocT::FromStore(recs->front().Data);
}

std::expected<bool, Error> PathT::ValidPathByType(const types::DocT& doc) {
    if (SegmentsReal.size() < 2) return false;
    const std::string& area = SegmentsReal[1];
    bool deeper = SegmentsReal.size() > 2;

    if (area == ".dir_dbs") {
        if (!deeper) return doc.Type != "Folder";
        // For /.dir_dbs/srv1/base1 a "PostgreSQLBase" gives /.dir_dbs/.dir_srv1/base1 and a
        // "PostgreSQLRow" /.dir_dbs/.dir_srv1/.dir_base1; other types restore the generated path.
        std::vector<std::string> segments = generated_;
        if (doc.Type == "PostgreSQLBase") {
            segments[2] = WithDirPrefix(segments[2]);
        } else if (doc.Type == "PostgreSQLRow") {
            if (segments.size() < 4) return std::unexpected(cust_error::BadPath());
            segments[2] = WithDirPrefix(segments[2]);
            segments[3] = WithDirPrefix(segments[3]);
        }
        setReal(std::move(segments));
        return true;
    }
    if (area == ".dir_lib") {
        if (!deeper) return doc.Type != "Folder";
        auto parent = parentDoc();
        if (!parent) return std::unexpected(parent.error());
        if (!parent->HasChilds) return std::unexpected(cust_error::LibCenNotInsertType());
        if (doc.Type == "Folder") return false;
        const auto& content = parent->ContentTypes;
        if (!content || content->empty()) return true;
        // Comes before the list test, so even "*" does not admit a document of its parent's own
        // type.
        if (doc.Type == parent->Type) return std::unexpected(cust_error::LibIncorrectType());
        if (std::ranges::any_of(*content, [&](const std::string& t) { return t == doc.Type || t == "*"; }))
            return true;
        return std::unexpected(cust_error::LibCenNotInsertType());
    }
    if (area == ".dir_opc" && deeper) {
        // Only the lookup's success matters here: a missing or undecodable parent stops the
        // insert.
        auto parent = parentDoc();
        if (!parent) return std::unexpected(parent.error());
        return false;
    }
    return false;
}

}  // namespace velmora::web_client_api::locate
