#pragma once
// The publishing cycle: Publish and Republish, the notification message both answers
// carry, and the notification bodies that travel inside it as extension objects.
#include <string>

#include "messages/tns/headers.h"
#include "messages/tns/record.h"
#include "types/opc/datetime.h"
#include "types/status_code/status_code.h"
#include "types/ua/data_value.h"
#include "types/ua/diagnostic_info.h"
#include "types/ua/extension_object.h"
#include "types/ua/variant.h"

namespace velmora::tns {

struct SubscriptionAcknowledgement : Record<SubscriptionAcknowledgement> {
    static constexpr std::string_view TypeName = "SubscriptionAcknowledgement";
    uint32_t SubscriptionId = 0;
    uint32_t SequenceNumber = 0;

    static constexpr auto Fields() {
        return std::tuple{F(&SubscriptionAcknowledgement::SubscriptionId), F(&SubscriptionAcknowledgement::SequenceNumber)};
    }
    std::string String() const override;
};

// NotificationData holds each body raw; whoever needs one decodes it by its type id.
struct NotificationMessage : Record<NotificationMessage> {
    static constexpr std::string_view TypeName = "NotificationMessage";
    uint32_t SequenceNumber = 0;
    opc::DateTime PublishTime;
    opc::List<ua::ExtensionObject> NotificationData;

    static constexpr auto Fields() {
        return std::tuple{F(&NotificationMessage::SequenceNumber), F(&NotificationMessage::PublishTime),
                          F(&NotificationMessage::NotificationData)};
    }
    std::string String() const override;
};

struct PublishRequest : Record<PublishRequest> {
    static constexpr std::string_view TypeName = "PublishRequest";
    tns::RequestHeader RequestHeader;
    opc::List<SubscriptionAcknowledgement> SubscriptionAcknowledgements;

    static constexpr auto Fields() {
        return std::tuple{F(&PublishRequest::RequestHeader), F(&PublishRequest::SubscriptionAcknowledgements)};
    }
    std::string String() const override;
};

struct PublishResponse : Record<PublishResponse> {
    static constexpr std::string_view TypeName = "PublishResponse";
    tns::ResponseHeader ResponseHeader;
    uint32_t SubscriptionId = 0;
    opc::List<uint32_t> AvailableSequenceNumbers;
    bool MoreNotifications = false;
    tns::NotificationMessage NotificationMessage;
    opc::List<status_code::StatusCode> Results;  // one per acknowledgement of the request
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&PublishResponse::ResponseHeader),    F(&PublishResponse::SubscriptionId),
                          F(&PublishResponse::AvailableSequenceNumbers), F(&PublishResponse::MoreNotifications),
                          F(&PublishResponse::NotificationMessage), F(&PublishResponse::Results),
                          F(&PublishResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

struct RepublishRequest : Record<RepublishRequest> {
    static constexpr std::string_view TypeName = "RepublishRequest";
    tns::RequestHeader RequestHeader;
    uint32_t SubscriptionId = 0;
    uint32_t RetransmitSequenceNumber = 0;

    static constexpr auto Fields() {
        return std::tuple{F(&RepublishRequest::RequestHeader), F(&RepublishRequest::SubscriptionId),
                          F(&RepublishRequest::RetransmitSequenceNumber)};
    }
    std::string String() const override;
};

struct RepublishResponse : Record<RepublishResponse> {
    static constexpr std::string_view TypeName = "RepublishResponse";
    tns::ResponseHeader ResponseHeader;
    tns::NotificationMessage NotificationMessage;

    static constexpr auto Fields() {
        return std::tuple{F(&RepublishResponse::ResponseHeader), F(&RepublishResponse::NotificationMessage)};
    }
    std::string String() const override;
};

// The notification bodies below have no text of their own: in a log they show only as
// the raw extension objects of the message that carries them.
struct MonitoredItemNotification : Record<MonitoredItemNotification> {
    static constexpr std::string_view TypeName = "MonitoredItemNotification";
    uint32_t ClientHandle = 0;
    ua::DataValue Value;

    static constexpr auto Fields() {
        return std::tuple{F(&MonitoredItemNotification::ClientHandle), F(&MonitoredItemNotification::Value)};
    }
};

// Sent inside NotificationData under the type id "i=811".
struct DataChangeNotification : Record<DataChangeNotification> {
    static constexpr std::string_view TypeName = "DataChangeNotification";
    opc::List<MonitoredItemNotification> MonitoredItems;
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&DataChangeNotification::MonitoredItems), F(&DataChangeNotification::DiagnosticInfos)};
    }
};

// Sent inside NotificationData under the type id "i=820", for example with BadTimeout
// when a subscription's lifetime runs out.
struct StatusChangeNotification : Record<StatusChangeNotification> {
    static constexpr std::string_view TypeName = "StatusChangeNotification";
    status_code::StatusCode Status;
    ua::DiagnosticInfo DiagnosticInfo;

    static constexpr auto Fields() {
        return std::tuple{F(&StatusChangeNotification::Status), F(&StatusChangeNotification::DiagnosticInfo)};
    }
};

// The fields of one event, as the subscriptions gather them. Plain data: the server
// never encodes or decodes it.
struct EventFieldList {
    uint32_t ClientHandle = 0;
    opc::List<ua::Variant> EventFields;
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<SubscriptionAcknowledgement>;
extern template class Record<NotificationMessage>;
extern template class Record<PublishRequest>;
extern template class Record<PublishResponse>;
extern template class Record<RepublishRequest>;
extern template class Record<RepublishResponse>;
extern template class Record<MonitoredItemNotification>;
extern template class Record<DataChangeNotification>;
extern template class Record<StatusChangeNotification>;

}  // namespace velmora::tns
