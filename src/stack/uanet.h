#pragma once
// Endpoint URLs: the scheme of a network, the URL of an address and path, and the URLs
// under which one listening address is reachable.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "address_space/ui/net_addr.h"
#include "platform/error.h"

namespace velmora::uanet {

// Gives the machine's host name, or why it cannot be read.
using HostNameFunc = std::function<std::expected<std::string, Error>()>;

// The operating system's host name.
std::expected<std::string, Error> OsHostName();

// "opc.tcp" for "tcp", "tcp4" and "tcp6", "opc.wss" for "wss", "opc.https" for "https",
// any other network name unchanged.
std::string Scheme(std::string_view network);

// The scheme, "://", the address text and the path unchanged (no separator added).
std::string EndpointURL(const ui::NetAddr& addr, std::string_view path);

// The address unchanged, then (when the host name can be read) the same URL with the text
// before the address's first colon replaced by the host name.
std::vector<std::string> EndpointURLs(std::string_view network, std::string_view address, std::string_view path,
                                      const HostNameFunc& hostName = OsHostName);

// Whether the host of the address text means every interface: 0.0.0.0, [::] (in any
// spelling of the unspecified address) or empty.
bool ListensOnAllInterfaces(std::string_view address);

// The address text that a client can connect to: an address on every interface gets the
// host name in place of its host; other addresses, and every address when the host name
// cannot be read, stay as they are.
std::string ClientAddress(std::string_view address, const HostNameFunc& hostName = OsHostName);

// Splits "host:port" or "[v6]:port" into the host (brackets removed) and the port text;
// false when there is no port part.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace velmora::uanet
