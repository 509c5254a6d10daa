/*
 * Declares the request and response messages of five subscription services, plus the
 * per-subscription result a transfer returns. Each struct names itself as the template argument of
 * its Record base and supplies a TypeName, a Fields() tuple of members and a String() override for
 * debug text. A create response brings the SubscriptionId by which the modify, publishing mode,
 * transfer and delete requests later name the subscription. Intervals and counts in requests are
 * wishes; the Revised members of the responses hold what the server settled on.
 */
#pragma once
// Creating, changing, transferring and deleting subscriptions. The publishing cycle
// itself is in publish.h.
#include <string>

#include "messages/tns/headers.h"
#include "messages/tns/record.h"
#include "types/status_code/status_code.h"
#include "types/ua/diagnostic_info.h"

namespace velmora::tns {

struct CreateSubscriptionRequest : Record<CreateSubscriptionRequest> {
    static constexpr std::string_view TypeName = "CreateSubscriptionRequest";
    // The tns:: prefix is needed because the member takes the type's own name; unqualified, that
    // name would change meaning inside the struct.
    tns::RequestHeader RequestHeader;
    double RequestedPublishingInterval = 0;  // milliseconds
    // Counted in publishing intervals, not in time: at 500 ms, a count of 60 lets 30 seconds pass
    // without a publish request before the subscription expires.
    uint32_t RequestedLifetimeCount = 0;
    // Also counted in intervals: at 500 ms, 10 means a keep-alive after 5 quiet seconds. OPC UA
    // wants the lifetime count to be at least three times this.
    uint32_t RequestedMaxKeepAliveCount = 0;
    // Zero means no limit on the notifications in one publish response.
    uint32_t MaxNotificationsPerPublish = 0;
    bool PublishingEnabled = false;
    uint8_t Priority = 0;

    // The order follows the declarations above and the field order of the OPC UA structure, which
    // matters because the binary encoding carries no field names. A new member needs an entry at
    // the matching place, or code that walks the tuple will not see it.
    static constexpr auto Fields() {
        return std::tuple{F(&CreateSubscriptionRequest::RequestHeader),
                          F(&CreateSubscriptionRequest::RequestedPublishingInterval),
                          F(&CreateSubscriptionRequest::RequestedLifetimeCount),
                          F(&CreateSubscriptionRequest::RequestedMaxKeepAliveCount),
                          F(&CreateSubscriptionRequest::MaxNotificationsPerPublish),
                          F(&CreateSubscriptionRequest::PublishingEnabled), F(&CreateSubscriptionRequest::Priority)};
    }
    std::string String() const override;
};

struct CreateSubscriptionResponse : Record<CreateSubscriptionResponse> {
    static constexpr std::string_view TypeName = "CreateSubscriptionResponse";
    tns::ResponseHeader ResponseHeader;
    uint32_t SubscriptionId = 0;
    // Compute client timers from the revised values: 100 ms requested but 250 ms granted, with a
    // keep-alive count of 10, gives 2.5 seconds and not 1.
    double RevisedPublishingInterval = 0;  // milliseconds
    uint32_t RevisedLifetimeCount = 0;
    uint32_t RevisedMaxKeepAliveCount = 0;

    static constexpr auto Fields() {
        return std::tuple{F(&CreateSubscriptionResponse::ResponseHeader), F(&CreateSubscriptionResponse::SubscriptionId),
                          F(&CreateSubscriptionResponse::RevisedPublishingInterval),
                          F(&CreateSubscriptionResponse::RevisedLifetimeCount),
                          F(&CreateSubscriptionResponse::RevisedMaxKeepAliveCount)};
    }
    std::string String() const override;
};

// Unlike the create request this has no PublishingEnabled; SetPublishingModeRequest changes that.
// The settings are sent anew, so a count left at its default asks for 0, not for the old value.
struct ModifySubscriptionRequest : Record<ModifySubscriptionRequest> {
    static constexpr std::string_view TypeName = "ModifySubscriptionRequest";
    tns::RequestHeader RequestHeader;
    uint32_t SubscriptionId = 0;
    double RequestedPublishingInterval = 0;  // milliseconds
    uint32_t RequestedLifetimeCount = 0;
    uint32_t RequestedMaxKeepAliveCount = 0;
    uint32_t MaxNotificationsPerPublish = 0;
    uint8_t Priority = 0;

    static constexpr auto Fields() {
        return std::tuple{F(&ModifySubscriptionRequest::RequestHeader), F(&ModifySubscriptionRequest::SubscriptionId),
                          F(&ModifySubscriptionRequest::RequestedPublishingInterval),
                          F(&ModifySubscriptionRequest::RequestedLifetimeCount),
                          F(&ModifySubscriptionRequest::RequestedMaxKeepAliveCount),
                          F(&ModifySubscriptionRequest::MaxNotificationsPerPublish),
                          F(&ModifySubscriptionRequest::Priority)};
    }
    std::string String() const override;
};

// The id is not echoed, so the caller has to keep it from the request this answers.
struct ModifySubscriptionResponse : Record<ModifySubscriptionResponse> {
    static constexpr std::string_view TypeName = "ModifySubscriptionResponse";
    tns::ResponseHeader ResponseHeader;
    double RevisedPublishingInterval = 0;  // milliseconds
    uint32_t RevisedLifetimeCount = 0;
    uint32_t RevisedMaxKeepAliveCount = 0;

