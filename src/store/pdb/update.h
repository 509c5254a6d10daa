#pragma once
// The update request: merges a field set into documents of one folder, the named ones or
// all, filtered by a condition; a new primary-key value renames the document's file.
#include <string>
#include <vector>

#include "platform/error.h"
#include "store/pdb/project_db.h"
#include "store/pdb/value.h"

namespace velmora::pdb {

class UpdateT {
public:
    UpdateT() = default;  // bound to no store
    explicit UpdateT(ProjectDbT* p) : p_(p) {}

    UpdateT& To(std::string folder) { to_ = std::move(folder); return *this; }
    UpdateT& PKs(std::vector<std::string> names) { pk_ = std::move(names); return *this; }
    UpdateT& Where(std::string condition) { where_ = std::move(condition); return *this; }
    UpdateT& FieldSet(Doc fields) { fieldset_ = std::move(fields); return *this; }
    UpdateT& Strict(bool strict) { strict_ = strict; return *this; }

    // Stops at the first failure; documents updated before it stay updated.
    Error Update() const;
    // Merges `source` into `target`, recursively into maps; in strict mode only keys that
    // the target has, at every level.
    Error updateFields(Map& target, const Map& source) const;

private:
    std::string to_;
    Doc fieldset_;
    std::vector<std::string> pk_;
    std::string where_;
    bool strict_ = true;
    ProjectDbT* p_ = nullptr;  // not owned; the store outlives its requests
};

// A text between double quotes, with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view s);

}  // namespace velmora::pdb
