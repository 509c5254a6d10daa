#include "history/hd/korvid/nodes.h"

#include "address_space/node/node.h"
#include "address_space/ui/node_records.h"
#include "history/hd/app_namespace.h"

namespace velmora::hd::korvid {

Error MakeNodes(const ui::ApplicationRef& app, const std::vector<Endpoint>& endpoints, NodeSeriesMap& index) {
    auto ns = hd::NamespaceOf(app);
    if (!ns) return Error::Text("time-series history: the application has no address space");
    index.reserve(16);
    const ua::NodeId objects = ua::NewNodeIdNumeric(0, 85);  // the Objects folder
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const Endpoint& ep = endpoints[i];
        const std::string server = ep.BrowseName.Name.value_or(std::string());
        tns::ObjectNode folder = node::NewFolder(ep.BrowseName);
        ui::SetObjectNode(*ns, folder);
        ui::Organize(*ns, objects, folder.NodeId);
        for (size_t j = 0; j < ep.Bases.size(); ++j) {
            const Base& base = *ep.Bases[j];
            tns::ObjectNode obj = base.ObjectNode(server);
            ui::SetObjectNode(*ns, obj);
            const tns::ReferenceNode organizes = ui::NewReference("i=35", false, obj.NodeId.String());
            ns->AppendReferences(folder.NodeId, std::span(&organizes, 1));
            for (size_t k = 0; k < base.Series.size(); ++k) {
                index[ua::NewNodeIdString(0, server + "_" + base.Name + "_" + base.Series[k].Name).String()] =
                    SeriesIndex{i, j, k};
            }
        }
    }
    return {};
}

}  // namespace velmora::hd::korvid
