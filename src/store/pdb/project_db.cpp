#include "store/pdb/project_db.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "store/pdb/crypt/crypt.h"
#include "store/pdb/cust_error/cust_error.h"
#include "store/pdb/encoders/json.h"
#include "store/pdb/util/util.h"

namespace velmora::pdb {
namespace {

// What a write's temporary is called beside its document: the backslash keeps the name
// out of every document name, and one name per document lets the next write of that
// document replace a temporary left by a crash.
std::string TemporaryPath(const std::string& path) { return path + "\\new"; }

// The temporary of a rename records both names, "<new>\from\<old>": it is linked under the
// new name, so after a crash the new name that is the same file as the temporary was
// written whole, and the old name is the one to go.
constexpr std::string_view RenameMark = "\\from\\";
std::string RenameTemporaryPath(const std::string& dir, std::string_view to, std::string_view from) {
    return dir + "/" + std::string(to) + std::string(RenameMark) + std::string(from);
}

struct DirEntry {
    std::string Name;
    bool IsDir = false;
};

// The entries of a directory in ascending byte order of their names, without "." and "..".
std::expected<std::vector<DirEntry>, Error> ReadDirSorted(std::string_view dirText) {
    auto dir = util::SysPath(dirText);
    if (!dir) return std::unexpected(dir.error());
    DIR* d = ::opendir(dir->c_str());
    if (!d) return std::unexpected(util::SysError("open", *dir, errno));
    std::vector<DirEntry> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            int err = errno;
            ::closedir(d);
            if (err != 0) return std::unexpected(util::SysError("readdirent", *dir, err));
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            // Some file systems do not fill in the type; ask for it, without following a
            // link, as the type in the entry would not.
            struct stat st {};
            isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(DirEntry{std::string(name), isDir});
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    return out;
}

std::expected<std::string, Error> ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(util::SysError("open", path, errno));
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(util::SysError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);  // read-only: a failing close loses nothing
    return out;
}

struct Replaced {
    Error Err;
    bool Done = false;  // the document file now holds the new bytes
};

// Replaces the file `path` in directory `dir` with `bytes`, never leaving it empty or
// partly written: the bytes go to the temporary first, which is synced and renamed over
// the document, and then the directory is synced so that the rename survives a crash.
// Moves `from` to `to` unless `to` exists, in one step; EEXIST when it does. File systems
// without the no-replace rename get a hard link and the removal of the old name instead.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

Error SyncDir(const std::string& dir) {
    const std::string dirPath = dir.empty() ? "/" : dir;
    int dfd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return util::SysError("open", dirPath, errno);
    Error err;
    if (::fsync(dfd) != 0) err = util::SysError("sync", dirPath, errno);
    ::close(dfd);
    return err;
}

// Writes `bytes` to the new file `tmp` with the document's mode and makes them durable; on
// failure no file `tmp` is left.
Error WriteDurable(const std::string& tmp, std::string_view bytes, int flags) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, static_cast<mode_t>(util::FileMode));
    if (fd < 0) return util::SysError("open", tmp, errno);
    auto fail = [&](const char* op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return util::SysError(op, tmp, err);
    };
    // The umask only takes bits away; the document's mode is set whatever it is, before a
    // byte is written.
    if (::fchmod(fd, static_cast<mode_t>(util::FileMode)) != 0) return fail("chmod", errno);
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        at += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return util::SysError("close", tmp, err);
    }
    return {};
}

Replaced ReplaceFile(const std::string& dir, const std::string& path, std::string_view bytes, bool noReplace) {
    const std::string tmp = TemporaryPath(path);
    if (Error e = WriteDurable(tmp, bytes, O_TRUNC)) return {e};
    if (noReplace) {
        if (int err = RenameNoReplace(tmp, path)) {
            ::unlink(tmp.c_str());
            if (err == EEXIST) return {DocumentExists()};
            return {util::SysError("rename", tmp, err)};
        }
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return {util::SysError("rename", tmp, err)};
    }
    return {SyncDir(dir), true};
}

}  // namespace

const Error& DocumentExists() {
    static const Error e = Error::Text("document exists");
    return e;
}

const Error& EmptyDocument() {
    static const Error e = Error::Text("empty document");
    return e;
}

Error CheckName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return Error::Text("invalid document name " + encoders::QuoteText(name));
    return {};
}

