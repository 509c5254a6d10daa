#include "store/pdb/insert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "store/pdb/cust_error/cust_error.h"
#include "store/pdb/util/util.h"

namespace velmora::pdb {
namespace {

// Creates `dir` and every missing folder above it, each made durable by a sync of the
// folder that holds it.
Error MakeDirs(const std::string& dir) {
    auto exists = util::IsExistsFile(dir);
    if (!exists) return exists.error();
    if (*exists) return {};
    size_t slash = dir.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (slash != std::string::npos && slash != 0)
        if (auto e = MakeDirs(parent)) return e;
    if (auto made = util::MakeDir(dir); !made) return made.error();
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return util::SysError("open", parent, errno);
    Error err;
    if (::fsync(fd) != 0) err = util::SysError("sync", parent, errno);
    ::close(fd);
    return err;
}

// A pattern ending in "*" fires when its stem occurs anywhere in the text, any other when
// the text ends with it.
bool Fires(std::string_view pattern, std::string_view text) {
    if (pattern.ends_with('*')) return text.find(pattern.substr(0, pattern.size() - 1)) != std::string_view::npos;
    return text.ends_with(pattern);
}

}  // namespace

InsertT ProjectDbT::NewInsert() { return InsertT(this); }

std::expected<std::string, Error> KeyText(const Value& v) {
    if (const auto* s = v.Text()) return *s;
    if (const auto* b = v.Bool()) return std::string(*b ? "true" : "false");
    if (const auto* n = v.Number()) {
        double d = *n;
        if (std::isnan(d)) return std::string("NaN");
        if (std::isinf(d)) return std::string(d > 0 ? "+Inf" : "-Inf");
        std::array<char, 64> sci{}, fix{};
        auto rs = std::to_chars(sci.data(), sci.data() + sci.size(), d, std::chars_format::scientific);
        std::string_view s(sci.data(), static_cast<size_t>(rs.ptr - sci.data()));
        int exp = 0;
        auto e = s.find('e');
        std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);  // past the sign
        if (s[e + 1] == '-') exp = -exp;
        if (d == 0 || (exp >= -4 && exp < 6)) {
            auto rf = std::to_chars(fix.data(), fix.data() + fix.size(), d, std::chars_format::fixed);
            return std::string(fix.data(), rf.ptr);
        }
        return std::string(s);
    }
    return std::unexpected(Error::Text("invalid key type"));
}

const Error& KeyExists() {
    // No words of its own: the refusal's text is the words wrapped around it.
    static const Error e = Error::Text("");
    return e;
}

const Error& InsertT::NotOpened() { return cust_error::IncorrectBaseNotOpened(); }
Error InsertT::InvalidType() { return Error::Text("invalid type"); }

Error InsertT::Insert(const Value& doc) {
    if (!p_) return NotOpened();
    return InsertWithOption(doc, p_->CalcOption(to_));
}

Error InsertT::InsertWithOption(const Value& doc, const OptionsInstT& opt) {
    if (!p_) return NotOpened();
    const Map* m = doc.Members();
    if (!m) return InvalidType();
    return InsertWithOption(*m, opt);
}

Error InsertT::Insert(const Doc& doc) {
    if (!p_) return NotOpened();
    return InsertWithOption(doc, p_->CalcOption(to_));
}

Error InsertT::InsertWithOption(const Doc& doc, const OptionsInstT& opt) {
    if (!p_) return NotOpened();
    auto it = doc.find(opt.PK);
    if (it == doc.end()) return Error::Text("key field not found");
    auto key = KeyText(it->second);
    if (!key) return key.error();
    Doc copy = doc;
    return write(*key, &copy, nullptr, opt);
}

Error InsertT::insertRecord(const std::vector<structs::FieldValue>& fields, const encoders::Record& rec,
                            const OptionsInstT& opt) {
    if (!p_) return NotOpened();
    for (const auto& f : fields) {
        if (f.Name != opt.PK && f.Db != opt.PK) continue;
        auto key = KeyText(f.Val);
        if (!key) return key.error();
        return write(*key, nullptr, &rec, opt);
    }
    return Error::Text("key field not found");
}

Error InsertT::write(const std::string& key, Doc* doc, const encoders::Record* rec, const OptionsInstT& opt) {
    if (auto e = CheckName(key)) return e;
    if (auto e = CheckFolderPath(to_)) return e;
    std::string dir = p_->Path();
    if (!to_.starts_with('/')) dir += '/';
    dir += to_;
    const std::string pattern = dir.ends_with('/') ? dir : dir + "/";
    // Every other request names a folder without its trailing "/", and so do the caches'
    // keys; a directory kept with one would miss the listing they hold.
    auto cut = p_->FolderDir(to_);
    if (!cut) return cut.error();
    dir = std::move(*cut);

    // A record reaches a trigger as the document it encodes to; once a trigger replaces
    // it, the replacement is what gets written.
    Doc asDoc;
    for (const auto& [pat, trigger] : p_->Options().TriggerInsert) {
        if (!trigger || !Fires(pat, pattern)) continue;
        if (!doc) {
            for (const auto& f : *rec) asDoc.insert_or_assign(f.Name, f.Val);
        }
        auto r = trigger->F(*p_, to_, doc ? *doc : asDoc, opt);
        if (r.Cancel) return {};
        if (r.Err) return r.Err;
        if (r.Replacement) {
            if (!doc) doc = &asDoc;
            *doc = std::move(*r.Replacement);
            rec = nullptr;
        }
    }

    if (auto e = MakeDirs(dir)) return e;
    auto exists = util::IsExistsFile(dir + "/" + key);
    if (!exists) return exists.error();
    Error err;
    if (!*exists) err = doc ? p_->PutNewDocument(key, dir, *doc, opt) : p_->PutNewDocument(key, dir, *rec, opt);
    // The test above and the placement that does not replace: a concurrent insert of the
    // same key that passed the test too loses at the placement.
    if (*exists || err.Is(DocumentExists())) return Error::Wrap("document key:" + key + " exist", KeyExists());
    return err;
}

}  // namespace velmora::pdb
