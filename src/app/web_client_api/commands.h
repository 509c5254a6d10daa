#pragma once
// The packet "exec": the browser client's commands to the running program (build, run and
// stop the OPC UA server, read the run state and the long operations, list the library
// types, copy time-series objects into the OPC tree, list or drop OPC UA connections).
//
// A command that needs a run state holds the project's command lock from its test of the
// state to its end, so that no two of them, nor a document change, overlap; "getState"
// takes it only to read the state. A command runs in its packet's worker thread, so a long
// one (a build, a copy) delays only its own reply.
#include "app/web_client_api/ws.h"

namespace velmora::web_client_api::commands {

// The "exec" handler on the objects `o`: the project o.Prj, whose store is o.Prj.DB; a
// build starts from o.Build, a copy into the OPC tree joins names with
// o.Cfg.OpcPathSeparator.
void Exec(ObjectsT& o, SessionT& s, const InPacketT& in, web_api_types::OutPacketT& out);

}  // namespace velmora::web_client_api::commands
