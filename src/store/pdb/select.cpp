#include "store/pdb/select.h"

#include "store/pdb/conditions/evaluate.h"
#include "store/pdb/conditions/parser.h"
#include "store/pdb/cust_error/cust_error.h"

namespace velmora::pdb {

SelectT ProjectDbT::NewSelect() { return SelectT(this); }

std::expected<std::vector<RecT>, Error> SelectT::Select() const {
    if (!p_) return std::unexpected(cust_error::SelectIsClosed());
    OptionsInstT opt = p_->CalcOption(from_);
    auto dir = p_->FolderDir(from_);
    if (!dir) return std::unexpected(dir.error());

    std::vector<std::string> names;
    if (!pk_.empty()) {
        names = pk_;
    } else {
        auto listed = p_->FileNames(*dir);
        if (!listed) return std::unexpected(listed.error());
        names = std::move(*listed);
    }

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
    const bool watched = deadline_.has_value() || stop_.stop_possible();

    std::vector<RecT> out;
    int64_t toSkip = skip_;
    for (const auto& name : names) {
        if (toSkip > 0) {
            --toSkip;
            continue;
        }
        if (top_ >= 0 && static_cast<int64_t>(out.size()) >= top_) break;
        if (watched)
            if (Error e = ended()) return std::unexpected(e);
        auto doc = p_->GetDocument(name, *dir, opt);
        if (!doc) return std::unexpected(doc.error());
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
    return out;
}

}  // namespace velmora::pdb
