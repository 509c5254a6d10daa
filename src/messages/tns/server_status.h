#pragma once
// The records that describe the running server (its status, build information and
// diagnostics counters) and the value records that the standard nodeset carries.
#include <string>

#include "messages/enums/enum_table.h"
#include "messages/tns/record.h"
#include "types/opc/datetime.h"
#include "types/ua/localized_text.h"
#include "types/ua/node_id.h"

namespace velmora::tns {

// Any 32-bit value travels unchanged; the names are constants, never a check.
enum class ServerState : uint32_t {
    Running = 0,
    Failed = 1,
    NoConfiguration = 2,
    Suspended = 3,
    Shutdown = 4,
    Test = 5,
    CommunicationFault = 6,
    Unknown = 7,
};

inline constexpr enums::Name ServerStateNames[] = {
    {0, "Running"}, {1, "Failed"},           {2, "NoConfiguration"}, {3, "Suspended"},
    {4, "Shutdown"}, {5, "Test"}, {6, "CommunicationFault"}, {7, "Unknown"},
};

// The name, or "Invalid" for a value without one.
inline std::string String(ServerState v) {
    return enums::NamedText(ServerStateNames, static_cast<uint32_t>(v), enums::Unnamed::Invalid);
}
inline std::string Text(ServerState v) { return String(v); }

}  // namespace velmora::tns

namespace velmora::opc {
template <>
struct EnumTraits<tns::ServerState> {
    static constexpr const char* Words = "server state: ";
};
}  // namespace velmora::opc

namespace velmora::tns {

struct BuildInfo : Record<BuildInfo> {
    static constexpr std::string_view TypeName = "BuildInfo";
    opc::String ProductUri;
    opc::String ManufacturerName;
    opc::String ProductName;
    opc::String SoftwareVersion;
    opc::String BuildNumber;
    opc::DateTime BuildDate;

    static constexpr auto Fields() {
        return std::tuple{F(&BuildInfo::ProductUri),      F(&BuildInfo::ManufacturerName), F(&BuildInfo::ProductName),
                          F(&BuildInfo::SoftwareVersion), F(&BuildInfo::BuildNumber),      F(&BuildInfo::BuildDate)};
    }
    // The product URI is printed whole: it identifies the build, so it is not shortened
    // the way other URIs in the log are.
    std::string String() const override;
};

struct ServerStatusDataType : Record<ServerStatusDataType> {
    static constexpr std::string_view TypeName = "ServerStatusDataType";
    opc::DateTime StartTime;
    opc::DateTime CurrentTime;
    ServerState State = ServerState::Running;
    tns::BuildInfo BuildInfo;
    uint32_t SecondsTillShutdown = 0;
    ua::LocalizedText ShutdownReason;

    static constexpr auto Fields() {
        return std::tuple{F(&ServerStatusDataType::StartTime),          F(&ServerStatusDataType::CurrentTime),
                          F(&ServerStatusDataType::State),              F(&ServerStatusDataType::BuildInfo),
                          F(&ServerStatusDataType::SecondsTillShutdown), F(&ServerStatusDataType::ShutdownReason)};
    }
    // The times are left out (they change on every read); the shutdown countdown and
    // reason only mean something while shutting down, so they are printed only then.
    std::string String() const override;
};

// Twelve counters, always 48 bytes.
struct ServerDiagnosticsSummaryDataType : Record<ServerDiagnosticsSummaryDataType> {
    static constexpr std::string_view TypeName = "ServerDiagnosticsSummaryDataType";
    uint32_t ServerViewCount = 0;
    uint32_t CurrentSessionCount = 0;
    uint32_t CumulatedSessionCount = 0;
    uint32_t SecurityRejectedSessionCount = 0;
    uint32_t RejectedSessionCount = 0;
    uint32_t SessionTimeoutCount = 0;
    uint32_t SessionAbortCount = 0;
    uint32_t CurrentSubscriptionCount = 0;
    uint32_t CumulatedSubscriptionCount = 0;
    uint32_t PublishingIntervalCount = 0;
    uint32_t SecurityRejectedRequestsCount = 0;
    uint32_t RejectedRequestsCount = 0;

    using S = ServerDiagnosticsSummaryDataType;
    static constexpr auto Fields() {
        return std::tuple{F(&S::ServerViewCount),
                          F(&S::CurrentSessionCount),
                          F(&S::CumulatedSessionCount),
                          F(&S::SecurityRejectedSessionCount),
                          F(&S::RejectedSessionCount),
                          F(&S::SessionTimeoutCount),
                          F(&S::SessionAbortCount),
                          F(&S::CurrentSubscriptionCount),
                          F(&S::CumulatedSubscriptionCount),
                          F(&S::PublishingIntervalCount),
                          F(&S::SecurityRejectedRequestsCount),
                          F(&S::RejectedRequestsCount)};
    }
    std::string String() const override;
};

// The value records below are only ever written: the nodeset loader turns a value of the
// nodeset file into one of them and keeps its encoding as an extension-object body. Nothing
// reads them back, so they have no decoder; the one the codec interface asks for refuses
// plainly rather than pretending to read. They have no debug text either.
template <class R>
struct EncodeOnly : Record<R> {
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf, size_t) override {
        return std::unexpected(Error::Text(Record<R>::Words() + "no binary decoder"));
    }
};

// The description of one method argument.
struct Argument : EncodeOnly<Argument> {
    static constexpr std::string_view TypeName = "Argument";
    opc::String Name;
    ua::NodeId DataType;
    int32_t ValueRank = 0;
    opc::List<uint32_t> ArrayDimensions;
    ua::LocalizedText Description;

    static constexpr auto Fields() {
        return std::tuple{F(&Argument::Name), F(&Argument::DataType), F(&Argument::ValueRank),
                          F(&Argument::ArrayDimensions), F(&Argument::Description)};
    }
};

// One value of an enumeration.
struct EnumValueType : EncodeOnly<EnumValueType> {
    static constexpr std::string_view TypeName = "EnumValueType";
    int64_t Value = 0;
    ua::LocalizedText DisplayName;
    ua::LocalizedText Description;

    static constexpr auto Fields() {
        return std::tuple{F(&EnumValueType::Value), F(&EnumValueType::DisplayName), F(&EnumValueType::Description)};
    }
};

// An engineering unit.
struct EUInformation : EncodeOnly<EUInformation> {
    static constexpr std::string_view TypeName = "EUInformation";
    opc::String NamespaceUri;
    int32_t UnitId = 0;
    ua::LocalizedText DisplayName;
    ua::LocalizedText Description;

    static constexpr auto Fields() {
        return std::tuple{F(&EUInformation::NamespaceUri), F(&EUInformation::UnitId), F(&EUInformation::DisplayName),
                          F(&EUInformation::Description)};
    }
};

// Always 16 bytes; callers size its body with this constant.
struct Range : EncodeOnly<Range> {
    static constexpr std::string_view TypeName = "Range";
    static constexpr size_t Size = 16;
    double Low = 0;
    double High = 0;

    static constexpr auto Fields() { return std::tuple{F(&Range::Low), F(&Range::High)}; }
};

// Each record's codec is compiled once, in its own source file.
extern template class Record<BuildInfo>;
extern template class Record<ServerStatusDataType>;
extern template class Record<ServerDiagnosticsSummaryDataType>;
extern template class Record<Argument>;
extern template class Record<EnumValueType>;
extern template class Record<EUInformation>;
extern template class Record<Range>;

}  // namespace velmora::tns
