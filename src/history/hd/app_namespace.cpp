#include "history/hd/app_namespace.h"

namespace velmora::hd {

// The application object is not part of the build yet; until it is, no back end can
// reach a node store through it.
std::shared_ptr<ui::Namespace> NamespaceOf(const ui::ApplicationRef&) { return nullptr; }

}  // namespace velmora::hd
