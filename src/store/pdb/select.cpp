/*
 * Runs a select as one pass over a list of names, taken from the request or from the folder's
 * listing, while a snapshot of the store is held. Each name goes through skip, the limit, the
 * deadline test, reading, the callback, the condition and the field cut, in that order, and what
 * is left becomes a record. Documents that cannot be read are set aside and put into words only
 * after the pass. Select is the strict form: it runs SelectReadable and turns its joined read
 * errors into a failure.
 */
#include "store/pdb/select.h"

#include "store/pdb/conditions/evaluate.h"
#include "store/pdb/conditions/parser.h"
#include "store/pdb/cust_error/cust_error.h"

namespace velmora::pdb {

SelectT ProjectDbT::NewSelect() { return SelectT(this); }

namespace {

// The words that name an unreadable document's file and say what is at fault.
Error Named(const std::string& file, ReadFault fault, bool keyOpensOthers, Error e) {
    // Only a seal fault depends on the other documents: one that opened shows the key is right, so
    // the file must be at fault.
    switch (fault) {
    case ReadFault::Content: return Error::Wrap("document " + file + " is damaged: ", std::move(e));
    case ReadFault::Seal:
        if (keyOpensOthers)
            return Error::Wrap("document " + file + " is damaged (the folder's key opens its other documents): ",
                               std::move(e));
        return Error::Wrap("document " + file + " does not open under the folder's key (the key is wrong, or the file is damaged): ",
                           std::move(e));
    case ReadFault::Key: return Error::Wrap("document " + file + ": the folder's key cannot be used: ", std::move(e));
    default: return Error::Wrap("document " + file + " cannot be read: ", std::move(e));
    }
}

}  // namespace

std::expected<std::vector<RecT>, Error> SelectT::Select() const {
    auto r = SelectReadable();
    if (!r) return std::unexpected(r.error());
    if (r->Unreadable) return std::unexpected(r->Unreadable);
    return std::move(r->Recs);
}

std::expected<SelectedT, Error> SelectT::SelectReadable() const {
    if (!p_) return std::unexpected(cust_error::SelectIsClosed());
    OptionsInstT opt = p_->CalcOption(from_);
    auto dir = p_->FolderDir(from_);
    if (!dir) return std::unexpected(dir.error());

    // Held to the end: the listing and every document read are of one moment.
    auto snapshot = p_->Snapshot();
    // Given names are taken as they are, in their order, so a name given twice is read twice and
    // can give two records.
    std::vector<std::string> names;
    if (!pk_.empty()) {
        names = pk_;
    } else {
        auto listed = p_->FileNamesHeld(*dir);
        if (!listed) return std::unexpected(listed.error());
        names = std::move(*listed);
    }

    // Parsed before the first document is read, so a malformed condition fails the select even in
    // an empty folder.
    conditions::ExprPtr cond;
    if (!where_.empty()) {
        auto parsed = conditions::Parser(where_).ParseExpr();
        if (!parsed) return std::unexpected(parsed.error());
        cond = std::move(*parsed);
    }

    // Whether the caller has given up on the select, or its time is over.
    auto ended = [this]() -> Error {
        if (stop_.stop_requested()) return cust_error::SelectCancelled();
        if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return cust_error::SelectTimeLimit();
        return {};
    };
    if (Error e = ended()) return std::unexpected(e);
    // Spares the per-document test, and its clock reading, when neither a deadline nor a stop
    // source is set.
    const bool watched = deadline_.has_value() || stop_.stop_possible();

    std::vector<RecT> out;
    struct Fault {
        std::string Name;
        ReadFault Why;
        Error Err;
    };
    // Kept until the loop ends, because a later document can still set `opened`: if the first
    // fails its seal and the second opens, the first is reported as damaged.
    std::vector<Fault> faults;
    bool opened = false;  // a sealed document of the folder opened under its key
    int64_t toSkip = skip_;
    for (const auto& name : names) {
        if (toSkip > 0) {
            --toSkip;
            continue;
        }
        // Only records count here, not filtered or unreadable documents. A top of 0 ends the loop
        // before anything is read, and faults beyond the limit go unnoticed.
        if (top_ >= 0 && static_cast<int64_t>(out.size()) >= top_) break;
        if (watched)
            if (Error e = ended()) return std::unexpected(e);
        ReadFault why = ReadFault::None;
        auto doc = p_->GetDocumentHeld(name, *dir, opt, &why);
        if (!doc) {
            // Listed and gone: removed by someone the store does not know of.
            if (why == ReadFault::Missing && pk_.empty()) continue;
            if (why == ReadFault::Missing) return std::unexpected(doc.error());
            faults.push_back(Fault{name, why, doc.error()});
            continue;
        }
        // Set before the filters, since a document that is filtered out has still proved the key.
        // Without encryption a successful read says nothing about a key.
        opened = opened || opt.Encryption;
        // With both a callback and a condition, a document must meet both.
        if (whereFunc_ && !whereFunc_(*doc)) continue;
        if (cond) {
            auto r = conditions::Evaluate(cond.get(), *doc);
            if (!r || !*r) continue;
        }
        if (!fields_.empty()) {
            Doc cut;
            for (const auto& f : fields_)
                if (auto it = doc->find(f); it != doc->end()) cut.insert_or_assign(f, it->second);
            if (cut.empty()) continue;
            out.push_back(RecT{name, std::move(cut)});
        } else {
            out.push_back(RecT{name, std::move(*doc)});
        }
    }
    std::vector<Error> named;
    named.reserve(faults.size());
    for (auto& f : faults) named.push_back(Named(*dir + "/" + f.Name, f.Why, opened, std::move(f.Err)));
    return SelectedT{std::move(out), Error::Join(std::move(named))};
}

}  // namespace velmora::pdb
