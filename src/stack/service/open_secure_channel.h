#pragma once
// The OpenSecureChannel stage: issues or renews the channel's security token and switches
// the channel to the requested security once the reply is out.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "stack/pki/trust_list.h"
#include "stack/service/single_service_provider.h"
#include "stack/ui/secure_channel.h"

namespace velmora::service {

// What an OpenSecureChannel request leads to. A refused request (Refusal set) gets no
// reply: the peer is told by an ERR with the refusal's status and the connection ends.
// Otherwise the reply, the security under which it is written (the new token and, with a
// policy, the asymmetric algorithm), and the security the channel takes afterwards. A
// reply without `After` is a fault that comes after the token was made: it names the new
// token, the channel keeps its security, and the connection ends after it (End).
struct OpenResult {
    velmora::Error Refusal;
    std::shared_ptr<ui::Message> Reply;
    ui::ChannelSecurity Write;
    std::optional<ui::ChannelSecurity> After;
    bool End = false;
};

// The endpoint's id counters, shared by every connection of the endpoint.
struct ChannelCounters {
    std::atomic<uint32_t> SecureChannelId{0};
    std::atomic<uint32_t> TokenId{0};

    // 1, 2, ... 4294967295, then 1 again; never 0.
    uint32_t NextChannelId();
    uint32_t NextTokenId();
};

// `certificates` checks the client's certificate under a secured policy; without one
// every certificate is taken as it is.
OpenResult OpenSecureChannel(ChannelCounters& ids, const ui::Message& m, ui::SecureChannel& ch,
                             const ui::Endpoint& ep, pki::Validator* certificates = nullptr);

// Writes its reply itself under the security of the exchange and only then changes the
// channel's mode, token and algorithm together, so a reply written meanwhile by another
// thread never goes out under a token the client does not know yet. Its next stage gets
// the written reply (to print it); a WriteMessage stage does not belong after it.
class ReceiveOpenSecureChannelRequest final : public SingleServiceProvider {
public:
    std::shared_ptr<ChannelCounters> Ids = std::make_shared<ChannelCounters>();
    // The check of client certificates; the server assembly puts the endpoint's trust list here.
    std::shared_ptr<pki::Validator> Certificates = pki::NewAcceptAll();

    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;
};

}  // namespace velmora::service
