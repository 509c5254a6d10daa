/*
 * Builds endpoint URL text and turns a listening address into one that a client can use.
 * EndpointURLs and ClientAddress both ask a HostNameFunc for the machine's name and fall back to
 * the address text when it gives none. ClientAddress first asks ListensOnAllInterfaces, which
 * relies on SplitHostPort to separate host from port. Nothing is kept between calls.
 */
#include "stack/uanet.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::uanet {

std::expected<std::string, Error> OsHostName() {
    char name[256] = {};
    // The last byte is not offered to gethostname and stays zero, so the text is terminated even
    // if a long name is cut.
    if (::gethostname(name, sizeof name - 1) != 0) return std::unexpected(Error::Text(std::strerror(errno)));
    if (name[0] == '\0') return std::unexpected(Error::Text("empty host name"));
    return std::string(name);
}

std::string Scheme(std::string_view network) {
    if (network == "tcp" || network == "tcp4" || network == "tcp6") return "opc.tcp";
    if (network == "wss") return "opc.wss";
    if (network == "https") return "opc.https";
    return std::string(network);
}

std::string EndpointURL(const ui::NetAddr& addr, std::string_view path) {
    return Scheme(addr.Network) + "://" + addr.Address + std::string(path);
}

std::vector<std::string> EndpointURLs(std::string_view network, std::string_view address, std::string_view path,
                                      const HostNameFunc& hostName) {
    std::vector<std::string> urls{Scheme(network) + "://" + std::string(address) + std::string(path)};
    // An empty function object counts as an unreadable name, so the caller still gets the first
    // URL.
    auto name = hostName ? hostName() : std::unexpected(Error::Text("no host name"));
    if (!name) return urls;
    std::string text = *name;
    if (auto colon = address.find(':'); colon != std::string_view::npos) text += std::string(address.substr(colon));
    urls.push_back(Scheme(network) + "://" + text + std::string(path));
    return urls;
}

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        // For "[::1]:4840" the closing bracket is at index 4, so the host is "::1" and the port
        // "4840"; "[::1]" alone has no colon after the bracket and fails.
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
        host = std::string(address.substr(1, close - 1));
        port = std::string(address.substr(close + 2));
        return true;
    }
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    // An unbracketed IPv6 address has no unambiguous port.
    if (host.find(':') != std::string::npos) return false;
    port = std::string(address.substr(colon + 1));
    return true;
}

bool ListensOnAllInterfaces(std::string_view address) {
    std::string host, port;
    if (!SplitHostPort(address, host, port)) return false;
    if (host.empty()) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.s_addr == htonl(INADDR_ANY);
    in6_addr v6{};
    bool bracketed = address.front() == '[';
    if (bracketed && inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6);
    return false;
}

std::string ClientAddress(std::string_view address, const HostNameFunc& hostName) {
    if (!ListensOnAllInterfaces(address)) return std::string(address);
    auto name = hostName ? hostName() : std::unexpected(Error::Text("no host name"));
    if (!name) return std::string(address);
    std::string host, port;
    // The result needs no check, because ListensOnAllInterfaces has already split this same text
    // successfully.
    SplitHostPort(address, host, port);
    return *name + ":" + port;
}

}  // namespace velmora::uanet
