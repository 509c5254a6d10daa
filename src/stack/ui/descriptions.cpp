/*
 * Builds what clients are told about the server: endpoint URLs, the application description and
 * the endpoint descriptions. The client URL is the common piece, used both for the discovery list
 * and for each endpoint description, so the two agree when given the same host name function.
 */
#include "stack/ui/descriptions.h"

#include "address_space/ui/application.h"
#include "address_space/ui/endpoint.h"

namespace velmora::ui {

std::string LocalEndpointURL(const Endpoint& ep) { return uanet::EndpointURL(ep.LocalAddr(), ep.LocalPath()); }

std::string ClientEndpointURL(const Endpoint& ep, const uanet::HostNameFunc& hostName) {
    NetAddr a = ep.LocalAddr();
    // Only the address in this local copy changes; the endpoint keeps listening on its own.
    a.Address = uanet::ClientAddress(a.Address, hostName);
    return uanet::EndpointURL(a, ep.LocalPath());
}

opc::List<opc::String> DiscoveryUrls(const Application& app, const uanet::HostNameFunc& hostName) {
    std::vector<opc::String> urls;
    // Null endpoints are skipped, so positions here may differ from those in the application's
    // list.
    for (const auto& ep : app.Endpoints())
        if (ep) urls.emplace_back(ClientEndpointURL(*ep, hostName));
    return urls;
}

tns::ApplicationDescription ApplicationDescription(const Application& app, const uanet::HostNameFunc& hostName) {
    tns::ApplicationDescription d;
    d.ApplicationUri = app.ApplicationUri();
    d.ProductUri = app.ServerStatusDataType().BuildInfo.ProductUri;
    d.ApplicationName = app.ApplicationName();
    d.ApplicationType = app.ApplicationType();
    d.GatewayServerUri = app.GatewayServerUri();
    d.DiscoveryProfileUri = app.DiscoveryProfileUri();
    d.DiscoveryUrls = DiscoveryUrls(app, hostName);
    return d;
}

std::vector<tns::EndpointDescription> EndpointDescriptions(const Application& app,
                                                           const uanet::HostNameFunc& hostName) {
    // Made once before the loop, because building it walks all endpoints for their discovery URLs.
    const tns::ApplicationDescription server = ApplicationDescription(app, hostName);
    std::vector<tns::EndpointDescription> out;
    out.reserve(16);
    for (const auto& ep : app.Endpoints()) {
        if (!ep) continue;
        const ui::Certificate cert = ep->Certificate();
        opc::ByteString der;
        // Only the first certificate of the chain is given out.
        if (!cert.Chain.empty()) der = cert.Chain.front();
        const std::string url = ClientEndpointURL(*ep, hostName);
        for (const auto& configured : ep->EndpointDescriptions()) {
            // Work on a copy, so the endpoint's configured list keeps its own values for the three
            // fields overwritten below.
            tns::EndpointDescription d = configured;
            d.EndpointUrl = url;
            d.Server = server;
            d.ServerCertificate = der;
            out.push_back(std::move(d));
        }
    }
    return out;
}

}  // namespace velmora::ui
