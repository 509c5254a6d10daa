#pragma once
// The insert request: one new document, named by its primary key, written into a folder
// after the insert triggers whose folder pattern matches. An insert never replaces a file.
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "store/pdb/encoders/encoder.h"
#include "store/pdb/options.h"
#include "store/pdb/project_db.h"
#include "store/pdb/structs/structs.h"
#include "store/pdb/value.h"

namespace velmora::pdb {

// A hook of the inserts into the folders its pattern matches. `cancel` ends the insert as a
// success without a write and is looked at before `Err`; a `Replacement` takes the
// document's place for the following triggers and the write.
class TriggerT {
public:
    struct Result {
        bool Cancel = false;
        std::optional<Doc> Replacement;
        Error Err;
    };
    virtual ~TriggerT() = default;
    virtual Result F(ProjectDbT& p, std::string_view folder, const Doc& doc, const OptionsInstT& opt) = 0;
};

// The text a value gives as a document name: a text as it is, a number in its shortest
// form (exponent form below 1e-4 and from 1e+06), true or false; other kinds fail.
std::expected<std::string, Error> KeyText(const Value& v);

// Behind the refusal of an insert whose key already has a document ("document key:K exist"),
// so that callers tell it from a failed write: err.Is(KeyExists()).
const Error& KeyExists();

class InsertT {
public:
    InsertT() = default;  // bound to no store
    explicit InsertT(ProjectDbT* p) : p_(p) {}

    InsertT& To(std::string folder) { to_ = std::move(folder); return *this; }

    // A map document; any other value fails with "invalid type".
    Error Insert(const Value& doc);
    Error InsertWithOption(const Value& doc, const OptionsInstT& opt);
    Error Insert(const Doc& doc);
    Error InsertWithOption(const Doc& doc, const OptionsInstT& opt);
    // A record: the key is the first field, apart from those tagged "-" under "structs",
    // whose name or db tag is the primary key.
    template <structs::Record R>
    Error Insert(const R& rec) {
        if (!p_) return NotOpened();
        return InsertWithOption(rec, p_->CalcOption(to_));
    }
    template <structs::Record R>
    Error InsertWithOption(const R& rec, const OptionsInstT& opt) {
        return insertRecord(structs::getFields(rec, structs::DefaultTagName), structs::ToRecord(rec), opt);
    }
    // A reference is followed once; a null one is "invalid type".
    template <structs::Record R>
    Error Insert(const R* rec) {
        if (!p_) return NotOpened();
        if (!rec) return InvalidType();
        return Insert(*rec);
    }
    template <structs::Record R>
    Error InsertWithOption(const R* rec, const OptionsInstT& opt) {
        if (!p_) return NotOpened();
        if (!rec) return InvalidType();
        return InsertWithOption(*rec, opt);
    }

    static const Error& NotOpened();
    static Error InvalidType();

private:
    Error insertRecord(const std::vector<structs::FieldValue>& fields, const encoders::Record& rec,
                       const OptionsInstT& opt);
    // Fires the triggers, creates the folder and writes `doc` (a Doc, or a record's encoded
    // form, which triggers never see) under `key`.
    Error write(const std::string& key, Doc* doc, const encoders::Record* rec, const OptionsInstT& opt);

    std::string to_;
    ProjectDbT* p_ = nullptr;  // not owned; the store outlives its requests
};

}  // namespace velmora::pdb
