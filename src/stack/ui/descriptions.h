#pragma once
// How the server describes itself and its endpoints to clients.
#include <string>
#include <vector>

#include "messages/tns/discovery.h"
#include "stack/uanet.h"

namespace velmora::ui {

class Application;
class Endpoint;

// The URL of the endpoint's local address and path, as it listens (the accept log's URL).
std::string LocalEndpointURL(const Endpoint& ep);
// The URL that clients are given for the endpoint: as LocalEndpointURL, except that an
// endpoint on every interface (0.0.0.0, [::], empty host) names the machine's host name,
// which a client can connect to and the Hello check accepts.
std::string ClientEndpointURL(const Endpoint& ep, const uanet::HostNameFunc& hostName = uanet::OsHostName);
// ClientEndpointURL of every endpoint of the application, in its endpoint order.
opc::List<opc::String> DiscoveryUrls(const Application& app,
                                     const uanet::HostNameFunc& hostName = uanet::OsHostName);
// The server's application description, from the application object.
tns::ApplicationDescription ApplicationDescription(const Application& app,
                                                   const uanet::HostNameFunc& hostName = uanet::OsHostName);
// Every configured description of every endpoint, in endpoint order, each with its own
// endpoint's client URL, the application description and the endpoint's own certificate
// (null while the endpoint has none).
std::vector<tns::EndpointDescription> EndpointDescriptions(const Application& app,
                                                           const uanet::HostNameFunc& hostName = uanet::OsHostName);

}  // namespace velmora::ui
