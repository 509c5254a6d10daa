#pragma once
// The service set of one endpoint: picks the stage that answers a request by the exact
// text of the request's binary encoding id and runs it. Each row of the table holds one
// served request: its name, its ids, the session it needs and its handler; the set holds
// one stage per row (as assembled: trace, adapter, reply writer, trace).
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "services/service/handler.h"
#include "services/service/session_check.h"
#include "stack/ui/service.h"

namespace velmora::service {

struct ServiceSetState;

// A refusal that comes before the channel check (the Read of nothing), or none.
using EarlyRefusal = std::optional<status_code::StatusCode> (*)(const Request&);

// One row of the dispatch table. A row served by a handler has exactly one of Serve (a
// service on no session, Session None) and ServeOnSession (the dispatcher finds the
// session the row needs and hands it over). The secure-channel rows are the stack's:
// CloseSecureChannel starts with the stage Stack makes, OpenSecureChannel with none until
// the assembly brings its stage.
struct ServiceRow {
    std::string_view Name;     // the row's stage, as the assembly and the traces name it
    std::string_view Request;  // the request's binary encoding id
    std::string_view Reply;    // the reply's, carried by Reply()
    // The header of the row's request record, read from a body of exactly that type; null
    // for a body of another type.
    const tns::RequestHeader* (*Header)(const opc::UA& body) = nullptr;
    SessionNeed Session = SessionNeed::None;
    Handler Serve = nullptr;
    SessionHandler ServeOnSession = nullptr;
    EarlyRefusal Early = nullptr;
    std::shared_ptr<ui::Service> (*Stack)() = nullptr;
    // The stage writes its reply itself, under the security of the exchange, and hands
    // the written reply on for the trace only (OpenSecureChannel).
    bool WritesItself = false;
    // The request holds the user's secret: its trace names the token only (ActivateSession).
    bool SecretInRequest = false;
};
// The rows in the order of the set's stages, which is the order of NextServices and
// SetNextServices.
std::span<const ServiceRow> ServiceRows();
// The row whose request id is exactly `encodingId`, or nullptr.
const ServiceRow* FindServiceRow(std::string_view encodingId);
// The row of that name (ReceiveReadRequest, ...), or nullptr.
const ServiceRow* ServiceRowNamed(std::string_view name);

// The request header of a body of any request record the registry makes, read as the
// row of its type reads it (TransferSubscriptions, which no row serves, too); null for a
// body that is no request record. What a request without a row is refused with.
const tns::RequestHeader* RequestHeaderOf(const opc::UA& body);
// The reply id of the Publish row: a subscription writes its replies later, from its own
// thread, with no request in hand.
std::string_view PublishReplyId();

// A request run as its row says, in this order: the early refusal, the channel check
// (BadSecureChannelIdInvalid), the session the row needs (RequestSession), the handler.
// The handler's answer, or a ServiceFault made from the request's header, which the row
// reads (a row without a reader, as tests make them, reads it as RequestHeaderOf does).
std::shared_ptr<ui::Message> Serve(const Request& r);

class ReceiveServiceSet final : public ui::Service {
public:
    // The count of the rows; the table must list that many, or the build fails.
    static constexpr size_t Size = 25;

    ReceiveServiceSet();

    // The stages of the rows, in the order of ServiceRows().
    ui::Services NextServices() const override;
    // Takes exactly 25 stages, stored in the order of ServiceRows(); any other count
    // changes nothing.
    void SetNextServices(ui::Services next) override;
    // Runs the row of the message's encoding id and gives the row's error. A
    // request without a row (or with an empty one) is answered with a ServiceFault
    // BadServiceUnsupported carrying its RequestHandle, and the connection goes on; only a
    // body without a request header, or a failed write, is an error then.
    ui::RunResult Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                      const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                      const std::shared_ptr<ui::Application>& app) override;

    // The stage of the row named `name`, or null (also for a name of no row).
    std::shared_ptr<ui::Service> Stage(std::string_view name) const;
    // Replaces the stage of the row named `name`; a name of no row changes nothing.
    void SetStage(std::string_view name, std::shared_ptr<ui::Service> stage);
    // What the set's adapters share: the session services' settings and the monitored-item
    // counter. Never null.
    const std::shared_ptr<ServiceSetState>& State() const { return state_; }

private:
    std::array<std::shared_ptr<ui::Service>, Size> stages_;
    std::shared_ptr<ServiceSetState> state_;
};

// A set whose rows each hold a new adapter of their handler, sharing the set's state, with
// no next stage. The two secure-channel rows: CloseSecureChannel gets the stack's stage;
// OpenSecureChannel stays empty until the stack has its stage.
std::shared_ptr<ReceiveServiceSet> NewReceiveServiceSet();

}  // namespace velmora::service
