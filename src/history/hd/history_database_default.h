#pragma once
// The back end that supports nothing: the server assembly's choice for every history
// type name it does not know. It keeps the interface's bodies: each read answers every
// node BadHistoryOperationUnsupported and each update answers that status with no
// operation results.
#include "address_space/ui/history_database.h"

namespace velmora::history_database_default {

class HistoryDatabase final : public ui::HistoryDatabase {};

}  // namespace velmora::history_database_default
