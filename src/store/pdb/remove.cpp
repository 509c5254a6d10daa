/*
 * Carries out a remove request against the store, either deleting whole documents or cutting
 * fields out of them. RemoveCounted resolves the folder, settles the list of names, then handles
 * the documents one by one. With a field set, each document is read, edited in memory and written
 * back; without one, its file is removed.
 */
#include "store/pdb/remove.h"

#include "store/pdb/cust_error/cust_error.h"

namespace velmora::pdb {

RemoveT ProjectDbT::NewRemove() { return RemoveT(this); }

// Walks down to the parent of the last key and erases there. A missing or non-object step gives
// FieldsNotFound with the document unchanged, but an absent last key is success.
Error removeFields(Map& doc, const std::vector<std::string>& keys) {
    Map* at = &doc;
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
        auto it = at->find(keys[i]);
        if (it == at->end() || !it->second.Members()) return cust_error::FieldsNotFound();
        at = it->second.Members();
    }
    if (!keys.empty()) at->erase(keys.back());
    return {};
}

namespace {
// Empty elements are kept: "a/b" gives "a", "b"; "/a" gives "", "a"; an empty path gives one empty
// element.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t end = path.find('/', at);
        out.push_back(path.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}
}  // namespace

std::expected<int64_t, Error> RemoveT::Remove() const {
    Removed r = RemoveCounted();
    if (r.Err) return std::unexpected(std::move(r.Err));
    return r.Count;
}

RemoveT::Removed RemoveT::RemoveCounted() const {
    auto fail = [](Error e, int64_t count = 0) { return Removed{count, std::move(e)}; };
    if (!p_) return fail(cust_error::IncorrectBaseNotOpened());
    auto dir = p_->FolderDir(from_);
    if (!dir) return fail(dir.error());
    std::vector<std::string> names;
    if (!pk_.empty()) {
        // Every name is checked before the first file is touched.
        for (const auto& n : pk_)
            if (auto e = CheckName(n)) return fail(e);
        names = pk_;
    } else {
        // The listing is the caller's own copy, so RemoveDocument can drop names from the cached
        // one during the loop.
        auto listed = p_->FileNames(*dir);
        if (!listed) return fail(listed.error());
        names = std::move(*listed);
    }
    OptionsInstT opt = p_->CalcOption(from_);

    int64_t count = 0;
    for (const auto& name : names) {
        if (top_ == 0) break;
        if (!fieldset_.empty()) {
            auto doc = p_->GetDocument(name, *dir, opt);
            if (!doc) return fail(doc.error());
            for (const auto& path : fieldset_) {
                // A path whose steps are missing removes nothing and still counts.
                (void)removeFields(*doc, SplitPath(path)).Is(cust_error::FieldsNotFound());
                // Counts paths, not documents: two documents with three paths add six.
                ++count;
            }
            if (auto e = p_->PutDocument(name, *dir, *doc, opt)) return fail(e, count);
            continue;
        }
        if (auto e = p_->RemoveDocument(*dir, name)) return fail(e);
        ++count;
    }
    return Removed{count, {}};
}

}  // namespace velmora::pdb
