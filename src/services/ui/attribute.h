#pragma once
// Reading and writing one attribute of one node, as the Read and Write services and the
// sampling of monitored items do it: the node-class and access checks, the requested
// time-stamps, the write hooks and the history insert of historizing variables.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "address_space/ui/block_cache.h"
#include "address_space/ui/namespace.h"
#include "address_space/ui/request_context.h"
#include "messages/enums/node_class.h"
#include "messages/tns/history_update.h"
#include "messages/tns/read_write.h"
#include "types/status_code/status_code.h"
#include "types/ua/data_value.h"

namespace velmora::ui {

class Application;

// Whether a node of `nodeClass` has the attribute and, for the Value of a Variable,
// whether its AccessLevel allows reading (CurrentRead). Good, BadAttributeIdInvalid,
// BadNotReadable, BadNodeIdUnknown for class 0 (a node that does not exist), or
// BadNodeClassInvalid for any other class outside the eight.
status_code::StatusCode CheckNode(const Namespace& ns, const ua::NodeId& id, uint32_t attributeId,
                                  node_class::NodeClass nodeClass);

// What a session holding `roles` may do with a node (null: the server itself, bound by
// the node's UserAccessLevel and UserWriteMask alone). The levels and the mask are the
// node's AccessLevel and WriteMask, narrowed to what the roles' permissions grant when
// the node has RolePermissions, and otherwise to its own UserAccessLevel and
// UserWriteMask. Reading is not narrowed: the read bits are the AccessLevel's.
uint8_t UserAccessLevel(const Namespace& ns, const ua::NodeId& id, const std::vector<ua::NodeId>* roles);
uint32_t UserWriteMask(const Namespace& ns, const ua::NodeId& id, const std::vector<ua::NodeId>* roles);
// A read value of UserAccessLevel or UserWriteMask turned into what the session holding
// `roles` may do; any other value, and a refused one, is left as it is.
void SetUserRights(const Namespace& ns, const tns::ReadValueId& id, const std::vector<ua::NodeId>& roles,
                   SharedDataValue& dv);

// The attribute as stored, with the time-stamp bits that `timestampsToReturn` asks for
// added to its mask (never cleared: a stored time-stamp always comes back). A server
// time-stamp asked for (Server, Both) is `readTime`, the time of the read, unless the node
// holds one of its own (a read hook that stamps its source's time); a source time-stamp is
// the stored one. An unknown `timestampsToReturn` sets the status
// BadTimestampsToReturnInvalid and keeps the value.
// A refused attribute gives a data value holding only the CheckNode status. A named
// encoding other than the binary one is refused (BadDataEncodingUnsupported for the XML
// and JSON encodings, BadDataEncodingInvalid for any other name), and an index range gives
// that part of the value, or refuses it as ua::ApplyRange does (BadIndexRangeInvalid for
// a text outside the grammar); a refusal is a data value holding only its status.
ua::DataValue ReadNode(const Namespace& ns, uint32_t timestampsToReturn, const tns::ReadValueId& id,
                       const opc::DateTime& readTime);
// ReadNode of a node already read: `node` as ReadNodeAttribute gave it for id's attribute.
ua::DataValue ReadNode(NodeAttribute node, uint32_t timestampsToReturn, const tns::ReadValueId& id,
                       const opc::DateTime& readTime);
// ReadNode sharing the stored Variant instead of copying it.
SharedDataValue ReadNodeShared(const Namespace& ns, uint32_t timestampsToReturn, const tns::ReadValueId& id,
                               const opc::DateTime& readTime);
// Whether `timestampsToReturn` asks for a server time-stamp, and so for the time of the
// read: callers read the clock once for a whole request, and not at all without it.
constexpr bool AsksServerTimestamp(uint32_t timestampsToReturn) {
    return timestampsToReturn == 1 || timestampsToReturn == 2;
}

// The Read service's reply: a ReadResponse whose results share the store's Variants, so a
// read of many values copies none of them. It is written, sized and printed exactly as
// the ReadResponse of the same fields, and decodes from its bytes.
class SharedReadResponse final : public opc::UA {
public:
    static constexpr std::string_view TypeName = "ReadResponse";
    // A reply is made and freed for every Read, most of them of one value: that one value's
    // list comes from the thread's cache of blocks, not the heap.
    using ResultList = std::vector<SharedDataValue, BlockCacheAllocator<SharedDataValue>>;

    tns::ResponseHeader ResponseHeader;
    ResultList Results;  // one per ReadValueId, in request order
    opc::List<ua::DiagnosticInfo> DiagnosticInfos;

    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override;
    size_t SizeDefaultBinary() const override;
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override;
    std::string String() const override;

    // The same reply with copied values.
    tns::ReadResponse ToReadResponse() const;
};

// Writes one value and gives its status. A node that does not exist gives
// BadNodeIdUnknown. After the node-class, access and write-mask checks, a non-empty
// index range is refused with BadWriteNotSupported (a part of an array must never
// replace the whole), and a Value that the variable's DataType, ValueRank or
// ArrayDimensions do not admit with BadTypeMismatch. The Value of a historizing variable goes to the
// node's write hook when it has one; a failing hook answers its status (BadInternalError
// when the error carries none) and leaves the node's value as it was. Without a hook it
// goes to the history database (Historize) as an Insert: a value the history refuses is
// refused with its reason and leaves the node's value as it was (a history that keeps
// none of the node, BadHistoryOperationUnsupported, refuses nothing).
// With the session's roles in `ctx`, a Value the session may not write (UserAccessLevel),
// or an attribute outside its UserWriteMask, is refused BadUserAccessDenied.
status_code::StatusCode WriteValue(const RequestContext& ctx, const std::shared_ptr<Application>& app,
                                   const tns::WriteValue& value);

// One status per value of NodesToWrite, in order; only Results is filled. Every value is
// written in the one context `ctx` of the request.
tns::WriteResponse Write(const RequestContext& ctx, const std::shared_ptr<Application>& app,
                         const tns::WriteRequest& req);

// The history insert of a written value: UpdateData of the application's history
// database, or a result of BadHistoryOperationUnsupported when it has none.
tns::HistoryUpdateResult Historize(const RequestContext& ctx, const std::shared_ptr<Application>& app,
                                   const tns::HistoryUpdateRequest& req, const tns::UpdateDataDetails& details);

}  // namespace velmora::ui
