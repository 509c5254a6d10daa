/*
 * Merges the request's field set into each chosen document and writes it back. Everything that can
 * be checked without a document comes first: the condition, the new name and the given names. Each
 * document is then read, tested, merged in memory and stored, under its old name or through a
 * rename, before the next is read. A failure therefore leaves earlier documents updated and later
 * ones untouched.
 */
#include "store/pdb/update.h"

#include <cstdio>

#include "store/pdb/conditions/evaluate.h"
#include "store/pdb/conditions/parser.h"
#include "store/pdb/cust_error/cust_error.h"
#include "store/pdb/insert.h"
#include "store/pdb/util/util.h"

namespace velmora::pdb {

UpdateT ProjectDbT::NewUpdate() { return UpdateT(this); }

std::string Quote(std::string_view s) {
    std::string out = "\"";
    // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
    // characters below 0x20.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// An error can leave `target` partly merged. Update returns on it before writing, so the
// half-merged document never reaches the disk.
Error UpdateT::updateFields(Map& target, const Map& source) const {
    for (const auto& [k, v] : source) {
        auto it = target.find(k);
        if (const Map* sub = v.Members()) {
            if (it != target.end()) {
                // Both sides are maps, so they are merged and not replaced: {a: {x: 1, y: 2}} with
                // {a: {y: 3}} becomes {a: {x: 1, y: 3}}.
                Map* into = it->second.Members();
                if (!into) return Error::Text("invalid filed type " + Quote(k));
                if (auto e = updateFields(*into, *sub)) return e;
                continue;
            }
            if (strict_) return Error::Text("invalid key name " + Quote(k));
            target.emplace(k, v);
            continue;
        }
        if (it == target.end()) {
            if (strict_) return Error::Text("invalid key name " + Quote(k));
            target.emplace(k, v);
        } else {
            // Any other value replaces what was there whatever its kind, so a null or a text
            // overwrites a whole map.
            it->second = v;
        }
    }
    return {};
}

Error UpdateT::Update() const {
    if (!p_) return cust_error::IncorrectBaseNotOpened();
    OptionsInstT opt = p_->CalcOption(to_);
    auto dir = p_->FolderDir(to_);
    if (!dir) return dir.error();

    conditions::ExprPtr cond;
    if (!where_.empty()) {
        auto parsed = conditions::Parser(where_).ParseExpr();
        if (!parsed) return parsed.error();
        cond = std::move(*parsed);
    }

    // The new name is the same for every document, so it is checked before any file.
    std::optional<std::string> newName;
    if (auto it = fieldset_.find(opt.PK); it != fieldset_.end()) {
        auto key = KeyText(it->second);
        if (!key) return key.error();
        if (auto e = CheckName(*key)) return e;
        newName = std::move(*key);
    }

    std::vector<std::string> names;
    if (!pk_.empty()) {
        // The whole list is checked before the first write, so one bad name leaves every document
        // as it was.
        for (const auto& n : pk_)
            if (auto e = CheckName(n)) return e;
        names = pk_;
    } else {
        auto listed = p_->FileNames(*dir);
        if (!listed) return listed.error();
        names = std::move(*listed);
    }

    auto taken = [&](const std::string& n) { return Error::Text("pk " + n + " value already exist"); };
    for (const auto& name : names) {
        auto doc = p_->GetDocument(name, *dir, opt);
        if (!doc) return doc.error();
        if (cond) {
            auto r = conditions::Evaluate(cond.get(), *doc);
            if (!r || !*r) continue;
        }
        // A key equal to the current name is an ordinary rewrite; treated as a rename, it would
        // collide with the document's own file.
        bool rename = newName && *newName != name;
        if (rename) {
            auto exists = util::IsExistsFile(*dir + "/" + *newName);
            if (!exists) return exists.error();
            // One new name fits one document. If a and b both match and the new name is c, a
            // becomes c, then b finds c taken and the update stops with a already renamed.
            if (*exists) return taken(*newName);
        }
        if (auto e = updateFields(*doc, fieldset_)) return e;
        if (rename) {
            // The merged document is written under the new name before the old one goes,
            // and placed without replacing: a concurrent rename onto the same name that
            // also passed the test above loses here instead of overwriting the other
            // document.
            if (auto e = p_->PutRenamed(*dir, name, *newName, *doc, opt)) {
                if (e.Is(DocumentExists())) return taken(*newName);
                return e;
            }
            continue;
        }
        if (auto e = p_->PutDocument(name, *dir, *doc, opt)) return e;
    }
    return {};
}

}  // namespace velmora::pdb
