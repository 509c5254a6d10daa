/*
 * Builds the one-line log texts of the subscription service messages and instantiates their record
 * codecs. Each message text is a short tag, the header's text and then the values separated by
 * spaces. Values carry no labels, so their order is the only key to reading a line, and requests
 * that look alike can differ in what stands at a given position. Two file-local helpers format
 * status code lists and unsigned numbers for all the messages.
 */
#include "messages/tns/subscriptions.h"

#include "messages/tns/text.h"
#include "types/opc/text.h"

namespace velmora::tns {
namespace {

// Result codes print as their reason text, as every status code handed to the log does.
std::string Reasons(const opc::List<status_code::StatusCode>& codes) {
    // The formatter is passed explicitly so that each code gives its reason.
    return ListText(codes, [](const status_code::StatusCode& s) { return s.Reason(); });
}

// The parameter is 32 bits and unsigned: a wider argument would lose its high bits, and a negative
// one would print as a large number, -1 as 4294967295.
std::string N(uint32_t v) { return std::to_string(v); }

}  // namespace

// The publishing flag stands between the notification limit and the priority, so the priority is
// the sixth value after the header.
std::string CreateSubscriptionRequest::String() const {
    return "CreSubReq " + RequestHeader.String() + " " + opc::FormatDouble(RequestedPublishingInterval) + " " +
           N(RequestedLifetimeCount) + " " + N(RequestedMaxKeepAliveCount) + " " + N(MaxNotificationsPerPublish) + " " +
           opc::Text(PublishingEnabled) + " " + N(Priority);
}

std::string CreateSubscriptionResponse::String() const {
    return "CreSubRes " + ResponseHeader.String() + " " + N(SubscriptionId) + " " +
           opc::FormatDouble(RevisedPublishingInterval) + " " + N(RevisedLifetimeCount) + " " + N(RevisedMaxKeepAliveCount);
}

// Here the subscription id comes first and there is no publishing flag, so the priority directly
// follows the notification limit.
std::string ModifySubscriptionRequest::String() const {
    return "ModSubReq " + RequestHeader.String() + " " + N(SubscriptionId) + " " +
           opc::FormatDouble(RequestedPublishingInterval) + " " + N(RequestedLifetimeCount) + " " +
           N(RequestedMaxKeepAliveCount) + " " + N(MaxNotificationsPerPublish) + " " + N(Priority);
}

// No subscription id is printed, unlike in the create response; the revised interval comes right
// after the header.
std::string ModifySubscriptionResponse::String() const {
    return "ModSubRes " + ResponseHeader.String() + " " + opc::FormatDouble(RevisedPublishingInterval) + " " +
           N(RevisedLifetimeCount) + " " + N(RevisedMaxKeepAliveCount);
}

std::string SetPublishingModeRequest::String() const {
    return "SetPubModReq " + RequestHeader.String() + " " + opc::Text(PublishingEnabled) + " " + ListText(SubscriptionIds);
}

std::string SetPublishingModeResponse::String() const {
    return "SetPubModRes " + ResponseHeader.String() + " " + Reasons(Results) + " " + ListText(DiagnosticInfos);
}

std::string TransferSubscriptionsRequest::String() const {
    return "TraSubReq " + RequestHeader.String() + " " + ListText(SubscriptionIds) + " " + opc::Text(SendInitialValues);
}

// A result pairs one status reason with a list of sequence numbers, and the braces keep that
// nested list apart from the neighbouring results.
std::string TransferResult::String() const {
    return "TR{" + StatusCode.Reason() + " " + ListText(AvailableSequenceNumbers) + "}";
}

std::string TransferSubscriptionsResponse::String() const {
    // Results is passed without a formatter, unlike the plain status code lists that go through
    // Reasons.
    return "TraSubRes " + ResponseHeader.String() + " " + ListText(Results) + " " + ListText(DiagnosticInfos);
}

std::string DeleteSubscriptionsRequest::String() const {
    return "DelSubReq " + RequestHeader.String() + " " + ListText(SubscriptionIds);
}

std::string DeleteSubscriptionsResponse::String() const {
    return "DelSubRes " + ResponseHeader.String() + " " + Reasons(Results) + " " + ListText(DiagnosticInfos);
}

// TransferResult is instantiated along with the messages although it is only a part of one, since
// it is a Record with its own codec.
template class Record<CreateSubscriptionRequest>;
template class Record<CreateSubscriptionResponse>;
template class Record<ModifySubscriptionRequest>;
template class Record<ModifySubscriptionResponse>;
template class Record<SetPublishingModeRequest>;
template class Record<SetPublishingModeResponse>;
template class Record<TransferSubscriptionsRequest>;
template class Record<TransferResult>;
template class Record<TransferSubscriptionsResponse>;
template class Record<DeleteSubscriptionsRequest>;
template class Record<DeleteSubscriptionsResponse>;

}  // namespace velmora::tns
