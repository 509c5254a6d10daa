#pragma once
// A project store that the program can start on: a store without library keys never opens,
// so a fresh installation needs one written before its first start.
//
// The store gets the library keys and type documents that the program reads ("opcDbServer",
// "opcDbBase", "opcDbSeries", "Folder", "OremundDbServer", each property definition with
// its "value" default) and the root document "opc" of the OPC UA server. It is written
// through the store itself, under the keys of the installation's settings (made there by
// the store key rule when missing), so the program opens it as it opens its own writes.
#include <string>
#include <vector>

#include "platform/error.h"

namespace velmora::seed_store {

struct SeedT {
    // The OPC UA endpoint's "host:port" in the root document.
    std::string Address = "127.0.0.1:4840";
    // The endpoint's path.
    std::string Path;

    // A time-series database server document for root/dbs.
    struct TsdbServerT {
        std::string Name;
        std::string Ip;
        std::string Port;
        std::string Login;
        std::string Pass;
    };
    std::vector<TsdbServerT> TsdbServers = {};
};

// Seeds the store `storeFile` ("<working folder>/cfg/main.cfg") under the keys of the
// settings file `settingsPath`. Fails when the store already holds one of the documents.
[[nodiscard]] Error Seed(const std::string& storeFile, const std::string& settingsPath, const SeedT& seed = {});

}  // namespace velmora::seed_store
