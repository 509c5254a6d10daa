#pragma once
// The server assembly as the build reaches it: the default server description with the
// settings the build fixes, assembled into the application and its processing chain.
#include <expected>

#include "app/config_build.h"
#include "platform/error.h"

namespace velmora::project {

// The installation setting (velmora.settings) that accepts every valid client
// certificate without the trust list: "true", "1" or "yes" turns it on.
inline constexpr std::string_view AcceptAllClientCertificatesKey = "AcceptAllClientCertificates";
// Whether the running installation's settings turn it on (unreadable settings: no).
bool AcceptAllClientCertificatesSetting();
// The installation setting that caps the OPC UA connections of one remote address (a
// positive whole number); absent or unreadable: a quarter of the server's connection cap.
inline constexpr std::string_view MaxConnectionsPerAddressKey = "MaxConnectionsPerAddress";
size_t MaxConnectionsPerAddressSetting();
// The installation setting that caps how many requests a time-series connection sends
// ahead before it reads their answers (a whole number from 1 to 1024; 1 sends each request
// after the answer of the one before, for a server that reads one request at a time);
// absent or unreadable: TimeSeriesPipelineDepthDefault.
inline constexpr std::string_view TimeSeriesPipelineDepthKey = "TimeSeriesPipelineDepth";
inline constexpr size_t TimeSeriesPipelineDepthDefault = 32;
size_t TimeSeriesPipelineDepthSetting();

// One listening endpoint at the settings' address and path (an empty host listens on
// every interface); the nodeset file, the message logger with its line limit, the browse
// limits, the product name and version; the endpoint's certificate files and close
// reply; the client trust list and its accept-all switch (a WARNING when on); the fall-through of hosts, logger, line limit and dial delay.
[[nodiscard]] std::expected<AssembledT, Error> AssembleServer(const ServerSettingsT& s);

}  // namespace velmora::project
