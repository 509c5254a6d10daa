#pragma once
// The one interface behind which the server keeps the history of its variables. Every
// history back end implements it; the application object holds one and closes it when
// the server stops.
//
// Life of a back end over one run: Init and Open on the thread that runs the server,
// before any endpoint accepts a connection; then reads and updates from many connection
// threads at once; then Close on the stopping thread after the run context is cancelled,
// while connection threads may still be inside a read. A stopped server may run again
// and call Init and Open on the same back end with a new run context.
//
// Init and Open take the server's run context. Every read and update takes the context of
// the request that asks for it (ui::RequestContext): the History Read and History Update
// services build one per request, and a Write one for the history inserts of its values;
// a back end whose storage calls take a run context hands them the request's (ctx.Stop).
//
// Only Init, Open and Close fail with an error. Reads and updates never fail as a whole:
// a node that cannot be served gets a Bad status in its own result. A read answers one
// result per node to read, in request order, for every read kind, so that the results
// always line up with the nodes (a back end that does not serve a kind answers each node
// with a Bad status: BadHistoryOperationUnsupported, or Bad from the time-series back end). The response header of a read is not used: the
// History Read service puts its own in its place.
//
// The records arrive as const references: the back end never changes the caller's
// request, which is what passing them by value would otherwise guarantee.
#include <memory>
#include <stop_token>
#include <vector>

#include "address_space/ui/request_context.h"
#include "messages/tns/history_read.h"
#include "messages/tns/history_update.h"
#include "platform/error.h"
#include "types/status_code/status_codes.h"

namespace velmora::tns {
struct WriteValue;
}  // namespace velmora::tns

namespace velmora::ui {

class Application;

// The application argument may be empty; a back end that needs it (to find a node's
// data type, say) then answers those nodes Bad.
using ApplicationRef = std::shared_ptr<Application>;

// What a back end does with the history of data values, as the Server object publishes
// it (HistoryServerCapabilities): each flag true only where the back end does it.
struct HistoryCapabilities {
    bool AccessData = false;    // raw reads answer stored values
    bool InsertData = false;    // UpdateData stores values at times that hold none
    bool ReplaceData = false;   // UpdateData replaces the value stored at a time
    bool UpdateData = false;    // UpdateData inserts or replaces as the time requires
    bool DeleteRaw = false;     // DeleteRawModified removes the values of a range
    bool DeleteAtTime = false;  // values are deleted at given times

    // What either does.
    HistoryCapabilities& operator|=(const HistoryCapabilities& o) {
        AccessData |= o.AccessData;
        InsertData |= o.InsertData;
        ReplaceData |= o.ReplaceData;
        UpdateData |= o.UpdateData;
        DeleteRaw |= o.DeleteRaw;
        DeleteAtTime |= o.DeleteAtTime;
        return *this;
    }
    bool operator==(const HistoryCapabilities&) const = default;
};

// Every operation has a body that serves nothing, so a back end writes only what it
// serves: Init, Open and Close succeed doing nothing; each read and each update answers
// what UnsupportedRead and UnsupportedUpdate make. Those two are the one place a back end
// whose answer to an operation it does not serve differs says so. The bodies are inline:
// the application object and its tests hold back ends through this interface without
// linking the history library.
class HistoryDatabase {
public:
    virtual ~HistoryDatabase() = default;

