// The packets of one WebSocket and its session's threads, apart from the socket itself
// (ws.cpp), so that this file compiles without the HTTP library.
#include "app/cust_error.h"
#include "app/logger.h"
#include "app/web_client_api/commands.h"
#include "app/web_client_api/util.h"
#include "app/web_client_api/ws.h"
#include "store/pdb/encoders/json.h"

namespace velmora::web_client_api {

namespace {

Error WrongMember(std::string_view name) {
    return Error::Text("json: cannot read \"" + std::string(name) + "\" of the packet: not a text");
}

// The request's packet, or nothing (logged) when it is not one.
std::optional<InPacketT> DecodeRequest(const pck& request) {
    auto in = InPacketT::Decode(request.buf);
    if (!in) {
        logger::ErrorLogger.Println("decode pack:", in.error());
        return std::nullopt;
    }
    return std::move(*in);
}

// An answer to `in` that names its command and id and says nothing yet.
web_api_types::OutPacketT AnswerTo(const InPacketT& in) {
    web_api_types::OutPacketT out;
    out.Command = in.Command;
    out.Id = in.Id;
    return out;
}

}  // namespace

std::expected<InPacketT, Error> InPacketT::Decode(std::string_view bytes) {
    pdb::Doc doc;
    if (Error e = pdb::encoders::Json.Unmarshal(bytes, doc)) return std::unexpected(std::move(e));
    InPacketT p;
    for (auto [name, field] : {std::pair{"cmd", &p.Command}, std::pair{"id", &p.Id}}) {
        auto it = doc.find(name);
        if (it == doc.end() || it->second.IsNull()) continue;
        const std::string* text = it->second.Text();
        if (!text) return std::unexpected(WrongMember(name));
        *field = *text;
    }
    if (auto it = doc.find("p"); it != doc.end()) p.Param = std::move(it->second);
    return p;
}

PacketHandlersT DefaultPacketHandlers(ObjectsT& o) {
    using web_api_types::OutPacketT;
    PacketHandlersT h;
    h.Exec = [&o](SessionT& s, const InPacketT& in, OutPacketT& out) { commands::Exec(o, s, in, out); };
    h.SelectFrom = [&o](SessionT& s, const InPacketT& in, OutPacketT& out) { s.selectFrom(o, in, out); };
    h.Insert = [&o](SessionT& s, const InPacketT& in, OutPacketT& out) { s.insert(o, in, out); };
    h.Update = [&o](SessionT& s, const InPacketT& in, OutPacketT& out) { s.update(o, in, out); };
    h.DeleteFrom = [&o](SessionT& s, const InPacketT& in, OutPacketT& out) { s.deleteFrom(o, in, out); };
    return h;
}

SessionT::SessionT(std::string login, std::string remoteAddr, std::shared_ptr<MessageWriterT> writer,
                   std::chrono::milliseconds writeTimeout)
    : user(std::move(login)), remoteAddr_(std::move(remoteAddr)), writer_(std::move(writer)), writeTimeout_(writeTimeout) {}

Error SessionT::Write(const pck& m) {
    auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
    {
        std::unique_lock lock(mu_);
        // A write still waiting here at the deadline is behind one that missed it, and
        // that one closes the socket.
        if (!free_.wait_until(lock, deadline, [&] { return !writing_; }))
            return Error::Text("write time-out: the socket is busy");
        writing_ = true;
    }
    Error e = writer_->WriteMessage(m, deadline);
    {
        std::lock_guard lock(mu_);
        writing_ = false;
    }
    free_.notify_one();
    return e;
}

std::optional<pck> SessionT::Reply(const pck& request, const PacketHandlersT& handlers) {
    auto in = DecodeRequest(request);
    if (!in) return std::nullopt;
    web_api_types::OutPacketT out = AnswerTo(*in);
    const PacketHandler* h = nullptr;
    const std::string& cmd = in->Command;
    if (cmd == "exec") h = &handlers.Exec;
    else if (cmd == "select") h = &handlers.SelectFrom;
    else if (cmd == "insert") h = &handlers.Insert;
    else if (cmd == "update") h = &handlers.Update;
    else if (cmd == "delete") h = &handlers.DeleteFrom;
    if (h && *h) (*h)(*this, *in, out);
    else if (cmd != "ping") util::FillError(out, cust_error::BadPacket(), 0);

    auto text = out.Json();
    if (!text) {
        logger::ErrorLogger.Println("parse out pack:", text.error());
        web_api_types::OutPacketT bad = AnswerTo(*in);
        util::FillError(bad, cust_error::BadPacket(), 0);
        text = bad.Json();
        // Texts and a code always encode.
        if (!text) return std::nullopt;
    }
    return pck{request.mt, std::move(*text)};
}

std::optional<pck> SessionT::Refusal(const pck& request, const Error& why) {
    auto in = DecodeRequest(request);
    if (!in) return std::nullopt;
    web_api_types::OutPacketT out = AnswerTo(*in);
    // A failure of the server, not of the packet: the code of any failure without one.
    constexpr int64_t kUnknownCode = 10000;
    util::FillError(out, why, kUnknownCode);
    auto text = out.Json();
    // Texts and a code always encode.
    if (!text) return std::nullopt;
    return pck{request.mt, std::move(*text)};
}

void SessionT::workerIn(const PacketHandlersT& handlers) {
    auto job = jobs.Pop();
    if (!job) return;
    auto reply = Reply(*job, handlers);
    // A closed queue drops the reply of a connection that has ended.
    if (reply) (void)results.Push(std::move(*reply));
}

void SessionT::workerOut() {
    while (auto m = results.Pop()) {
        if (Error e = Write(*m)) {
            // A failed write leaves the socket closed: what is queued behind it would only
            // fail in turn, one line each. A queue abandoned before, by an event that found
            // it full, has had its line.
            if (results.Abandon()) logger::ErrorLogger.Println(remoteAddr_ + " write:", e);
            writer_->Close();
        }
    }
    logger::ErrorLogger.Println("workerOut done");
}

void SessionT::PushEvent(int type, const pdb::Value& payload) {
    pdb::encoders::Record r{{"type", static_cast<double>(type)}, {"event", payload}};
    auto text = pdb::encoders::Json.Marshal(r);
    if (!text) {
        logger::ErrorLogger.Println(remoteAddr_ + " write:", text.error());
        return;
    }
    // A socket that has ended, or was closed for a full queue, takes nothing more.
    if (results.PushEvent(pck{MessageType::Text, std::move(*text)}) != OutQueueT::Offer::Full) return;
    logger::ErrorLogger.Println(
        remoteAddr_ + " write:",
        Error::Text("write time-out: the client has not taken its messages in time (" +
                    std::to_string(EventCapacity) + " events or " + std::to_string(EventBytes >> 20) +
                    " MiB waiting); the socket is closed"));
    writer_->Close();
}

}  // namespace velmora::web_client_api
