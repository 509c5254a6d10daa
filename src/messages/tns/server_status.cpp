/*
 * Builds the log texts of the server status, build and diagnostics records, and instantiates the
 * codecs for them and for the encode-only value records.
 */
#include "messages/tns/server_status.h"

#include "types/opc/text.h"

namespace velmora::tns {

std::string BuildInfo::String() const {
    return "BI{" + opc::Text(ProductUri) + " " + opc::Text(ManufacturerName) + " " + opc::Text(ProductName) + " " +
           opc::Text(SoftwareVersion) + " " + opc::Text(BuildNumber) + " " + BuildDate.RFC3339() + "}";
}

std::string ServerStatusDataType::String() const {
    // The namespace is spelled out because the member String hides the free function of that name.
    std::string s = "SSDT{" + tns::String(State) + " " + BuildInfo.String();
    if (State == ServerState::Shutdown) {
        s += " " + std::to_string(SecondsTillShutdown) + " " + ShutdownReason.String();
    }
    return s + "}";
}

std::string ServerDiagnosticsSummaryDataType::String() const {
    std::string s = "SDSDT{";
    bool first = true;
    // The comma fold runs left to right, so the counters print in Fields() order; first drops the
    // space before the first one only.
    std::apply(
        [&](const auto&... f) {
            ((s += (first ? "" : " ") + std::to_string(this->*(f.Member)), first = false), ...);
        },
        Fields());
    return s + "}";
}

// The header's extern declarations rely on these definitions to link.
template class Record<BuildInfo>;
template class Record<ServerStatusDataType>;
template class Record<ServerDiagnosticsSummaryDataType>;
template class Record<Argument>;
template class Record<EnumValueType>;
template class Record<EUInformation>;
template class Record<Range>;

}  // namespace velmora::tns