Error CheckFolderPath(std::string_view folder) {
    auto bad = [&] { return Error::Text("invalid folder path " + encoders::QuoteText(folder)); };
    if (folder.find('\0') != std::string_view::npos) return bad();
    size_t at = 0;
    for (;;) {
        size_t end = folder.find_first_of("/\\", at);
        std::string_view elem = folder.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (elem == "..") return bad();
        if (end == std::string_view::npos) return {};
        at = end + 1;
    }
}

bool IsTemporaryName(std::string_view name) { return name.find('\\') != std::string_view::npos; }

std::expected<std::string, Error> OpenSealed(std::string_view key, std::string_view sealed, std::string_view place) {
    auto opened = crypt::DecryptAES(key, sealed, place);
    if (opened || !opened.error().Is(crypt::AuthenticationFailed())) return opened;
    // Sealed before documents were bound to their place; rewritten bound at its next write.
    auto before = crypt::DecryptAES(key, sealed);
    if (before) return before;
    return opened;
}

FilesLock::FilesLock() {
    pthread_rwlockattr_t attr;
    ::pthread_rwlockattr_init(&attr);
    ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    ::pthread_rwlock_init(&rw_, &attr);
    ::pthread_rwlockattr_destroy(&attr);
}
FilesLock::~FilesLock() { ::pthread_rwlock_destroy(&rw_); }
void FilesLock::lock() { ::pthread_rwlock_wrlock(&rw_); }
void FilesLock::unlock() { ::pthread_rwlock_unlock(&rw_); }
void FilesLock::lock_shared() { ::pthread_rwlock_rdlock(&rw_); }
void FilesLock::unlock_shared() { ::pthread_rwlock_unlock(&rw_); }

ProjectDbT::ProjectDbT(std::string root, std::string name, OptionsT options)
    : path_(std::move(root)), name_(std::move(name)), options_(std::move(options)) {}

std::string ProjectDbT::CdPath() const {
    std::lock_guard lock(cdMu_);
    return cdPath_;
}

std::expected<std::string, Error> ProjectDbT::FolderDir(std::string_view folder) const {
    if (auto e = CheckFolderPath(folder)) return std::unexpected(e);
    std::string dir = path_;
    if (!folder.starts_with('/')) dir += '/';
    dir += folder;
    while (dir.ends_with('/')) dir.pop_back();
    return dir;
}

std::expected<std::vector<DbEntryT>, Error> ProjectDbT::LS(std::string_view path) const {
    if (auto e = CheckFolderPath(path)) return std::unexpected(e);
    auto entries = ReadDirSorted(path_ + "/" + std::string(path));
    if (!entries) return std::unexpected(entries.error());
    std::vector<DbEntryT> out;
    for (auto& e : *entries) {
        if (IsTemporaryName(e.Name)) continue;
        out.push_back(DbEntryT{std::move(e.Name), e.IsDir, {}});
    }
    return out;
}

std::string ProjectDbT::absolute(std::string_view path) const {
    if (path.starts_with('/')) return std::string(path);
    return cdPath_ + "/" + std::string(path);
}

Error ProjectDbT::CD(std::string_view path) {
    if (auto e = CheckFolderPath(path)) return e;
    // Held across the test, so that relative changes of the current folder by several
    // callers apply one after another.
    std::lock_guard lock(cdMu_);
    std::string p = absolute(path);
    auto exists = util::IsExistsFile(util::CleanPath(path_ + "/" + p));
    if (!exists) return exists.error();
    if (!*exists) return cust_error::FolderNotFound();
    cdPath_ = util::CleanPath(p);
    return {};
}

Error ProjectDbT::RM(std::string_view path) {
    if (auto e = CheckFolderPath(path)) return e;
    std::string prefix;
    {
        std::lock_guard lock(cdMu_);
        prefix = path_ + absolute(path);
    }
    std::string target = util::CleanPath(prefix);
    // Exclusive and counted as a write, with the caches dropped inside: a select that read a
    // listing or a document before the removal must not cache it again afterwards, or the
    // removed documents would be served, and a later insert into a re-created folder would
    // extend the stale listing.
    std::unique_lock lock(files_);
    ++writes_;
    CacheFileList.RemoveAllIn(prefix);
    CacheDocument.RemoveAllIn(prefix);
    auto exists = util::IsExistsFile(target);
    if (!exists) return exists.error();
    if (!*exists) return {};
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    if (ec) return util::SysError("remove", target, ec.value());
    return {};
}

