#pragma once
// The document store: one JSON document per file, files grouped in folders below a root,
// each folder with the options its path resolves to.
//
// Documents handed out are copies that belong to the caller. A document file is replaced
// whole or not at all: the new bytes go to a temporary in the same folder, which is made
// durable and then renamed over the document, so a crash or a failed write leaves the
// previous version readable. A temporary's name holds a backslash, which no document name
// may, so listings leave it out and no request can ever take it for a document.
//
// A sealed document is bound to its place: the folder, relative to the root, and its name
// are the associated data of its seal, so its file copied under another name or into
// another folder does not open. Files sealed without it (before the binding) still open.
#include <pthread.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "store/pdb/cache.h"
#include "store/pdb/encoders/encoder.h"
#include "store/pdb/options.h"
#include "store/pdb/value.h"

namespace velmora::pdb {

// One entry of a folder listing.
struct DbEntryT {
    std::string Name;
    bool IsDir = false;
    Value Entry;  // left empty
};

class SelectT;
class InsertT;
class UpdateT;
class RemoveT;

// What PutNewDocument and PutRenamed fail with when the target name already has a file.
const Error& DocumentExists();

// The error of a document file of zero bytes: "empty document".
const Error& EmptyDocument();

// Refuses a document name that is not a plain file name: empty, "." or "..", or holding
// "/", "\" or a NUL byte. Every name that reaches the file system passes this first.
Error CheckName(std::string_view name);
// Refuses a folder path with a ".." element (by "/" or "\" between elements), taken as
// given, before any cleaning, or holding a NUL byte.
Error CheckFolderPath(std::string_view folder);
// Whether a file name is one of the store's write temporaries.
bool IsTemporaryName(std::string_view name);

// Opens a sealed document's bytes under `key`: sealed for `place` (ProjectDbT::Place), or
// sealed before documents were bound to their place.
std::expected<std::string, Error> OpenSealed(std::string_view key, std::string_view sealed, std::string_view place);

// Why a document could not be read, for the words that name it to a user.
enum class ReadFault {
    None,
    Missing,  // no file of that name
    File,     // the file cannot be opened or read
    Content,  // its bytes are no document: empty, cut short, or no JSON object
    Seal,     // it does not open under the folder's key: a wrong key, or changed bytes
    Key,      // the folder's key cannot be used (its length)
};

// A reader-writer lock that lets no new reader in while a writer waits: a select holds it
// shared for a whole folder, and the selects of several clients one after another must not
// keep a write out. Not recursive: a holder never takes it again.
class FilesLock {
public:
    FilesLock();
    ~FilesLock();
    FilesLock(const FilesLock&) = delete;
    FilesLock& operator=(const FilesLock&) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t rw_;
};

// The cached documents are shared, read-only values: a hit copies only the document that
// goes to the caller, not the stored bytes.
using SharedDocumentCache = CacheT<std::shared_ptr<const CacheDocItemT>>;

class ProjectDbT {
public:
    ProjectDbT(std::string root, std::string name, OptionsT options);
    ProjectDbT(const ProjectDbT&) = delete;
    ProjectDbT& operator=(const ProjectDbT&) = delete;

    const std::string& Path() const { return path_; }  // the root folder
    const std::string& Name() const { return name_; }
    const OptionsT& Options() const { return options_; }
    std::string CdPath() const;

    // The options of `folder` from the store's options.
    OptionsInstT CalcOption(std::string_view folder) const { return options_.CalcOption(folder); }

    // The folder directory of a select, update or remove: the root joined directly to a
    // folder that begins with "/", else with "/" between, every trailing "/" cut. Refuses
    // a folder path that CheckFolderPath refuses.
    std::expected<std::string, Error> FolderDir(std::string_view folder) const;

    // The entries of root/path sorted by name in byte order; the current folder does not
    // apply.
    std::expected<std::vector<DbEntryT>, Error> LS(std::string_view path) const;
    // Makes `path` (absolute, or relative to the current folder) the current folder, when
    // it exists; a missing path gives FolderNotFound and keeps the current folder.
    Error CD(std::string_view path);
    // Drops every cache entry under root+path (by plain text prefix, so a neighbour whose
    // name begins with the same text loses its entries too), then removes the file or the
    // folder with everything below it. A missing path is success. Runs under the files'
    // lock held exclusively and counts as a write, so that no read that began before it
    // caches what it removed.
    Error RM(std::string_view path);

    // The document `id` of the folder directory `dir`, decoded under `opt`, as the caller's
    // own copy. A missing file fails with the system's error (Is(util::ErrNotExist())).
    std::expected<Doc, Error> GetDocument(std::string_view id, std::string_view dir, const OptionsInstT& opt);
    // Writes the document `id` into the folder directory `dir`, which must exist, encoded and
    // sealed under `opt`. On success the file holds the new bytes; on failure it holds the
    // previous version (or stays missing), and the caches are left as they were.
    Error PutDocument(std::string_view id, std::string_view dir, const Doc& doc, const OptionsInstT& opt);
    Error PutDocument(std::string_view id, std::string_view dir, const encoders::Record& doc, const OptionsInstT& opt);