    static constexpr auto Fields() {
        return std::tuple{F(&ModifySubscriptionResponse::ResponseHeader),
                          F(&ModifySubscriptionResponse::RevisedPublishingInterval),
                          F(&ModifySubscriptionResponse::RevisedLifetimeCount),
                          F(&ModifySubscriptionResponse::RevisedMaxKeepAliveCount)};
    }
    std::string String() const override;
};

struct SetPublishingModeRequest : Record<SetPublishingModeRequest> {
    static constexpr std::string_view TypeName = "SetPublishingModeRequest";
    tns::RequestHeader RequestHeader;
    bool PublishingEnabled = false;
    // A List can be absent as well as empty, so test it before dereferencing. The one flag applies
    // to all ids; mixed changes take two requests.
    opc::List<uint32_t> SubscriptionIds;

    static constexpr auto Fields() {
        return std::tuple{F(&SetPublishingModeRequest::RequestHeader), F(&SetPublishingModeRequest::PublishingEnabled),
                          F(&SetPublishingModeRequest::SubscriptionIds)};
    }
    std::string String() const override;
};

struct SetPublishingModeResponse : Record<SetPublishingModeResponse> {
    static constexpr std::string_view TypeName = "SetPublishingModeResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<status_code::StatusCode> Results;  // one per requested subscription
    // Can be empty while Results is not, since OPC UA returns diagnostics only on request; check
    // the size before using a Results index here.
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&SetPublishingModeResponse::ResponseHeader), F(&SetPublishingModeResponse::Results),
                          F(&SetPublishingModeResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

struct TransferSubscriptionsRequest : Record<TransferSubscriptionsRequest> {
    static constexpr std::string_view TypeName = "TransferSubscriptionsRequest";
    tns::RequestHeader RequestHeader;
    opc::List<uint32_t> SubscriptionIds;
    // Set it when the client taking over has no earlier values to build on; otherwise it hears
    // only of changes.
    bool SendInitialValues = false;

    static constexpr auto Fields() {
        return std::tuple{F(&TransferSubscriptionsRequest::RequestHeader), F(&TransferSubscriptionsRequest::SubscriptionIds),
                          F(&TransferSubscriptionsRequest::SendInitialValues)};
    }
    std::string String() const override;
};

// Declared ahead of TransferSubscriptionsResponse, which holds a list of it. The status is per
// subscription, so one can fail while others in the same call move.
struct TransferResult : Record<TransferResult> {
    static constexpr std::string_view TypeName = "TransferResult";
    status_code::StatusCode StatusCode;
    // Notifications still held for retransmission, which the new session can fetch with Republish.
    opc::List<uint32_t> AvailableSequenceNumbers;

    static constexpr auto Fields() {
        return std::tuple{F(&TransferResult::StatusCode), F(&TransferResult::AvailableSequenceNumbers)};
    }
    std::string String() const override;
};

struct TransferSubscriptionsResponse : Record<TransferSubscriptionsResponse> {
    static constexpr std::string_view TypeName = "TransferSubscriptionsResponse";
    tns::ResponseHeader ResponseHeader;
    opc::List<TransferResult> Results;
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&TransferSubscriptionsResponse::ResponseHeader), F(&TransferSubscriptionsResponse::Results),
                          F(&TransferSubscriptionsResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

struct DeleteSubscriptionsRequest : Record<DeleteSubscriptionsRequest> {
    static constexpr std::string_view TypeName = "DeleteSubscriptionsRequest";
    tns::RequestHeader RequestHeader;
    opc::List<uint32_t> SubscriptionIds;

    static constexpr auto Fields() {
        return std::tuple{F(&DeleteSubscriptionsRequest::RequestHeader), F(&DeleteSubscriptionsRequest::SubscriptionIds)};
    }
    std::string String() const override;
};

struct DeleteSubscriptionsResponse : Record<DeleteSubscriptionsResponse> {
    static constexpr std::string_view TypeName = "DeleteSubscriptionsResponse";
    tns::ResponseHeader ResponseHeader;
    // A good status in the response header does not speak for these entries; each deletion
    // succeeds or fails by itself.
    opc::List<status_code::StatusCode> Results;  // one per requested subscription
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    static constexpr auto Fields() {
        return std::tuple{F(&DeleteSubscriptionsResponse::ResponseHeader), F(&DeleteSubscriptionsResponse::Results),
                          F(&DeleteSubscriptionsResponse::DiagnosticInfos)};
    }
    std::string String() const override;
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<CreateSubscriptionRequest>;
// An extern template declaration keeps including sources from instantiating the class implicitly,
// so each needs a matching template class definition in one source. A record added here without it
// fails at link time.
extern template class Record<CreateSubscriptionResponse>;
extern template class Record<ModifySubscriptionRequest>;
extern template class Record<ModifySubscriptionResponse>;
extern template class Record<SetPublishingModeRequest>;
extern template class Record<SetPublishingModeResponse>;
extern template class Record<TransferSubscriptionsRequest>;
extern template class Record<TransferResult>;
extern template class Record<TransferSubscriptionsResponse>;
extern template class Record<DeleteSubscriptionsRequest>;
extern template class Record<DeleteSubscriptionsResponse>;

}  // namespace velmora::tns