    // What the back end does, asked whenever the Server object's history capabilities are
    // read; by default nothing.
    virtual HistoryCapabilities Capabilities() const { return {}; }
    // Releases the back end's connections; called once per stop.
    [[nodiscard]] virtual velmora::Error Close() { return {}; }
    // Deletes the details' node's values in the time domain of a raw read with the same
    // start and end (ReadRawModified: the start in, the end out, either way; start equal
    // to end, the values at that time): exactly what such a read returns goes. Good when
    // values went, BadNoData when none were there; a failure is the result's own status.
    // No operation results, except where a back end says otherwise.
    virtual tns::HistoryUpdateResult DeleteRawModified(const RequestContext& /*ctx*/, const ApplicationRef& /*app*/,
                                                       const tns::HistoryUpdateRequest& /*req*/,
                                                       const tns::DeleteRawModifiedDetails& /*details*/) {
        return UnsupportedUpdate();
    }
    // Prepares the back end against the built application; once per run, before Open.
    [[nodiscard]] virtual velmora::Error Init(std::stop_token /*ctx*/, const ApplicationRef& /*app*/) { return {}; }
    // Connects to the storage and starts the back end's own threads, which end when `ctx`
    // is cancelled. `ctx` stays valid for the whole run.
    [[nodiscard]] virtual velmora::Error Open(std::stop_token /*ctx*/) { return {}; }
    virtual tns::HistoryReadResponse ReadAnnotationData(const RequestContext& /*ctx*/, const ApplicationRef& /*app*/,
                                                        const tns::HistoryReadRequest& req,
                                                        const tns::ReadAnnotationDataDetails& /*details*/) {
        return UnsupportedRead(req);
    }
    virtual tns::HistoryReadResponse ReadAtTime(const RequestContext& /*ctx*/, const ApplicationRef& /*app*/,
                                                const tns::HistoryReadRequest& req,
                                                const tns::ReadAtTimeDetails& /*details*/) {
        return UnsupportedRead(req);
    }
    virtual tns::HistoryReadResponse ReadEvent(const RequestContext& /*ctx*/, const ApplicationRef& /*app*/,
                                               const tns::HistoryReadRequest& req,
                                               const tns::ReadEventDetails& /*details*/) {
        return UnsupportedRead(req);
    }
    virtual tns::HistoryReadResponse ReadProcessed(const RequestContext& /*ctx*/, const ApplicationRef& /*app*/,
                                                   const tns::HistoryReadRequest& req,
                                                   const tns::ReadProcessedDetails& /*details*/) {
        return UnsupportedRead(req);
    }
    // Raw history of every node of the request's NodesToRead. Every back end that serves
    // it reads and pages by the same rules, which hd/raw_pages implements once:
    // - Times: an unset time is the zero date 1601-01-01. A set time counts in Unix
    //   nanoseconds; one outside their signed 64-bit range stands for the end of the
    //   range on its side, so a far-future end reads to the newest value.
    // - Which values (the time domain, OPC UA Part 11 3.1.8): with start and end, those
    //   from the start time, included, to the end time, left out, whichever way the read
    //   runs, so reads of ranges that meet give each value once; start equal to end reads
    //   the values at that time. With one time and a count, from that time, included, on;
    //   neither time, or one time without a count, is no read: the node is Bad.
    // - Deletes: DeleteRawModified removes over the same domain. hd::DeleteSpan
    //   (hd/raw_pages.h) turns the details' times into the domain's two times, both
    //   included (the end time less 1 ns toward the start), rounded inward to the store's
    //   grain, and each store deletes between them with bounds of its own that include
    //   both: PostgreSQL's statement with >= and <= on whole microseconds, the time-series
    //   server's DataDeleteRows (its first time to its second, both included) with the
    //   span's ends as they are, the memory back end over its rows' times.
    // - Order: oldest first, or newest first when the end lies before the start or only
    //   the end is given.
    // - Pages: a page holds at most NumValuesPerNode values (0: no limit) and at most the
    //   server's MaxReturnDataValues (ui::ServerCapabilities, taken from the application
    //   argument; 0 or no application: no cap). When more values remain, the node's
    //   result carries resume bytes as its ContinuationPoint; the same details sent with
    //   them read the next page, on from the last value returned: values sharing a time
    //   are neither repeated nor skipped, and values written meanwhile behind the last
    //   one returned do not come. Bytes made for other details (direction, range, count
    //   or none) fail the node BadContinuationPointInvalid. The session's store, not the
    //   back end, stands between these bytes and the client's points.
    // - Resume bytes, integers big-endian: version 1, direction (1 oldest first, 2 newest
    //   first), the time of the last value returned (8), the values at that time returned
    //   so far (8), the values the read may still return in all (8; all ones for no such
    //   total), the range's lower and upper time as read, both included (8 each).
    // - ReturnBounds (OPC UA Part 11 4.4): the value at or before the start and the value
    //   at or after the end, in the read's direction, come with the values (a value at
    //   the start is its own bound), or where the history holds none an entry of status
    //   BadBoundNotFound at the time given; a one-sided read has the start's alone. They
    //   count against NumValuesPerNode and the cap, and page like the rest. A read of
    //   start equal to end has none.
    virtual tns::HistoryReadResponse ReadRawModified(const RequestContext& /*ctx*/, const ApplicationRef& /*app*/,
                                                     const tns::HistoryReadRequest& req,
                                                     const tns::ReadRawModifiedDetails& /*details*/) {
        return UnsupportedRead(req);
    }
    // The current value of a variable whose values this back end keeps, for the
    // variable's read hook: the newest value stored as the node's Value in `app`'s
    // address space. By default nothing happens: the node keeps the value it has.
    [[nodiscard]] virtual velmora::Error ReadNewest(const RequestContext& /*ctx*/, Application& /*app*/,
                                                    const ua::NodeId& /*node*/) {
        return {};
    }
    // A value written to such a variable, for its write hook: kept as the back end keeps
    // values. By default nothing happens.
    [[nodiscard]] virtual velmora::Error InsertWritten(const RequestContext& /*ctx*/, const tns::WriteValue& /*wv*/) {
        return {};
    }
    // Inserts, replaces or updates the details' values of the details' node, as its
    // PerformInsertReplace asks (hd::StepOf, history/hd/results.h): one operation result
    // per value; another mode is BadInvalidArgument with nothing stored. A back end that
    // stores no values answers BadHistoryOperationUnsupported. The services hand on only
    // updates of nodes that exist and keep history.
    virtual tns::HistoryUpdateResult UpdateData(const RequestContext& /*ctx*/, const ApplicationRef& /*app*/,
                                                const tns::HistoryUpdateRequest& /*req*/,
                                                const tns::UpdateDataDetails& /*details*/) {
        return UnsupportedUpdate();
    }

protected:
    // The answer to a read of a kind the back end does not serve. By default one result
    // per node to read, in request order, each BadHistoryOperationUnsupported with no
    // continuation point and an empty history data object.
    virtual tns::HistoryReadResponse UnsupportedRead(const tns::HistoryReadRequest& req) const {
        tns::HistoryReadResponse resp;
        std::vector<tns::HistoryReadResult> results(req.NodesToRead ? req.NodesToRead->size() : 0);
        for (auto& r : results) {
            r.StatusCode = status_code::BadHistoryOperationUnsupported;
            r.HistoryData = ua::NewExtensionObjectEmpty();
        }
        resp.Results = std::move(results);
        return resp;
    }
    // The answer to an update the back end does not serve. By default
    // BadHistoryOperationUnsupported with no operation results.
    virtual tns::HistoryUpdateResult UnsupportedUpdate() const {
        tns::HistoryUpdateResult r;
        r.StatusCode = status_code::BadHistoryOperationUnsupported;
        return r;
    }
};

}  // namespace velmora::ui
