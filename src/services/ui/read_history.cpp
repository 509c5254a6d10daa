/*
 * Turns the encoded details of a history read into a typed record and lets that record's type pick
 * the database operation. The type id is resolved through the address space to a plain node id,
 * the registry makes an empty record for it, and the record decodes itself from the body. A step
 * that fails ends the whole request before the database is asked to read.
 */
#include "services/ui/read_history.h"

#include "address_space/ui/application.h"
#include "address_space/ui/history_database.h"
#include "address_space/ui/type_queries.h"
#include "messages/tns/registry.h"
#include "types/status_code/status_codes.h"

namespace velmora::ui {

namespace sc = status_code;

std::expected<tns::HistoryReadResponse, velmora::Error> ReadHistoryOfNodes(const RequestContext& ctx,
                                                                           const std::shared_ptr<Application>& app,
                                                                           const tns::HistoryReadRequest& req) {
    // A null application gets the same answer as one without a history database.
    std::shared_ptr<HistoryDatabase> db = app ? app->GetHistoryDatabase() : nullptr;
    if (!db) return std::unexpected(sc::BadHistoryOperationUnsupported.ToError());
    std::shared_ptr<ui::AddressSpace> as = app->AddressSpace();
    if (!as) return std::unexpected(sc::BadInternalError.ToError());
    UnexpandedResult typeId = Unexpanded(*as, req.HistoryReadDetails.TypeId);
    if (!typeId.Found) return std::unexpected(sc::BadNodeIdUnknown.ToError());
    auto made = tns::New(typeId.NodeId);
    if (!made) return std::unexpected(made.error());
    // An absent body is decoded as zero bytes, leaving it to the record's decoder whether that is
    // an error.
    static const opc::Bytes kNoBody;
    const opc::Bytes& body = req.HistoryReadDetails.Body ? *req.HistoryReadDetails.Body : kNoBody;
    if (auto r = (*made)->UnmarshalDefaultBinary(body, 0); !r) return std::unexpected(r.error());

    // Borrowed from `made`, which owns the record until this function returns.
    const opc::UA* details = made->get();
    // A cast to the wrong type gives null and falls through to the next: ReadAtTimeDetails fails
    // three casts and matches the fourth.
    if (const auto* d = dynamic_cast<const tns::ReadEventDetails*>(details)) return db->ReadEvent(ctx, app, req, *d);
    if (const auto* d = dynamic_cast<const tns::ReadRawModifiedDetails*>(details))
        return db->ReadRawModified(ctx, app, req, *d);
    if (const auto* d = dynamic_cast<const tns::ReadProcessedDetails*>(details))
        return db->ReadProcessed(ctx, app, req, *d);
    if (const auto* d = dynamic_cast<const tns::ReadAtTimeDetails*>(details)) return db->ReadAtTime(ctx, app, req, *d);
    if (const auto* d = dynamic_cast<const tns::ReadAnnotationDataDetails*>(details))
        return db->ReadAnnotationData(ctx, app, req, *d);
    return std::unexpected(sc::BadHistoryOperationInvalid.ToError());
}

}  // namespace velmora::ui
