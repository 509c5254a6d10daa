/*
 * Builds a namespace with both of its stores and removes a node from the two of them. New runs
 * Init before handing the namespace out, because every operation, Delete included, calls the
 * stores directly.
 */
#include "address_space/node_provider_static/node_provider_static.h"

#include "address_space/attribute_provider/attribute_provider.h"
#include "address_space/reference_database_map/reference_database_map.h"

namespace velmora::node_provider_static {

void Namespace::Init(size_t capacity) {
    // A store handed in earlier keeps its contents.
    if (!AttributeProvider) AttributeProvider = attribute_provider::New(capacity);
    if (!ReferenceDatabase) ReferenceDatabase = reference_database_map::New(capacity);
}

void Namespace::Delete(const ua::NodeId& id) {
    AttributeProvider->Delete(id);
    ReferenceDatabase->Delete(id);
}

std::shared_ptr<Namespace> New(size_t capacity) {
    auto ns = std::make_shared<Namespace>();
    ns->Init(capacity);
    return ns;
}

}  // namespace velmora::node_provider_static
