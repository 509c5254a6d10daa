#pragma once
// The options of the store's folders: a default, and entries for listed folders that the
// folders below them inherit.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "store/pdb/encoders/encoder.h"

namespace velmora::pdb {

class TriggerT;  // a hook of inserts, updates and removals

// The options of one folder.
struct OptionsInstT {
    bool Encryption = false;  // the documents are sealed
    std::string SecureKey;    // the sealing key's bytes
    std::string PK;           // the primary-key field of the documents
    std::string Tag;          // the kind of folder, read by callers only
    // The documents' encoder; not owned, and it outlives the store (the program gives the
    // process-wide encoders::Json). None in an entry means "keep the inherited one".
    const encoders::EncoderT* Encoder = nullptr;
    bool Ident = false;       // documents are written indented
};

// The store's options, given when it is opened and never changed afterwards.
struct OptionsT {
    OptionsInstT Opt;
    // Folder path text (such as "/.dir_opc") to the options of that folder and those below.
    std::map<std::string, OptionsInstT, std::less<>> Direct;
    // Folder pattern text to a trigger.
    std::map<std::string, std::shared_ptr<TriggerT>, std::less<>> TriggerInsert;
    std::map<std::string, std::shared_ptr<TriggerT>, std::less<>> TriggerUpdate;
    std::map<std::string, std::shared_ptr<TriggerT>, std::less<>> TriggerRemove;

    // The options of `folder`: the default, merged with the Direct entry of every prefix of
    // the path from the shallowest to the deepest. For "/a/b" the prefixes are "", "/a" and
    // "/a/b"; a trailing "/" adds one more prefix that ends in "/". A non-empty PK, Tag or
    // SecureKey, a present Encoder and always Encryption come from an entry; Ident only
    // ever comes from the default.
    OptionsInstT CalcOption(std::string_view folder) const;
};

}  // namespace velmora::pdb
