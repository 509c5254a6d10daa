#include "app/web_client_api/dbs.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/cust_error.h"
#include "history/korvid_connector/connection.h"
#include "store/pdb/remove.h"
#include "store/pdb/select.h"
#include "store/pdb/util/util.h"

namespace velmora::web_client_api::dbs {
namespace {

using korvid_connector::BaseT;
using korvid_connector::ConnectionT;
using korvid_connector::SeriesT;
using pdb::Value;

// A browse is one request of the browser client: it waits this long for the server at most.
constexpr std::chrono::seconds BrowseTimeOut{5};

types::DocT dbsBaseDoc(const BaseT& base, const AreaPathT& path) {
    types::DocT d = TreeDoc("root" + path.Path, base.Name, BaseType, SeriesType);
    d.Interface = std::vector<std::string>{"dbsRoot"};
    return d;
}

types::DocT dbsSeriesDoc(const SeriesT& series, const AreaPathT& path) {
    types::DocT d = TreeDoc("root" + path.Path, series.Name, SeriesType);
    d.Interface = std::vector<std::string>{std::string(BaseType)};
    d.Props = SeriesProps(series);
    return d;
}

// The request on an open connection, by the number of elements below the server.
std::expected<RecsT, Error> dbsBrowse(ConnectionT& conn, std::span<const std::string> below, const AreaPathT& path) {
    if (below.empty()) {
        auto bases = conn.GetBaseList();
        if (!bases) return std::unexpected(bases.error());
        pdb::List recs;
        recs.reserve(bases->size());
        for (const auto& b : *bases) recs.push_back(DocValue(dbsBaseDoc(b, path)));
        return RecsT(Value(std::move(recs)));
    }
    if (below.size() == 1) {
        auto series = conn.GetAllSeries(below[0]);
        if (!series) return std::unexpected(series.error());
        pdb::List recs;
        recs.reserve(series->size());
        for (const auto& s : *series) recs.push_back(DocValue(dbsSeriesDoc(s, path)));
        return RecsT(Value(std::move(recs)));
    }
    if (below.size() == 2) {
        auto series = conn.GetSeries(below[0], below[1]);
        if (!series) return std::unexpected(series.error());
        return RecsT(DocValue(dbsSeriesDoc(*series, path)));
    }
    return std::unexpected(cust_error::BadPath());
}

}  // namespace

std::span<const pdb::structs::FieldT<dbConnect>> dbConnect::StructFields() {
    using pdb::structs::Field;
    static const pdb::structs::FieldT<dbConnect> t[] = {
        Field<&dbConnect::Ip>("Ip", "ip", "ip", ""),
        Field<&dbConnect::Port>("Port", "port", "port", ""),
        Field<&dbConnect::Login>("Login", "login", "login", ""),
        Field<&dbConnect::Password>("Password", "pass", "pass", ""),
    };
    return t;
}

std::string PortText(double port) {
    double whole = std::trunc(port);
    if (whole == 0) return "0";  // no "-0" for a negative fraction
    char buf[400];  // the largest double has 309 digits
    std::snprintf(buf, sizeof buf, "%.0f", whole);
    return buf;
}

void PortAsText(pdb::Map& props) {
    if (auto it = props.find("port"); it != props.end())
        if (const double* n = it->second.Number()) it->second = Value(PortText(*n));
}

types::DocT TreeDoc(std::string fullPath, const std::string& name, std::string_view type, std::string_view childType) {
    types::DocT d;
    d.FullPath = std::move(fullPath);
    d.DisplayName = name;
    d.RefName = name;
    d.Type = std::string(type);
    if (!childType.empty()) {
        d.HasChilds = true;
        d.ContentTypes = std::vector<std::string>{std::string(childType)};
    }
    return d;
}

pdb::Map SeriesProps(const SeriesT& series) {
    return pdb::Map{{"type", Value(static_cast<double>(series.Type))},
                    {"viewTimeMod", Value(static_cast<double>(series.ViewTimeMod))},
                    {"access", Value(1)},
                    {"id", Value(static_cast<double>(series.Id))}};
}

pdb::Value DocValue(const types::DocT& doc) {
    pdb::Map out;
    for (auto& f : doc.JsonRecord()) out.insert_or_assign(std::move(f.Name), std::move(f.Val));
    return Value(std::move(out));
}

std::expected<RecsT, Error> Select(const AreaPathT& path, pdb::ProjectDbT& db) {
    const auto& seg = path.Segments;
    if (seg.size() < 2 || !seg[0].empty() || "/" + seg[1] != Folder) return std::unexpected(cust_error::BadPath());
    std::span<const std::string> elems(seg.begin() + 2, seg.end());

    // Leading ".dir_" elements name folders directly, without their folder documents; the
    // last element is always a document's key.
    std::string folder(Folder);
    size_t i = 0;
    for (; i + 1 < elems.size() && elems[i].starts_with(".dir_"); ++i) folder += "/" + elems[i];

    for (; i < elems.size(); ++i) {
        auto recs = db.NewSelect().From(folder).PKs({elems[i]}).Select();
        if (!recs) {
            if (recs.error().Is(pdb::util::ErrNotExist())) return RecsT();
            return std::unexpected(recs.error());
        }
        if (recs->empty()) return RecsT();
        auto doc = types::DocT::FromStore(recs->front().Data);
        if (!doc) return std::unexpected(doc.error());
        if (doc->Type == "Folder") {
            folder += "/.dir_" + elems[i];
            continue;
        }
        if (doc->Type == ServerType) return selectTSDB(std::move(*doc), elems.subspan(i + 1), path);
        return RecsT();
    }
    // The path ends at a folder.
    return RecsT();
}

std::expected<RecsT, Error> selectTSDB(types::DocT server, std::span<const std::string> below,
                                       const AreaPathT& path) {
    PortAsText(server.Props);
    dbConnect c;
    if (Error e = pdb::structs::Decode(server.Props, c)) return std::unexpected(e);

    ConnectionT conn;
    conn.Address = c.Ip;
    conn.Port = c.Port;
    conn.Login = c.Login;
    conn.Pass = c.Password;
    conn.TimeOut = BrowseTimeOut;
    // Reconnect.ReConnectTime stays zero: a browse that loses its server fails at once.

    std::expected<RecsT, Error> out;
    if (Error e = conn.Connect())
        out = std::unexpected(e);
    else
        out = dbsBrowse(conn, below, path);
    // The answer is complete either way; closing a socket has nothing to add to it. A
    // failed dial may still hold its socket, so the close runs on every path.
    static_cast<void>(conn.Close());
    return out;
}

std::expected<int64_t, Error> Delete(std::span<const std::string> area, const std::vector<std::string>& keys,
                                     pdb::ProjectDbT& db) {
    if (area.size() > 1) return std::unexpected(cust_error::BadPath());
    // The store's remove without names empties the whole folder; an empty list names none.
    if (keys.empty()) return int64_t{0};
    return db.NewRemove().From(std::string(Folder)).PKs(keys).Remove();
}

}  // namespace velmora::web_client_api::dbs
