#pragma once
// The document store: one JSON document per file, files grouped in folders below a root,
// each folder with the options its path resolves to.
//
// Documents handed out are copies that belong to the caller. A document file is replaced
// whole or not at all: the new bytes go to a temporary in the same folder, which is made
// durable and then renamed over the document, so a crash or a failed write leaves the
// previous version readable. A temporary's name holds a backslash, which no document name
// may, so listings leave it out and no request can ever take it for a document.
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

// What PutNewDocument and RenameDocument fail with when the target name already has a file.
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
    // Renames the document `from` of `dir` to `to` without replacing a file of that name
    // (DocumentExists()), dropping the old name from both caches.
    Error RenameDocument(std::string_view dir, std::string_view from, std::string_view to);
    // Removes the document file `id` of `dir`, dropping its cache entry and the first
    // occurrence of its name from a held listing.
    Error RemoveDocument(std::string_view dir, std::string_view id);
    // The folder's names from CacheFileList, or listed afresh and then cached, unless a
    // write, rename or removal came between the listing and its caching. The caller's copy.
    std::expected<std::vector<std::string>, Error> FileNames(std::string_view dir);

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
    // Takes the name out of a held listing of `dir`; under `files_` held exclusively.
    void dropListed(std::string_view dir, std::string_view id);
    // The absolute form of a path given to CD or RM: as given when it begins with "/", else
    // the current folder, "/" and the path.
    std::string absolute(std::string_view path) const;

    std::string path_;
    std::string name_;
    OptionsT options_;

    // Over the document files: shared around a file's open, read and close, exclusive for a
    // whole write including its cache updates. Taken before a cache's lock, never after.
    mutable std::shared_mutex files_;
    // Counts the writes, changed only under `files_` held exclusively. A read that decoded
    // bytes caches them only when no write came between its read and its put, so a slow
    // reader never puts back an older version over a newer write.
    uint64_t writes_ = 0;

    // Over cdPath_ alone; no other lock is taken while it is held.
    mutable std::mutex cdMu_;
    std::string cdPath_;
};

// Opens the store on root "/" name: the root is every element of `path` but the last.
// Neither the root nor any folder is created. A root that exists loses the write
// temporaries that a crash left in any of its folders. An empty path or an empty name
// gives IncorrectBaseName.
std::expected<std::shared_ptr<ProjectDbT>, Error> Open(std::string_view path, OptionsT options);
// Removes every write temporary below `root` (none for an empty root); how many went.
size_t DropTemporaries(const std::string& root);

}  // namespace velmora::pdb