std::expected<std::vector<std::string>, Error> ProjectDbT::getFileList(std::string_view dir) const {
    auto entries = ReadDirSorted(dir);
    if (!entries) {
        if (entries.error().Is(util::ErrNotExist()))
            return std::unexpected(Error::Join({cust_error::FolderNotFound(), entries.error()}));
        return std::unexpected(entries.error());
    }
    std::vector<std::string> names;
    for (auto& e : *entries)
        if (!e.IsDir && !IsTemporaryName(e.Name)) names.push_back(std::move(e.Name));
    return names;
}

std::string ProjectDbT::Place(std::string_view dir, std::string_view id) const {
    std::string_view rel = dir;
    if (rel.starts_with(path_)) rel.remove_prefix(path_.size());
    return util::CleanPath("/" + std::string(rel) + "/" + std::string(id));
}

std::expected<Doc, Error> ProjectDbT::decode(std::string_view stored, std::string_view dir, std::string_view id,
                                             const OptionsInstT& opt, ReadFault* fault) const {
    auto failed = [fault](ReadFault f, Error e) {
        if (fault) *fault = f;
        return std::unexpected(std::move(e));
    };
    if (stored.empty()) return failed(ReadFault::Content, EmptyDocument());
    std::string opened;
    std::string_view plain = stored;
    if (opt.Encryption) {
        // Too short for a nonce and a tag: cut off, whatever the key.
        if (stored.size() < crypt::Overhead) return failed(ReadFault::Content, crypt::AuthenticationFailed());
        auto o = OpenSealed(opt.SecureKey, stored, Place(dir, id));
        if (!o) return failed(o.error().Is(crypt::AuthenticationFailed()) ? ReadFault::Seal : ReadFault::Key, o.error());
        opened = std::move(*o);
        plain = opened;
    }
    if (!opt.Encoder) return failed(ReadFault::Key, Error::Text("no encoder for the folder"));
    Doc doc;
    if (auto e = opt.Encoder->Unmarshal(plain, doc)) return failed(ReadFault::Content, e);
    return doc;
}

std::expected<Doc, Error> ProjectDbT::GetDocument(std::string_view id, std::string_view dir, const OptionsInstT& opt) {
    if (auto e = CheckName(id)) return std::unexpected(e);
    auto key = util::SysPath(std::string(dir) + "/" + std::string(id));
    if (!key) return std::unexpected(key.error());

    if (auto hit = CacheDocument.Get(*key); hit && *hit && (*hit)->Doc) return *(*hit)->Doc;

    std::shared_ptr<const CacheDocItemT> held;
    std::string raw;
    uint64_t seen = 0;
    {
        std::shared_lock lock(files_);
        seen = writes_;
        // Looked up again under the lock: a write may have put new bytes since.
        if (auto hit = CacheDocument.Get(*key); hit && *hit) held = std::move(*hit);
        if (held && held->Doc) return *held->Doc;
        if (!held) {
            auto read = ReadWholeFile(*key);
            if (!read) return std::unexpected(read.error());
            raw = std::move(*read);
        }
    }
    // Decoded outside the lock, so that a write need not wait for it.
    auto doc = decode(held ? held->Raw : raw, dir, id, opt, nullptr);
    if (!doc) return doc;

    auto item = std::make_shared<CacheDocItemT>();
    item->Raw = held ? held->Raw : std::move(raw);
    item->Doc = *doc;
    {
        std::shared_lock lock(files_);
        if (writes_ == seen) CacheDocument.Put(std::move(*key), std::move(item));
    }
    return doc;
}

std::expected<Doc, Error> ProjectDbT::GetDocumentHeld(std::string_view id, std::string_view dir,
                                                      const OptionsInstT& opt, ReadFault* fault) {
    auto failed = [fault](ReadFault f, Error e) {
        if (fault) *fault = f;
        return std::unexpected(std::move(e));
    };
    if (auto e = CheckName(id)) return failed(ReadFault::File, e);
    auto key = util::SysPath(std::string(dir) + "/" + std::string(id));
    if (!key) return failed(ReadFault::File, key.error());

    // Under the files' lock no write can come between the read and the caching below.
    std::shared_ptr<const CacheDocItemT> held;
    if (auto hit = CacheDocument.Get(*key); hit && *hit) held = std::move(*hit);
    if (held && held->Doc) return *held->Doc;
    std::string raw;
    if (!held) {
        auto read = ReadWholeFile(*key);
        if (!read) return failed(read.error().Is(util::ErrNotExist()) ? ReadFault::Missing : ReadFault::File, read.error());
        raw = std::move(*read);
    }
    auto doc = decode(held ? held->Raw : raw, dir, id, opt, fault);
    if (!doc) return doc;
    auto item = std::make_shared<CacheDocItemT>();
    item->Raw = held ? held->Raw : std::move(raw);
    item->Doc = *doc;
    CacheDocument.Put(std::move(*key), std::move(item));
    return doc;
}

