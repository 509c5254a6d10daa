#include "stack/service/message_stages.h"

#include "stack/ui/secure_message.h"
#include "types/opc/codec.h"

namespace velmora::service {

ui::RunResult ReceiveMessage::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>&,
                                  const std::shared_ptr<ui::SecureChannel>& ch,
                                  const std::shared_ptr<ui::Endpoint>& ep,
                                  const std::shared_ptr<ui::Application>& app) {
    if (!ch) return {velmora::Error::Text("receive message: secure channel is nil")};
    // Every end of a connection passes through here on its way out, from its own read or
    // from the stages after it: the peer hears why before the socket closes, after the
    // replies it is owed.
    auto fail = [&](const velmora::Error& why) {
        ch->SetGathering(false);
        (void)ui::FlushWrites(*ch);
        ui::ReportError(*ch, why, buf.Span());
    };
    // A connection that idles gives its buffers back and waits holding none; a busy one
    // keeps them from one message to the next.
    auto ready = ui::AwaitMessage(*ch, IdleRelease);
    if (ready && !*ready) {
        buf.Release();
        ch->ReleaseIdle();
        ready = ui::AwaitMessage(*ch, tcp::Clock::duration::zero());
    }
    if (!ready) {
        fail(ready.error());
        return {ready.error()};
    }
    // The request is decoded under its endpoint's limits, and so is what its service
    // decodes of it later (the bodies of its extension objects), on this same thread.
    const opc::DecodeLimitsScope limits(ep ? ep->DecodeLimits() : opc::CurrentDecodeLimits());
    auto got = ui::Receive(ctx.StopToken(), buf.Span(), *ch, ep.get());
    if (!got) {
        fail(got.error());
        return {got.error()};
    }
    // The bytes of this request were all there by then, also when they waited behind a
    // slow request before it: its deadlines run from that instant, not from now.
    (*got)->SetArrived(ch->Arrived());
    // When the next request has already arrived whole, this one's reply waits for it and
    // both leave in one send; the last of a batch sends them all. A reply never waits for
    // input that has not arrived: with none buffered it is sent at once.
    const bool gather = ch->WholeMessageBuffered();
    ch->SetGathering(gather);
    ui::RunResult r = RunNext(ctx, buf, *got, ch, ep, app);
    if (r.Err) {
        fail(r.Err);
        return r;
    }
    // The request is handled: unless someone kept it, the reader may decode the next one
    // into it.
    ch->Chunks().KeepSpare(std::move(*got));
    if (!gather)
        if (velmora::Error e = ui::FlushWrites(*ch)) {
            fail(e);
            return {e};
        }
    return r;
}

ui::RunResult WriteMessage::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                                const std::shared_ptr<ui::Application>& app) {
    if (m) {
        if (!ch) return {velmora::Error::Text("write message: secure channel is nil")};
        if (velmora::Error e = ui::WriteMessage(*ch, m, buf.Span())) return {e};
    }
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult Send::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                        const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                        const std::shared_ptr<ui::Application>& app) {
    if (!ch) return {velmora::Error::Text("send: secure channel is nil")};
    if (!m) return {velmora::Error::Text("send: message is nil")};
    auto reply = ui::Send(ctx.StopToken(), *ch, buf.Span(), m);
    if (!reply) return {reply.error()};
    return RunNext(ctx, buf, *reply, ch, ep, app);
}

}  // namespace velmora::service
