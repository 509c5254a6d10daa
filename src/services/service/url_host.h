#pragma once
// The host of an endpoint URL, for checking it against the server's certificate.
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::service {

struct UrlHost {
    std::string Host;  // without brackets or port
    bool IsIp = false;  // an IPv4 or IPv6 literal
};

// Parses `url` as a URI ("opc.tcp://[::1]:4840/path" gives "::1"); fails when it does not
// parse or names no host.
std::expected<UrlHost, velmora::Error> HostOfUrl(std::string_view url);

}  // namespace velmora::service
