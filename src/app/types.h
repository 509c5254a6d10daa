#pragma once
// The project's document record and the library keys.
//
// A document is read from the store, decoded from a packet and sent as JSON by the same
// member names. Where a member is left out:
//   "path"        never in the store; in JSON left out when empty
//   "childs"      never in the store; read from packets, never written
//   "interface", "hidden", "icon", "system", "props"
//                 left out when empty or false (in the store and in JSON)
//   the others    always written; a null "contentTypes" stays null, apart from []
// Members of other names are ignored; a member of the wrong kind is a decoding error; a
// null member leaves the field as it was.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "store/pdb/encoders/encoder.h"
#include "store/pdb/structs/structs.h"
#include "store/pdb/value.h"

namespace velmora::types {

struct DocT {
    std::string FullPath;     // "path": the client path, when sent to the browser client
    std::string DisplayName;  // "displayName"
    std::string RefName;      // "refName": the document's name in its folder
    std::string Type;         // "type": its library type
    std::string ParentType;   // "parentType"
    bool HasChilds = false;   // "hasChilds": documents live below it
    pdb::Map Childs;          // "childs": sub-documents inside an insert packet
    std::optional<std::vector<std::string>> ContentTypes;  // "contentTypes"
    std::optional<std::vector<std::string>> Interface;     // "interface"
    bool Hidden = false;      // "hidden"
    std::string Icon;         // "icon"
    bool System = false;      // "system"
    pdb::Map Props;           // "props": the type-specific properties

    // From a stored document: "path" and "childs" are not read.
    [[nodiscard]] static std::expected<DocT, Error> FromStore(const pdb::Doc& doc);
    // From a packet member: every member of the table is read.
    [[nodiscard]] static std::expected<DocT, Error> FromPacket(const pdb::Doc& doc);

    // The members written to the store.
    pdb::Doc StoreDoc() const;
    // The members sent as JSON, in field order.
    pdb::encoders::Record JsonRecord() const;
    // JsonRecord as compact JSON text.
    [[nodiscard]] std::expected<std::string, Error> Json() const;

    friend bool operator==(const DocT&, const DocT&) = default;
};

// One library key: a document of "/.dir_lib/.keys", named by its type name (the field
// `Key`, which the document holds as "type"; the folder's primary key "Key" names it).
struct LibKeyT {
    std::string FullPath;            // "path": the folder of the type's document, "/..." or "root/..."
    std::string RefName;             // "refName": the type document's refName
    std::string Key;                 // "type": the type's name, the library table's key
    std::vector<std::string> Entry;  // "entry": kept for the browser client
    DocT Item;                       // the type's document, filled by GetType; never stored or sent

    static std::span<const pdb::structs::FieldT<LibKeyT>> StructFields();
};

}  // namespace velmora::types
