#include "services/service/discovery.h"

#include <algorithm>

#include "address_space/ui/application.h"
#include "address_space/ui/endpoint.h"
#include "services/service/url_host.h"
#include "stack/ui/descriptions.h"
#include "stack/ui/secure_channel.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

namespace {

// The host of the URL the client used, as the host part of an address text (an IPv6
// literal in brackets); the machine's host name when the URL names none.
uanet::HostNameFunc ClientHostNameOf(std::string_view clientUrl) {
    auto host = HostOfUrl(clientUrl);
    if (!host) return uanet::OsHostName;
    std::string name = host->Host.find(':') != std::string::npos ? "[" + host->Host + "]" : host->Host;
    return [name]() -> std::expected<std::string, velmora::Error> { return name; };
}

bool ListHolds(const opc::List<opc::String>& list, const opc::String& value) {
    if (!list) return false;
    return std::ranges::any_of(*list, [&](const opc::String& s) { return s.value_or("") == value.value_or(""); });
}

}  // namespace

std::string ClientUrlOf(const Request& r) {
    if (!r.Channel) return {};
    if (std::string hello = r.Channel->EndpointUrl(); !hello.empty()) return hello;
    std::string path = r.Endpoint ? r.Endpoint->LocalPath() : r.Channel->Path();
    return "opc.tcp://" + r.Channel->LocalAddr() + path;
}

tns::ApplicationDescription ServerDescriptionFor(const ui::Application& app, std::string_view clientUrl) {
    return ui::ApplicationDescription(app, ClientHostNameOf(clientUrl));
}

std::vector<tns::EndpointDescription> EndpointDescriptionsFor(const ui::Application& app, std::string_view clientUrl) {
    return ui::EndpointDescriptions(app, ClientHostNameOf(clientUrl));
}

std::vector<tns::EndpointDescription> EndpointDescriptionsFor(const Request& r) {
    const std::string clientUrl = ClientUrlOf(r);
    std::vector<tns::EndpointDescription> out = EndpointDescriptionsFor(*r.App, clientUrl);
    // A client that found the server under a name or a port of its own (localhost, a
    // gateway, a forwarded port) is told its endpoint under the URL it used, so that it
    // finds the endpoint it asked for and comes back the same way. The descriptions
    // come endpoint by endpoint, each endpoint's configured ones in a row.
    if (!r.Endpoint || !r.Channel || r.Channel->EndpointUrl().empty()) return out;
    size_t at = 0;
    for (const auto& ep : r.App->Endpoints()) {
        if (!ep) continue;
        const size_t n = ep->EndpointDescriptions().size();
        if (ep.get() == r.Endpoint.get())
            for (size_t i = at; i < at + n && i < out.size(); ++i) out[i].EndpointUrl = clientUrl;
        at += n;
    }
    return out;
}

std::shared_ptr<ui::Message> FindServers(const Request& r) {
    const auto* req = Body<tns::FindServersRequest>(r);
    const tns::RequestHeader h = req ? req->RequestHeader : tns::RequestHeader{};
    if (!req || !r.App) return Fault(r, h, status_code::BadInternalError);
    auto res = std::make_shared<tns::FindServersResponse>();
    res->ResponseHeader = tns::NewResponseHeader(h, status_code::Good);
    std::vector<tns::ApplicationDescription> servers;
    const std::string uri = r.App->ApplicationUri();
    const bool named = !req->ServerUris || req->ServerUris->empty() || ListHolds(req->ServerUris, uri);
    if (named) servers.push_back(ServerDescriptionFor(*r.App, ClientUrlOf(r)));
    res->Servers = std::move(servers);
    return Reply(r, std::move(res));
}

std::shared_ptr<ui::Message> GetEndpoints(const Request& r) {
    const auto* req = Body<tns::GetEndpointsRequest>(r);
    const tns::RequestHeader h = req ? req->RequestHeader : tns::RequestHeader{};
    if (!req || !r.App) return Fault(r, h, status_code::BadInternalError);
    std::vector<tns::EndpointDescription> all = EndpointDescriptionsFor(r);
    std::vector<tns::EndpointDescription> kept;
    if (!req->ProfileUris || req->ProfileUris->empty()) {
        kept = std::move(all);
    } else {
        // A description is kept once however often its profile is named.
        for (auto& d : all)
            if (ListHolds(req->ProfileUris, d.TransportProfileUri)) kept.push_back(std::move(d));
    }
    auto res = std::make_shared<tns::GetEndpointsResponse>();
    res->ResponseHeader = tns::NewResponseHeader(h, status_code::Good);
    res->Endpoints = std::move(kept);
    return Reply(r, std::move(res));
}

ui::RunResult GetEndpointsRequest::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>&,
                                       const std::shared_ptr<ui::SecureChannel>& ch,
                                       const std::shared_ptr<ui::Endpoint>& ep,
                                       const std::shared_ptr<ui::Application>& app) {
    if (!ch) return {velmora::Error::Text("get endpoints request: secure channel is nil")};
    auto req = std::make_shared<tns::GetEndpointsRequest>();
    req->RequestHeader = ch->NextRequestHeader();
    req->EndpointUrl = EndpointUrl;
    if (!LocaleIds.empty()) req->LocaleIds = std::vector<opc::String>(LocaleIds.begin(), LocaleIds.end());
    if (!ProfileUris.empty()) req->ProfileUris = std::vector<opc::String>(ProfileUris.begin(), ProfileUris.end());
    auto m = ui::NewSymmetric(*ch, ch->NextRequestId(), ui::message_type::Final, "i=428", std::move(req));
    m->SetMessageSize(static_cast<uint32_t>(m->SizeDefaultBinary()));
    return RunNext(ctx, buf, m, ch, ep, app);
}

}  // namespace velmora::service