template <class D>
Error ProjectDbT::put(std::string_view id, std::string_view dir, const D& doc, const OptionsInstT& opt,
                      bool noReplace) {
    if (auto e = CheckName(id)) return e;
    auto path = util::SysPath(std::string(dir) + "/" + std::string(id));
    if (!path) return path.error();
    if (!opt.Encoder) return Error::Text("no encoder for the folder");

    std::unique_lock lock(files_);
    auto bytes = encode(id, dir, doc, opt);
    if (!bytes) return bytes.error();
    auto replaced = ReplaceFile(std::string(dir), *path, *bytes, noReplace);
    // Once the rename is done the file holds the new bytes, and the caches must say so even
    // when making it durable then failed.
    if (!replaced.Done) return replaced.Err;
    ++writes_;
    if (auto names = CacheFileList.Get(dir)) {
        if (std::find(names->begin(), names->end(), id) == names->end()) names->emplace_back(id);
        CacheFileList.Put(std::string(dir), std::move(*names));
    }
    auto item = std::make_shared<CacheDocItemT>();
    item->Raw = std::move(*bytes);
    CacheDocument.Put(std::move(*path), std::move(item));
    return replaced.Err;
}

template <class D>
std::expected<std::string, Error> ProjectDbT::encode(std::string_view id, std::string_view dir, const D& doc,
                                                     const OptionsInstT& opt) const {
    auto encoded = opt.Ident ? opt.Encoder->MarshalIndent(doc, "", "  ") : opt.Encoder->Marshal(doc);
    if (!encoded) return std::unexpected(encoded.error());
    if (!opt.Encryption) return encoded;
    return crypt::EncryptAES(opt.SecureKey, *encoded, Place(dir, id));
}

Error ProjectDbT::PutDocument(std::string_view id, std::string_view dir, const Doc& doc, const OptionsInstT& opt) {
    return put(id, dir, doc, opt, false);
}

Error ProjectDbT::PutDocument(std::string_view id, std::string_view dir, const encoders::Record& doc,
                              const OptionsInstT& opt) {
    return put(id, dir, doc, opt, false);
}

Error ProjectDbT::PutNewDocument(std::string_view id, std::string_view dir, const Doc& doc, const OptionsInstT& opt) {
    return put(id, dir, doc, opt, true);
}

Error ProjectDbT::PutNewDocument(std::string_view id, std::string_view dir, const encoders::Record& doc,
                                 const OptionsInstT& opt) {
    return put(id, dir, doc, opt, true);
}

void ProjectDbT::dropListed(std::string_view dir, std::string_view id) {
    if (auto names = CacheFileList.Get(dir)) {
        auto it = std::find(names->begin(), names->end(), id);
        if (it != names->end()) {
            names->erase(it);
            CacheFileList.Put(std::string(dir), std::move(*names));
        }
    }
}

