#pragma once
// The discovery services: FindServers and GetEndpoints tell a client, without a session,
// which server answers and which endpoints it offers. GetEndpointsRequest is their client
// side, which the server sends over a connection it opened in answer to a ReverseHello.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messages/tns/discovery.h"
#include "services/service/handler.h"
#include "stack/service/single_service_provider.h"

namespace velmora::service {

// The URL under which the request's client reached the server: the URL of its Hello
// when the channel kept one, otherwise the connection's local address with the
// endpoint's path. Empty without a channel.
std::string ClientUrlOf(const Request& r);

// The server's application description and every configured endpoint description, in
// endpoint order, as given to the client that reached the server under `clientUrl`: an
// endpoint that listens on every interface is described under the host of that URL (the
// one the client could connect to), or, without one, under the machine's host name.
tns::ApplicationDescription ServerDescriptionFor(const ui::Application& app, std::string_view clientUrl);
std::vector<tns::EndpointDescription> EndpointDescriptionsFor(const ui::Application& app, std::string_view clientUrl);
// The same for the request's client, with the endpoint of its channel under the URL its
// Hello named (any host and port reach the endpoint).
std::vector<tns::EndpointDescription> EndpointDescriptionsFor(const Request& r);

// FindServers: the server's own description when ServerUris is empty or
// names its ApplicationUri, else none.
std::shared_ptr<ui::Message> FindServers(const Request& r);
// GetEndpoints: every endpoint description, or those whose transport
// profile is one of ProfileUris, each once.
std::shared_ptr<ui::Message> GetEndpoints(const Request& r);

// Sends a GetEndpoints request of its own over the channel: runs the next stage with the
// request message in place of the message argument.
class GetEndpointsRequest final : public SingleServiceProvider {
public:
    std::string EndpointUrl;
    std::vector<std::string> LocaleIds;
    std::vector<std::string> ProfileUris;

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
