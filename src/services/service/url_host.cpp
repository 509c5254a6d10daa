/*
 * Reduces an endpoint URL to a host string of its own, independent of the input's storage, and
 * marks IP literals.
 */
#include "services/service/url_host.h"

// Boost.URL ships as headers with its sources; this one unit compiles them.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

namespace velmora::service {

std::expected<UrlHost, velmora::Error> HostOfUrl(std::string_view url) {
    auto u = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
    if (!u) return std::unexpected(velmora::Error::Text("endpoint URL does not parse: " + u.error().message()));
    UrlHost h;
    switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
        h.Host = std::string(u->host_address());
        h.IsIp = true;
        break;
    case boost::urls::host_type::name:
        h.Host = u->host_name();  // percent-decoded
        break;
    // Without "//" there is no authority: "localhost:4840" parses with "localhost" as its scheme
    // and ends up here.
    default:
        return std::unexpected(velmora::Error::Text("endpoint URL names no host"));
    }
    if (h.Host.empty()) return std::unexpected(velmora::Error::Text("endpoint URL names no host"));
    return h;
}

}  // namespace velmora::service