Error ProjectDbT::PutRenamed(std::string_view dir, std::string_view from, std::string_view to, const Doc& doc,
                             const OptionsInstT& opt) {
    if (auto e = CheckName(from)) return e;
    if (auto e = CheckName(to)) return e;
    const std::string dirText(dir);
    auto oldPath = util::SysPath(dirText + "/" + std::string(from));
    if (!oldPath) return oldPath.error();
    auto newPath = util::SysPath(dirText + "/" + std::string(to));
    if (!newPath) return newPath.error();
    auto tmp = util::SysPath(RenameTemporaryPath(dirText, to, from));
    if (!tmp) return tmp.error();
    if (!opt.Encoder) return Error::Text("no encoder for the folder");

    // Exclusive for the whole change: a reader sees the old name with the old content or the
    // new name with the new content, never both, never neither.
    std::unique_lock lock(files_);
    auto bytes = encode(to, dir, doc, opt);
    if (!bytes) return bytes.error();
    // A temporary of that name is left only by a crash that the opening settled; it is
    // never the new name's file, which O_EXCL below would otherwise write through.
    ::unlink(tmp->c_str());
    if (Error e = WriteDurable(*tmp, *bytes, O_EXCL)) return e;
    // The link places the new name without replacing a file of that name; from here on a
    // crash ends with the new document (the opening finishes the rename).
    if (::link(tmp->c_str(), newPath->c_str()) != 0) {
        int err = errno;
        ::unlink(tmp->c_str());
        if (err == EEXIST) return DocumentExists();
        return util::SysError("link", *newPath, err);
    }
    auto undo = [&](Error e) {
        // The new name goes before its temporary, so that a crash in between still leaves
        // the old document alone.
        if (::unlink(newPath->c_str()) == 0) ::unlink(tmp->c_str());
        return e;
    };
    if (Error e = SyncDir(dirText)) return undo(e);
    if (::unlink(oldPath->c_str()) != 0) return undo(util::SysError("remove", *oldPath, errno));
    Error synced = SyncDir(dirText);
    // Left behind, the temporary is removed by the next opening, which finds the rename done.
    ::unlink(tmp->c_str());

    ++writes_;
    CacheDocument.Remove(*oldPath);
    auto item = std::make_shared<CacheDocItemT>();
    item->Raw = std::move(*bytes);
    CacheDocument.Put(*newPath, std::move(item));
    if (auto names = CacheFileList.Get(dir)) {
        if (auto it = std::find(names->begin(), names->end(), from); it != names->end()) names->erase(it);
        if (std::find(names->begin(), names->end(), to) == names->end()) names->emplace_back(to);
        CacheFileList.Put(dirText, std::move(*names));
    }
    return synced;
}

Error ProjectDbT::RemoveDocument(std::string_view dir, std::string_view id) {
    if (auto e = CheckName(id)) return e;
    auto path = util::SysPath(std::string(dir) + "/" + std::string(id));
    if (!path) return path.error();
    std::unique_lock lock(files_);
    if (::unlink(path->c_str()) != 0) return util::SysError("remove", *path, errno);
    ++writes_;
    CacheDocument.Remove(*path);
    dropListed(dir, id);
    return {};
}

std::expected<std::vector<std::string>, Error> ProjectDbT::FileNames(std::string_view dir) {
    if (auto names = CacheFileList.Get(dir)) return std::move(*names);
    std::shared_lock lock(files_);
    return FileNamesHeld(dir);
}

std::expected<std::vector<std::string>, Error> ProjectDbT::FileNamesHeld(std::string_view dir) {
    if (auto names = CacheFileList.Get(dir)) return std::move(*names);
    // No write comes between the listing and its caching while the lock is held.
    auto names = getFileList(dir);
    if (!names) return names;
    CacheFileList.Put(std::string(dir), *names);
    return names;
}

size_t DropTemporaries(const std::string& root) {
    if (root.empty()) return 0;  // the root of a bare name is no folder to walk
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return 0;
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (IsTemporaryName(it->path().filename().string()) && !it->is_directory(ec)) found.push_back(it->path());
    }
    size_t dropped = 0;
    for (const auto& p : found) {
        const std::string name = p.filename().string();
        if (size_t at = name.find(RenameMark); at != std::string::npos) {
            // A rename cut off: when the new name is the temporary's own file, the new
            // document was placed whole and the old name goes; else the old one stays.
            const fs::path dir = p.parent_path();
            const std::string to = name.substr(0, at), from = name.substr(at + RenameMark.size());
            struct stat tmpSt {}, newSt {};
            if (!to.empty() && !from.empty() && !IsTemporaryName(from) && ::stat(p.c_str(), &tmpSt) == 0 &&
                ::stat((dir / to).c_str(), &newSt) == 0 && tmpSt.st_dev == newSt.st_dev && tmpSt.st_ino == newSt.st_ino)
                ::unlink((dir / from).c_str());
            if (::unlink(p.c_str()) == 0) ++dropped;
            (void)SyncDir(dir.string());
            continue;
        }
        if (::unlink(p.c_str()) == 0) ++dropped;
    }
    return dropped;
}

std::expected<std::shared_ptr<ProjectDbT>, Error> Open(std::string_view path, OptionsT options) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view root = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (path.empty() || name.empty()) return std::unexpected(cust_error::IncorrectBaseName());
    // A write that a crash cut off left at most its temporary: the document beside it still
    // holds its last acknowledged version (or never existed), so the temporary goes.
    (void)DropTemporaries(std::string(root));
    return std::make_shared<ProjectDbT>(std::string(root), std::string(name), std::move(options));
}

}  // namespace velmora::pdb
