#pragma once
// The select request: the documents of one folder, all of them in listing order or those
// named, filtered by a condition or a callback, paged by skip and top, optionally cut down
// to chosen fields.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.h"
#include "store/pdb/project_db.h"
#include "store/pdb/structs/structs.h"
#include "store/pdb/value.h"

namespace velmora::pdb {

// One selected document: its name and its fields, which belong to the caller.
struct RecT {
    std::string Id;
    Doc Data;

    // Fills `rec` from the document by its fields' db tags.
    template <structs::Record R>
    Error ToStruct(R& rec) const {
        return structs::Decode(Data, rec);
    }
};

// What a select found: every document it could read, and one error per document it could
// not, each naming the document's file and saying why.
struct SelectedT {
    std::vector<RecT> Recs;
    Error Unreadable;  // a join of those errors; empty when every document was read
};

class SelectT {
public:
    SelectT() = default;  // bound to no store
    explicit SelectT(ProjectDbT* p) : p_(p) {}

    SelectT& From(std::string folder) { from_ = std::move(folder); return *this; }
    SelectT& PKs(std::vector<std::string> names) { pk_ = std::move(names); return *this; }
    SelectT& Fields(std::vector<std::string> fields) { fields_ = std::move(fields); return *this; }
    SelectT& Where(std::string condition) { where_ = std::move(condition); return *this; }
    SelectT& WhereFunc(std::function<bool(const Doc&)> f) { whereFunc_ = std::move(f); return *this; }
    SelectT& Skip(int64_t n) { skip_ = n; return *this; }
    SelectT& Top(int64_t n) { top_ = n; return *this; }
    // The select fails with SelectTimeLimit once it runs past `t`, and with SelectCancelled
    // once `stop` is requested; both are tested before each document is read.
    SelectT& Deadline(std::chrono::steady_clock::time_point t) { deadline_ = t; return *this; }
    SelectT& Stop(std::stop_token stop) { stop_ = std::move(stop); return *this; }
    // Unbinds the request; a later Select fails with SelectIsClosed.
    void Close() { p_ = nullptr; }

    // `skip` passes over names of the list before anything else; `top` (negative: no
    // limit) counts returned records. A document that meets neither callback nor
    // condition, or holds none of `fields`, gives no record; an evaluation error of the
    // condition is no match. The folder is read at one moment: its listing and its
    // documents under the store's lock, so no rename, write or removal comes between. A
    // listed document that is gone when it is read was removed (by another program) and
    // is left out; a named one (PKs) that is missing fails the select.
    //
    // Any unreadable document fails the whole select, with the errors of SelectReadable.
    std::expected<std::vector<RecT>, Error> Select() const;
    // The same, with the documents that could be read and the errors of those that could
    // not: a sealed document that does not open is called damaged when another of the
    // select opened under the same key, else the key or the file may be at fault.
    std::expected<SelectedT, Error> SelectReadable() const;

private:
    int64_t skip_ = 0;
    int64_t top_ = -1;
    std::string from_;
    std::vector<std::string> fields_;
    std::string where_;
    std::function<bool(const Doc&)> whereFunc_;
    std::vector<std::string> pk_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::stop_token stop_;
    ProjectDbT* p_ = nullptr;  // not owned; the store outlives its requests
};

}  // namespace velmora::pdb
