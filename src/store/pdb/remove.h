#pragma once
// The remove request: deletes documents of one folder, the named ones or all, or in field
// mode deletes field paths inside them, and counts what it removed.
#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"
#include "store/pdb/project_db.h"
#include "store/pdb/value.h"

namespace velmora::pdb {

class RemoveT {
public:
    RemoveT() = default;  // bound to no store
    explicit RemoveT(ProjectDbT* p) : p_(p) {}

    RemoveT& From(std::string folder) { from_ = std::move(folder); return *this; }
    RemoveT& PKs(std::vector<std::string> names) { pk_ = std::move(names); return *this; }
    RemoveT& Fieldset(std::vector<std::string> paths) { fieldset_ = std::move(paths); return *this; }

    // What a removal did: the count it reached and the error that stopped it, if any.
    struct Removed {
        int64_t Count = 0;
        Error Err;
    };

    // The number of documents removed, or in field mode of field paths visited (present
    // or not) over all documents. Stops at the first failure; what was removed stays so.
    std::expected<int64_t, Error> Remove() const;
    // As Remove, but a failure keeps the count: in field mode a failed write-back reports
    // the paths counted up to and including that document, since the documents rewritten
    // before it stay rewritten; every other failure reports 0.
    Removed RemoveCounted() const;

private:
    friend struct RemoveTestAccess;
    int64_t top_ = -1;  // 0 stops before the first name; no setter
    std::string from_;
    std::vector<std::string> fieldset_;
    std::vector<std::string> pk_;
    ProjectDbT* p_ = nullptr;  // not owned; the store outlives its requests
};

// Deletes the field path `keys` from `doc`: a missing last key is no error, a missing or
// non-map step before it gives FieldsNotFound.
Error removeFields(Map& doc, const std::vector<std::string>& keys);

}  // namespace velmora::pdb
