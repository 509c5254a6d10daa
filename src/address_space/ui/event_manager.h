#pragma once
// The hooks through which other parts of the server supply a node's value just before
// it is read and take a value just as it is written, and the registry that holds them.
//
// A hook's context is the request or poll pass that runs it (ui::RequestContext): its run
// context, a std::stop_token (the Read and Write services pass the request's token, the
// sampling of monitored items a default-constructed one, whose stop_possible() is false),
// and, for a read hook, the nodes it reads together. A Write request hands every write
// hook it runs one context. Every hook must work with an empty context. The same hook may
// run on several threads at once, for the same node too, so a hook must be safe for
// concurrent calls; it may call the event manager.
#include <cstdint>
#include <functional>
#include <memory>

#include "address_space/ui/request_context.h"
#include "platform/error.h"
#include "types/ua/node_id.h"

namespace velmora::tns {
struct ReadValueId;
struct WriteValue;
}  // namespace velmora::tns

namespace velmora::ui {

class Application;
class Endpoint;
class SecureChannel;

// Runs before the attribute named by the ReadValueId is read or sampled; it does its
// work by storing the current value into the node. Callers ignore its error: the read
// answers whatever the node holds afterwards.
using ReadEvent = std::function<velmora::Error(const RequestContext&, Application&, const tns::ReadValueId&)>;

// Runs when a Value is written to a historizing variable, in place of the history
// insert. Callers ignore its error and store the written value either way.
using WriteEvent = std::function<velmora::Error(const RequestContext&, Application&, const tns::WriteValue&)>;

// Runs when a connection has been accepted on the endpoint. The connection is the secure
// channel that wraps it: the channel offers the connection's read, write, address,
// deadline and close operations as its own. An error ends that connection.
using AcceptEvent =
    std::function<velmora::Error(const std::shared_ptr<Endpoint>&, const std::shared_ptr<SecureChannel>&)>;

// Runs when a secure channel of the endpoint has ended.
using SecureChannelCloseEvent =
    std::function<void(const std::shared_ptr<Endpoint>&, const std::shared_ptr<SecureChannel>&)>;

// A read hook found once by a reader that runs it again and again (a monitored item's
// samples), so that it is neither looked up nor copied per run. It stands for the
// registry's answer while Epoch is the registry's ReadHooksEpoch: a registry takes a
// number no registry had before when it is made and whenever a read hook is registered.
struct ReadHookSlot {
    const ReadEvent* Hook = nullptr;  // null: the attribute has no hook
    uint64_t Epoch = 0;
};

// The registry of hooks: one read and one write hook per node and attribute (the node
// keyed by its identifier's text, compared as text; the attribute by its number), plus
// one accept and one close-channel hook. No operation fails and none removes a hook;
// registering again for the same node and attribute replaces the hook. A getter hands
// out a copy of the hook, so a hook never runs under the registry's lock. An empty
// std::function stands for "no hook".
class EventManager {
public:
    virtual ~EventManager() = default;

    virtual AcceptEvent GetAcceptEvent() const = 0;
    virtual SecureChannelCloseEvent GetCloseChannelEvent() const = 0;
    // The hook of the value's NodeId and AttributeId; the index range and the data
    // encoding take no part in the lookup.
    virtual ReadEvent GetReadEvent(const tns::ReadValueId& id) const = 0;
    // Runs the hook that GetReadEvent would give, when there is one, outside the lock,
    // and ignores its error as every reader does. A registry that can run its hook without
    // copying it (the copy of a std::function allocates) overrides this.
    virtual void RunReadEvent(const RequestContext& ctx, Application& app, const tns::ReadValueId& id) const {
        if (ReadEvent hook = GetReadEvent(id)) (void)hook(ctx, app, id);
    }
    // The number a slot found now carries; 0 for a registry that keeps no slots, whose
    // hooks are then got by GetReadEvent for every run.
    virtual uint64_t ReadHooksEpoch() const { return 0; }
    // The hook GetReadEvent would give, in place: it stays valid for the registry's life.
    virtual ReadHookSlot FindReadHook(const tns::ReadValueId& id) const {
        (void)id;
        return {};
    }
    // The hook of the value's NodeId and AttributeId; the index range and the value take
    // no part in the lookup.
    virtual WriteEvent GetWriteEvent(const tns::WriteValue& value) const = 0;
    virtual void SetAcceptEvent(AcceptEvent hook) = 0;
    virtual void SetCloseChannelEvent(SecureChannelCloseEvent hook) = 0;
    virtual void SetReadEvent(const ua::NodeId& id, uint32_t attributeId, ReadEvent hook) = 0;
    virtual void SetWriteEvent(const ua::NodeId& id, uint32_t attributeId, WriteEvent hook) = 0;
};

}  // namespace velmora::ui
