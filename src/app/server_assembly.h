#pragma once
// The server assembly as the build reaches it: the default server description with the
// settings the build fixes, assembled into the application and its processing chain.
//
// The assembly reads no file: what the installation's settings say for it comes in its
// settings record, which start-up fills once (ProgramBuildEnv) from the settings it read.
#include <expected>

#include "app/config_build.h"
#include "app/users/users.h"
#include "platform/error.h"
#include "platform/settings.h"

namespace velmora::project {

// The installation setting (velmora.settings) that accepts every valid client
// certificate without the trust list: "true", "1" or "yes" turns it on.
inline constexpr std::string_view AcceptAllClientCertificatesKey = "AcceptAllClientCertificates";
// Whether the settings `s` turn it on (absent: no).
bool AcceptAllClientCertificatesSetting(const settings::Settings& s);
// The installation setting that caps the OPC UA connections of one remote address (a
// positive whole number); absent or unreadable: a quarter of the server's connection cap.
inline constexpr std::string_view MaxConnectionsPerAddressKey = "MaxConnectionsPerAddress";
size_t MaxConnectionsPerAddressSetting(const settings::Settings& s);
// The installation setting that caps how many requests a time-series connection sends
// ahead before it reads their answers (a whole number from 1 to 1024; 1 sends each request
// after the answer of the one before, for a server that reads one request at a time);
// absent or unreadable: TimeSeriesPipelineDepthDefault (config_build.h).
inline constexpr std::string_view TimeSeriesPipelineDepthKey = "TimeSeriesPipelineDepth";
size_t TimeSeriesPipelineDepthSetting(const settings::Settings& s);

// What every build of the program starts from: this assembly, the three settings above
// read from `s`, and user-name logins checked against `users`, which outlive every
// server built.
[[nodiscard]] BuildEnvT ProgramBuildEnv(const settings::Settings& s, const users::LoginsT& users);

// One listening endpoint at the settings' address and path (an empty host listens on
// every interface); the nodeset file, the message logger with its line limit, the browse
// limits, the product name and version; the endpoint's certificate files and close
// reply; the client trust list, its accept-all switch (a WARNING when on), the cap per
// remote address and the user check; the fall-through of hosts, logger, line limit and
// dial delay.
[[nodiscard]] std::expected<AssembledT, Error> AssembleServer(const ServerSettingsT& s);

}  // namespace velmora::project
