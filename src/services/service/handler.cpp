#include "services/service/handler.h"

#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::service {

std::expected<tns::RequestHeader, velmora::Error> RequestHeaderOf(const opc::UA& body) {
    if (const auto* h = dynamic_cast<const tns::RequestHeader*>(&body)) return *h;
    // The decoded record is written back and its first field read, which works for every
    // request type without knowing it.
    opc::Bytes bytes(body.SizeDefaultBinary());
    auto w = body.MarshalDefaultBinary(bytes, 0);
    if (!w) return std::unexpected(velmora::Error::Wrap("request header: ", w.error()));
    tns::RequestHeader h;
    auto r = h.UnmarshalDefaultBinary(bytes, 0);
    if (!r) return std::unexpected(velmora::Error::Wrap("request header: ", r.error()));
    return h;
}

bool IsForeignChannel(const Request& r) { return ui::IsBadSecureChannelIdInvalid(*r.Channel, *r.Msg); }

std::shared_ptr<ui::Message> Reply(const Request& r, std::string replyEncodingId, std::shared_ptr<opc::UA> body) {
    auto m = ui::NewSymmetric(*r.Channel, r.Msg->RequestId(), ui::message_type::Final, std::move(replyEncodingId),
                              std::move(body));
    // The writer encodes the reply once and fills in its size from the bytes; sizing the
    // record here first would walk every value of a large reply one extra time.
    m->SetSizedOnWrite(true);
    return m;
}

std::shared_ptr<ui::Message> Fault(const Request& r, const tns::RequestHeader& header, status_code::StatusCode status) {
    auto m = ui::NewServiceFault(*r.Channel, r.Msg->RequestId(), tns::NewResponseHeader(header, status));
    m->SetMessageSize(static_cast<uint32_t>(m->SizeDefaultBinary()));
    return m;
}

namespace {

tns::RequestHeader HeaderOrEmpty(const Request& r) {
    if (!r.Msg->Body()) return {};
    auto h = RequestHeaderOf(*r.Msg->Body());
    return h ? *h : tns::RequestHeader{};
}

}  // namespace

std::shared_ptr<ui::Message> NotServed(const Request& r) {
    const tns::RequestHeader h = HeaderOrEmpty(r);
    if (IsForeignChannel(r)) return Fault(r, h, status_code::BadSecureChannelIdInvalid);
    return Fault(r, h, status_code::BadServiceUnsupported);
}

std::shared_ptr<ui::Message> AddNodes(const Request& r) {
    const tns::RequestHeader h = HeaderOrEmpty(r);
    if (IsForeignChannel(r)) return Fault(r, h, status_code::BadSecureChannelIdInvalid);
    return Fault(r, h, status_code::BadNotImplemented);
}

}  // namespace velmora::service
