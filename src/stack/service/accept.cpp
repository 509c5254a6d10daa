#include "stack/service/accept.h"

#include "address_space/ui/endpoint.h"
#include "stack/uacp/conn.h"
#include "stack/uasc/secure_conn.h"
#include "stack/ui/descriptions.h"
#include "stack/ui/secure_message.h"

namespace velmora::service {

ui::RunResult SecureChannel::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                 const std::shared_ptr<ui::SecureChannel>&, const std::shared_ptr<ui::Endpoint>& ep,
                                 const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {0, velmora::Error::Text("secure channel: endpoint is nil")};
    if (!Conn.Valid()) return {0, velmora::Error::Text("secure channel: conn is nil")};
    auto transport = std::make_shared<uacp::Conn>(std::move(Conn), ep->Acknowledge(), ep->LocalPath());
    Conn = tcp::Conn();
    auto channel = uasc::NewSecureConn(transport, MaxSecurityTokenLifetime);
    if (HelloTimeout > Duration::zero()) {
        if (velmora::Error e = channel->SetReadDeadline(
                tcp::After(std::chrono::duration_cast<tcp::Clock::duration>(HelloTimeout)))) {
            (void)channel->Close();  // the deadline's error is the one worth reporting
            return {0, e};
        }
    }
    return RunNext(ctx, buf, m, channel, ep, app);
}

ui::RunResult AcceptSecureChannel::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                       const std::shared_ptr<ui::SecureChannel>& ch,
                                       const std::shared_ptr<ui::Endpoint>& ep,
                                       const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {0, velmora::Error::Text("accept secure channel: endpoint is nil")};
    if (velmora::Error e = ep->Listen()) return {0, e};
    tcp::Listener* listener = ep->Listener();
    if (!listener) return {0, velmora::Error::Text("accept secure channel: no listener")};
    ui::RunResult last;
    velmora::Error loopErr;
    for (;;) {
        if (ctx.Stopped()) {
            loopErr = ctx.Err();
            break;
        }
        auto conn = listener->Accept();
        if (!conn) {
            loopErr = conn.error();
            break;
        }
        if (MaxConnections != 0 && ep->SecureChannels().size() >= MaxConnections) {
            // Over the cap: no thread, no buffer, no reply.
            (void)conn->Close();  // the peer only sees the end of the stream
            continue;
        }
        Conn = std::move(*conn);
        last = SecureChannel::Run(ctx, buf, m, ch, ep, app);
        if (last.Err) {
            loopErr = last.Err;
            break;
        }
    }
    velmora::Error closeErr = listener->Close();
    return {last.Count, velmora::Error::Join({std::move(loopErr), std::move(closeErr)})};
}

ui::RunResult EndpointAddSecureChannel::Run(ui::Context& ctx, const ui::Buffer& buf,
                                            const std::shared_ptr<ui::Message>& m,
                                            const std::shared_ptr<ui::SecureChannel>& ch,
                                            const std::shared_ptr<ui::Endpoint>& ep,
                                            const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {0, velmora::Error::Text("endpoint add secure channel: endpoint is nil")};
    if (!ch) return {0, velmora::Error::Text("endpoint add secure channel: secure channel is nil")};
    ep->AddSecureChannel(ch);
    // A stop closes the endpoint's table after it cancels the run. A channel that was
    // being dialled or accepted meanwhile lands in the table once that close has passed,
    // and a stopped server would serve it: close it here instead.
    if (ctx.Stopped()) {
        (void)ui::CloseSecureChannel(ch.get(), ep.get());
        return {0, ctx.Err()};
    }
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult MakeBuffer::Run(ui::Context& ctx, const ui::Buffer&, const std::shared_ptr<ui::Message>& m,
                              const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                              const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {0, velmora::Error::Text("make buffer: endpoint is nil")};
    return RunNext(ctx, ui::Buffer(ep->Acknowledge().ReceiveBufferSize), m, ch, ep, app);
}

ui::RunResult SecureChannelCloser::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                       const std::shared_ptr<ui::SecureChannel>& ch,
                                       const std::shared_ptr<ui::Endpoint>& ep,
                                       const std::shared_ptr<ui::Application>& app) {
    ui::RunResult r = RunNext(ctx, buf, m, ch, ep, app);
    if (!ch) return r;
    velmora::Error closeErr = ui::CloseSecureChannel(ch.get(), ep.get());
    return {r.Count, velmora::Error::Join({std::move(r.Err), std::move(closeErr)})};
}

ui::RunResult AcceptLog::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                             const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                             const std::shared_ptr<ui::Application>& app) {
    {
        std::lock_guard lock(loggerLocker_);
        if (Logger && ep) {
            std::string url = ui::LocalEndpointURL(*ep);
            if (Logger->WritesToConsole()) url = "\x1b[34m" + url + "\x1b[0m";
            Logger->Println("accept " + url);
        }
    }
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult AcceptEvent::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                               const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                               const std::shared_ptr<ui::Application>& app) {
    if (acceptEvent_)
        if (velmora::Error e = acceptEvent_(ep, ch)) return {0, e};
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult SecureChannelCloseEvent::Run(ui::Context& ctx, const ui::Buffer& buf,
                                           const std::shared_ptr<ui::Message>& m,
                                           const std::shared_ptr<ui::SecureChannel>& ch,
                                           const std::shared_ptr<ui::Endpoint>& ep,
                                           const std::shared_ptr<ui::Application>& app) {
    ui::RunResult r = RunNext(ctx, buf, m, ch, ep, app);
    if (secureChannelCloseEvent_) secureChannelCloseEvent_(ep, ch);
    return r;
}

}  // namespace velmora::service
