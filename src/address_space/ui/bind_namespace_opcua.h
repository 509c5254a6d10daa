#pragma once
// Fills the standard Server object of namespace 0 (status, build information,
// capabilities, operation limits, history capabilities, diagnostics) from the
// application object.
#include "address_space/ui/application.h"

namespace velmora::ui {

// Each bound node that is in the store (its NodeClass is not 0) gets its Value written
// once, from the application's status record, capabilities and diagnostics as they are
// now, keeping the node's status and time-stamps. Three nodes instead get read hooks
// that write a fresh Value just before every read or sample: NamespaceArray ("i=2255",
// the address space's namespace table), ServerArray ("i=2254", the application URI) and
// ServerStatus/CurrentTime ("i=2258", the application's CurrentTime). Nothing is bound
// without an address space, and no hook without an event manager; nothing fails.
//
// Values the standard's types require, where a literal reading would publish others:
// the diagnostics summary goes out under its binary encoding id "i=861" (clients decode
// by that id), MaxReturnDataValues and MaxReturnEventValues are UInt32 variables and
// get 0, and RedundancySupport gets 0 (None), a value of its enumeration.
void BindNamespaceOPCUA(Application& app);

}  // namespace velmora::ui
