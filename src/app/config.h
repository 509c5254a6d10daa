#pragma once
// The options record and the installation folder.
#include <atomic>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::config {

struct WebClientApiT {
    int Port = 7775;
    // A numeric IPv4 or IPv6 address (IPv6 without brackets), or "*" for all interfaces.
    std::string Address = "*";
};

struct CfgT {
    // The processor-thread limit last applied, as given (below 1: all processors). Written
    // by start-up and later by the web client API's "cpu" property, hence atomic.
    std::atomic<int> CPU{1};
    // Joins server, base and series names into node identifiers.
    std::string OpcPathSeparator = "/";
    WebClientApiT WebClientApi;
    bool DebugMode = false;
    // The installation folder, ending in "/": the log and the browser client's files are
    // under it. Start-up sets it from the installation's settings.
    std::string InstallFolder = "./";

    // Sets the web client API's address and optional port from "address[:port]",
    // "[ipv6]", "[ipv6]:port" or a bare numeric IPv6 address (which sets the address
    // only). The address must be numeric, "*" or empty (both meaning all interfaces),
    // otherwise the result is IncorrectPropIpAddres and nothing changes; a port must be a
    // decimal number from 0 to 65535, otherwise the result is IncorrectPropIpPort and the
    // address, already stored, stays. Text after a second colon of the IPv4 form is ignored.
    [[nodiscard]] Error SetListenAddress(std::string_view address);
};

// Puts the defaults into `cfg` (the program's is Cfg of the objects start-up makes,
// web_client_api/objects.h, written before any other thread starts) and returns `cfg`.
CfgT& NewOptions(CfgT& cfg);

}  // namespace velmora::config
