#pragma once
// The common shape of a service handler: the request in hand with its connection, the
// reply on the same channel, and the ServiceFault that refuses a request.
#include <expected>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>

#include "address_space/ui/request_context.h"
#include "messages/tns/headers.h"
#include "platform/error.h"
#include "stack/ui/message.h"
#include "stack/ui/service.h"
#include "types/opc/ua.h"
#include "types/status_code/status_code.h"

namespace velmora::ui {
class Session;
}

namespace velmora::service {

struct ServiceRow;
struct ServiceSetState;

// What a handler is given: the arguments of its adapter's Run, the row that serves the
// request (whose reply id its reply carries) and what the services of its set share. Msg
// and Channel are set.
struct Request {
    ui::Context& Ctx;
    const ui::Buffer& Buf;
    const std::shared_ptr<ui::Message>& Msg;
    const std::shared_ptr<ui::SecureChannel>& Channel;
    const std::shared_ptr<ui::Endpoint>& Endpoint;
    const std::shared_ptr<ui::Application>& App;
    const ServiceRow& Row;
    ServiceSetState& State;
};

// Turns a request into its reply, or into no reply (nothing is written then: the Publish
// service answers later from a subscription's thread). A handler runs after the channel
// check; one of a service on a session is handed the session that its row needs, never
// null.
using Handler = std::shared_ptr<ui::Message> (*)(const Request&);
using SessionHandler = std::shared_ptr<ui::Message> (*)(const Request&, const std::shared_ptr<ui::Session>&);

// The request record in hand, or nullptr when it is not a T.
template <class T>
const T* Body(const Request& r) {
    const opc::UA* b = r.Msg->Body();
    // The record is nearly always exactly a T: one type comparison settles it.
    if (b && typeid(*b) == typeid(T)) return static_cast<const T*>(b);
    return dynamic_cast<const T*>(b);
}

// The header of a request record, or an empty one when there is no record: handlers
// take it by reference, not by copy.
template <class T>
const tns::RequestHeader& HeaderOf(const T* req) {
    static const tns::RequestHeader none;
    return req ? req->RequestHeader : none;
}

// The request header of `body` when it is exactly an R, else null: what a row of the
// dispatch table reads its request's header with, one type comparison.
template <class R>
const tns::RequestHeader* HeaderIfA(const opc::UA& body) {
    static_assert(std::get<0>(R::Fields()).Member == &R::RequestHeader,
                  "a request record begins with its request header");
    return typeid(body) == typeid(R) ? &static_cast<const R&>(body).RequestHeader : nullptr;
}

// Whether the message names another secure channel than the current token of the one it
// came over. The dispatcher checks this before any handler runs.
bool IsForeignChannel(const Request& r);

// The context of the request's work: its run's stop, the instant its message arrived, from
// which its deadlines run, and its channel, which its waits look at.
ui::RequestContext ContextOf(const Request& r);

// The reply: a symmetric "MSGF" message on the request's channel with the request's id,
// the row's reply encoding id and the record, its size set.
std::shared_ptr<ui::Message> Reply(const Request& r, std::shared_ptr<opc::UA> body);

// The refusal: a ServiceFault ("i=397") whose response header is made from `header` (the
// current time, its RequestHandle) with `status` as service result, on the request's
// channel with the request's id, its size set.
std::shared_ptr<ui::Message> Fault(const Request& r, const tns::RequestHeader& header, status_code::StatusCode status);

// AddNodes: clients cannot change the address space, so every request that passed the
// channel check gets a ServiceFault BadNotImplemented.
std::shared_ptr<ui::Message> AddNodes(const Request& r);

}  // namespace velmora::service
