/*
 * Builds the log text of the publishing records and compiles their codecs. Each text opens with a
 * short tag and gives the fields in the order Fields() lists them, calling String() on a nested
 * header or message. Encoding goes through the field lists, not through these texts, so changing a
 * text leaves the wire form alone.
 */
#include "messages/tns/publish.h"

#include "messages/tns/text.h"
#include "types/opc/text.h"

namespace velmora::tns {

std::string SubscriptionAcknowledgement::String() const {
    // Subscription 7 with sequence number 42 gives "SA{7 42}".
    return "SA{" + std::to_string(SubscriptionId) + " " + std::to_string(SequenceNumber) + "}";
}

std::string NotificationMessage::String() const {
    return "NM{" + std::to_string(SequenceNumber) + " " + PublishTime.RFC3339() + " " + ListText(NotificationData) + "}";
}

std::string PublishRequest::String() const {
    return "PubReq " + RequestHeader.String() + " " + ListText(SubscriptionAcknowledgements);
}

std::string PublishResponse::String() const {
    // The acknowledgement results print as reason texts, as status codes do in the log.
    return "PubRes " + ResponseHeader.String() + " " + std::to_string(SubscriptionId) + " " +
           ListText(AvailableSequenceNumbers) + " " + opc::Text(MoreNotifications) + " " + NotificationMessage.String() +
           " " + ListText(Results, [](const status_code::StatusCode& s) { return s.Reason(); }) + " " +
           ListText(DiagnosticInfos);
}

std::string RepublishRequest::String() const {
    return "RepReq " + RequestHeader.String() + " " + std::to_string(SubscriptionId) + " " +
           std::to_string(RetransmitSequenceNumber);
}

std::string RepublishResponse::String() const {
    return "RepRes " + ResponseHeader.String() + " " + NotificationMessage.String();
}

// The header's extern template lines keep other sources from instantiating these codecs, so a
// record listed there but missing here is left undefined at link time.
template class Record<SubscriptionAcknowledgement>;
template class Record<NotificationMessage>;
template class Record<PublishRequest>;
template class Record<PublishResponse>;
template class Record<RepublishRequest>;
template class Record<RepublishResponse>;
template class Record<MonitoredItemNotification>;
template class Record<DataChangeNotification>;
template class Record<StatusChangeNotification>;

}  // namespace velmora::tns
