/*
 * Goes from application through address space to namespace, testing each pointer before it is
 * followed.
 */
#include "history/hd/app_namespace.h"

#include "address_space/ui/application.h"

namespace velmora::hd {

std::shared_ptr<ui::Namespace> NamespaceOf(const ui::ApplicationRef& app) {
    if (!app) return nullptr;
    auto as = app->AddressSpace();
    return as ? as->Namespace() : nullptr;
}

}  // namespace velmora::hd