    // Writes a new document `id`: as PutDocument, but the file is put in place only when no
    // file of that name exists, tested and placed in one step; else DocumentExists().
    Error PutNewDocument(std::string_view id, std::string_view dir, const Doc& doc, const OptionsInstT& opt);
    Error PutNewDocument(std::string_view id, std::string_view dir, const encoders::Record& doc,
                         const OptionsInstT& opt);
    // Gives the document `from` of `dir` the name `to` and the content `doc`, in one step
    // for every reader of the store: the new file is written and made durable under `to`
    // first (never replacing a file of that name: DocumentExists()), then `from` is
    // removed, and both caches change together. On failure `from` is as it was and `to`
    // does not exist. A crash at any point leaves one of the two, which the next Open
    // settles: the new document when it was complete under its name, else the old.
    Error PutRenamed(std::string_view dir, std::string_view from, std::string_view to, const Doc& doc,
                     const OptionsInstT& opt);
    // Removes the document file `id` of `dir`, dropping its cache entry and the first
    // occurrence of its name from a held listing.
    Error RemoveDocument(std::string_view dir, std::string_view id);
    // The folder's names from CacheFileList, or listed afresh and then cached. The
    // caller's copy.
    std::expected<std::vector<std::string>, Error> FileNames(std::string_view dir);

    // The files' lock held shared: a request that lists a folder and reads its documents
    // under it sees the folder at one moment, no write, rename or removal between. Under it
    // only the Held functions below may be called.
    std::shared_lock<FilesLock> Snapshot() const { return std::shared_lock(files_); }
    // FileNames and GetDocument for a holder of Snapshot. A failed read says why in `fault`.
    std::expected<std::vector<std::string>, Error> FileNamesHeld(std::string_view dir);
    std::expected<Doc, Error> GetDocumentHeld(std::string_view id, std::string_view dir, const OptionsInstT& opt,
                                              ReadFault* fault = nullptr);

    // The associated data of the seal of document `id` in folder directory `dir`: the
    // document's path below the root, cleaned ("/.dir_opc/srv1").
    std::string Place(std::string_view dir, std::string_view id) const;

    SelectT NewSelect();
    InsertT NewInsert();
    UpdateT NewUpdate();
    RemoveT NewRemove();

    // The names of the documents of folder directory `dir` (not its subfolders), in byte
    // order. A missing folder fails with FolderNotFound joined with the system's error.
    std::expected<std::vector<std::string>, Error> getFileList(std::string_view dir) const;

    // Folder directory text to its listing of document names.
    FileListCache CacheFileList;
    // File path text to the document's stored bytes and, once read, its decoded form.
    SharedDocumentCache CacheDocument;

private:
    template <class D>
    Error put(std::string_view id, std::string_view dir, const D& doc, const OptionsInstT& opt, bool noReplace);
    // The document of the stored bytes of `id` in `dir`, or why they are none.
    std::expected<Doc, Error> decode(std::string_view stored, std::string_view dir, std::string_view id,
                                     const OptionsInstT& opt, ReadFault* fault) const;
    // The bytes of document `id` of `dir` as stored: encoded, and sealed for its place when
    // the folder is sealed.
    template <class D>
    std::expected<std::string, Error> encode(std::string_view id, std::string_view dir, const D& doc,
                                             const OptionsInstT& opt) const;
    // Takes the name out of a held listing of `dir`; under `files_` held exclusively.
    void dropListed(std::string_view dir, std::string_view id);
    // The absolute form of a path given to CD or RM: as given when it begins with "/", else
    // the current folder, "/" and the path.
    std::string absolute(std::string_view path) const;

    std::string path_;
    std::string name_;
    OptionsT options_;

    // Over the document files: shared around a file's open, read and close (and around a
    // whole select), exclusive for a whole write, rename or removal including its cache
    // updates. Taken before a cache's lock, never after.
    mutable FilesLock files_;
    // Counts the writes, changed only under `files_` held exclusively. A read that decoded
    // bytes outside the lock caches them only when no write came between its read and its
    // put, so a slow reader never puts back an older version over a newer write.
    uint64_t writes_ = 0;

    // Over cdPath_ alone; no other lock is taken while it is held.
    mutable std::mutex cdMu_;
    std::string cdPath_;
};

// Opens the store on root "/" name: the root is every element of `path` but the last.
// Neither the root nor any folder is created. A root that exists loses the write
// temporaries that a crash left in any of its folders, and a rename that a crash cut off
// is settled (PutRenamed). An empty path or an empty name gives IncorrectBaseName.
std::expected<std::shared_ptr<ProjectDbT>, Error> Open(std::string_view path, OptionsT options);
// Removes every write temporary below `root` (none for an empty root), settling the
// renames they record; how many went.
size_t DropTemporaries(const std::string& root);

}  // namespace velmora::pdb
