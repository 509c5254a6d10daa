/*
 * Carries requests and answers over one TCP stream on which an answer belongs to a request only by
 * its place. An answer is read as a code byte, then, where a body is due, a four-byte length and
 * that many bytes; BufferedReader sits between these small reads and the socket. Init must come
 * first: it dials, says hello and keeps the hello's answer, which RunClosed later expects again at
 * the end of a pipelined run. A failure that leaves the place in the stream unknown goes through
 * GiveUp, which shuts the socket down so that no later request reads another's answer.
 */
#include "history/korvid_connector/korvid_in_out_tcp.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "history/korvid_connector/codes.h"

namespace velmora::korvid_connector {

namespace {

// Returned where no socket is held; nothing was sent or read, so these paths skip GiveUp and leave
// the flags alone.
const Error& NotFound() {
    static const Error e = Error::Text("connection not found");
    return e;
}

// The largest piece of a body asked of the reader at once.
constexpr size_t kBodyPiece = 1024;

// The platform's dial needs a limit; without a time-out the system's own connect
// time-out is what ends a dial long before this.
constexpr auto kNoDialLimit = std::chrono::hours(24 * 365);

std::expected<uint16_t, Error> ParsePort(std::string_view port) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The end pointer must reach the end of the text: "80x" parses as 80 but stops at the x and is
    // refused, and "70000" fits an unsigned but not a port.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535)
        return std::unexpected(Error::Text("address " + std::string(port) + ": invalid port"));
    return static_cast<uint16_t>(v);
}

}  // namespace

// ---- BufferedReader ----

void BufferedReader::Reset() {
    // Bytes left from an earlier connection must not be read as answers of the new one, so Init
    // calls this after each dial; the block itself is kept for reuse.
    start_ = end_ = 0;
    asks_ = largestAsk_ = 0;
}

void BufferedReader::SetWatch(const ui::RequestContext* watch) {
    Watch = watch;
    // The first look comes a full WatchEvery from now, not at once.
    if (watch) nextLook_ = tcp::After(WatchEvery);
}

// Cuts one long wait into slices so that a blocked read still notices a request nobody wants. With
// looks every 100 ms and a deadline 250 ms away, a silent server gives slices ending at 100, 200
// and 250 ms; only the last equals the deadline, so only its time-out reaches the caller.
std::expected<size_t, Error> BufferedReader::readSocket(tcp::Conn& conn, std::span<uint8_t> p, tcp::Deadline d) {
    if (!Watch) return conn.Read(p, d);
    for (;;) {
        // Looked at by the clock, not by the reads: an answer that dribbles in a byte at a
        // time never makes one read wait long.
        const tcp::Clock::time_point now = tcp::Clock::now();
        if (now >= nextLook_) {
            if (!Watch->Wanted()) return std::unexpected(GivenUp());
            nextLook_ = now + WatchEvery;
        }
        const tcp::Deadline slice = std::min(d, nextLook_);
        auto n = conn.Read(p, slice);
        // A slice that ran out read nothing: the stream is as it was.
        if (n || slice == d || !n.error().Is(tcp::Timeout())) return n;
    }
}

// Overwrites the block from its start, so it may run only when nothing is buffered. On an error
// the two marks stay equal and the buffer still counts as empty.
Error BufferedReader::Fill(tcp::Conn& conn, tcp::Deadline d) {
    if (buf_.empty()) buf_.resize(Size);
    auto n = readSocket(conn, buf_, d);
    if (!n) return n.error();
    start_ = 0;
    end_ = *n;
    return {};
}

// May return fewer bytes than asked: with 3 buffered, an ask for 4 gives 3 and does not touch the
// socket. Callers that need an exact count loop.
std::expected<size_t, Error> BufferedReader::Read(tcp::Conn& conn, std::span<uint8_t> p, tcp::Deadline d) {
    ++asks_;
    largestAsk_ = std::max(largestAsk_, p.size());
    // Answered before the socket is touched, since filling the buffer could wait for bytes nobody
    // asked for.
    if (p.empty()) return 0;
    if (Buffered() == 0) {
        // Large asks skip the buffer: copying through it gains nothing.
        if (p.size() >= Size) return readSocket(conn, p, d);
        if (Error e = Fill(conn, d)) return std::unexpected(e);
    }
    size_t n = std::min(p.size(), Buffered());
    std::memcpy(p.data(), buf_.data() + start_, n);
    start_ += n;
    return n;
}

std::expected<uint8_t, Error> BufferedReader::ReadByte(tcp::Conn& conn, tcp::Deadline d) {
    ++asks_;
    largestAsk_ = std::max<size_t>(largestAsk_, 1);
    if (Buffered() == 0) {
        if (Error e = Fill(conn, d)) return std::unexpected(e);
    }
    return buf_[start_++];
}

// ---- KorvidInOutTCP ----

tcp::Deadline KorvidInOutTCP::NextDeadline() const {
    // A held deadline replaces both others, so a whole run shares one limit. Otherwise the
    // time-out starts afresh at each call, and the cap bounds them together.
    if (held_) return heldAt_;
    const tcp::Deadline own = timeout_ > std::chrono::nanoseconds::zero() ? tcp::After(timeout_) : tcp::NoDeadline;
    return std::min(own, cap_);
}

void KorvidInOutTCP::Abort() {
    IsConnect.store(false);
    // The lock keeps Init from replacing the socket, and Close from closing it, while it is being
    // shut down.
    std::lock_guard lock(sockMu_);
    if (tcpInOut_.Valid()) static_cast<void>(tcpInOut_.Shutdown());
}

Error KorvidInOutTCP::GiveUp(Error e) {
    if (e.Is(tcp::Timeout())) Silent.store(true);
    IsConnect.store(false);
    // Shutting down, not closing: later operations fail as on a closed connection, the
    // server sees the end of the stream at once, and the connection's own Close still
    // succeeds. A failure to shut down changes none of that, and the caller needs the
    // error that made the stream unusable, not this one.
    if (tcpInOut_.Valid()) static_cast<void>(tcpInOut_.Shutdown());
    return e;
}

Error KorvidInOutTCP::Init(std::string_view Address, std::string_view Port) {
    auto port = ParsePort(Port);
    if (!port) return port.error();
    auto limit = timeout_ > std::chrono::nanoseconds::zero()
                     ? std::chrono::duration_cast<tcp::Clock::duration>(timeout_)
                     : std::chrono::duration_cast<tcp::Clock::duration>(kNoDialLimit);
    // The cap covers the dial too: a 5 s time-out with 2 s left under the cap dials for at most 2
    // s, and with nothing left no dial is made.
    if (cap_ != tcp::NoDeadline) {
        const auto left = cap_ - tcp::Clock::now();
        if (left <= tcp::Clock::duration::zero()) return tcp::Timeout();
        limit = std::min(limit, left);
    }
    auto conn = tcp::Dial(Address, *port, limit);
    if (!conn) return conn.error();
    {
        // Taken only for the swap, so Abort and Close need not wait out a slow dial.
        std::lock_guard lock(sockMu_);
        tcpInOut_ = std::move(*conn);
    }
    reader_.Reset();

    flow_buf::FlowBufT hello = flow_buf::NewFlow(GetProtocolVersion, 0);
    if (Error e = InStep("before the request")) {
        hello.Free();
        return e;
    }
    auto w = Write(hello.GetPack());
    hello.Free();
    if (!w) return w.error();
    // The hello's exchange, keeping its code for RunClosed.
    auto code = readAnswerCode();
    if (!code) return code.error();
    // Only code 1 refuses the hello; another code is accepted and becomes the one RunClosed
    // compares with.
    if (*code == 1) return getError();
    auto body = readAnswer();
    if (!body) return body.error();
    if (Error e = InStep("past the answer")) return e;
    // The version is the first body byte, so one must exist. The hello's fields are stored only
    // once every check has passed.
    if (body->empty()) return Error::Text("empty protocol version answer");
    version_ = (*body)[0];
    helloCode_ = *code;
    helloBody_ = std::move(*body);
    return {};
}

Error KorvidInOutTCP::RunClosed() {
    auto code = readAnswerCode();
    if (!code) return code.error();
    const auto misplaced = [this] {
        return GiveUp(Error::Wrap("answer out of step: no hello answer where its run ends", OutOfStep()));
    };
    if (*code != helloCode_) return misplaced();
    // The hello's size is the limit. If it was 3 bytes, a length of 5 is refused as out of step
    // before its body is read, while a length of 2 is read and then fails the comparison.
    auto len = GetLenPacket(static_cast<uint32_t>(helloBody_.size()));
    if (!len) return len.error();
    std::vector<uint8_t> body;
    auto n = GetBuff(body, *len);
    if (!n) return n.error();
    if (body != helloBody_) return misplaced();
    return {};
}

std::expected<size_t, Error> KorvidInOutTCP::Write(std::span<const uint8_t> b) {
    if (!tcpInOut_.Valid()) return std::unexpected(NotFound());
    auto n = tcpInOut_.Write(b, NextDeadline());
    // Part of the request may already be on the stream, so nothing can follow it.
    if (!n) return std::unexpected(GiveUp(n.error()));
    return n;
}

std::expected<size_t, Error> KorvidInOutTCP::Read(std::span<uint8_t> b) {
    if (!tcpInOut_.Valid()) return std::unexpected(NotFound());
    auto n = tcpInOut_.Read(b, NextDeadline());
    // Reads past reader_, straight from the socket. Only the end of the stream marks the
    // connection as gone; a time-out here leaves it usable.
    if (!n && n.error().Is(tcp::EndOfFile())) IsConnect.store(false);
    return n;
}

Error KorvidInOutTCP::Close() {
    IsConnect.store(false);
    std::lock_guard lock(sockMu_);
    if (!tcpInOut_.Valid()) return {};
    return tcpInOut_.Close();
}

std::expected<uint8_t, Error> KorvidInOutTCP::readAnswerCode() {
    if (!tcpInOut_.Valid()) return std::unexpected(NotFound());
    auto c = reader_.ReadByte(tcpInOut_, NextDeadline());
    // The missing answer could still arrive later and be taken for the next request's, hence the
    // give-up.
    if (!c) return std::unexpected(GiveUp(c.error()));
    return c;
}

std::expected<uint32_t, Error> KorvidInOutTCP::GetLenPacket(uint32_t most) {
    if (!tcpInOut_.Valid()) return std::unexpected(NotFound());
    std::array<uint8_t, 4> b{};
    size_t got = 0;
    while (got < b.size()) {
        auto n = reader_.Read(tcpInOut_, std::span(b).subspan(got), NextDeadline());
        if (!n) return std::unexpected(GiveUp(Error::Wrap("error read len packet ", n.error())));
        got += *n;
    }
    // Big-endian: the bytes 0, 0, 1, 2 give 258.
    uint32_t len = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (len >= (uint32_t{1} << 31))
        return std::unexpected(GiveUp(Error::Text("error read len packet: length " + std::to_string(len) +
                                                  " out of range")));
    // Marked OutOfStep, unlike the range check above, because a length no fitting answer could
    // have suggests another request's answer; pipeline handles the two cases apart.
    if (len > most)
        return std::unexpected(GiveUp(Error::Wrap("error read len packet: length " + std::to_string(len) +
                                                      " past the " + std::to_string(most) +
                                                      " bytes its answer can hold",
                                                  OutOfStep())));
    return len;
}

// Appends to dst as bytes arrive instead of reserving the announced length, so a false length
// costs no more memory than what was really sent.
std::expected<size_t, Error> KorvidInOutTCP::GetBuff(std::vector<uint8_t>& dst, uint32_t lenPack) {
    if (lenPack == 0) return 0;
    if (!tcpInOut_.Valid()) return std::unexpected(NotFound());
    std::array<uint8_t, kBodyPiece> piece;
    size_t got = 0;
    while (got < lenPack) {
        // Never asks beyond this body, so the start of the next answer stays in the reader. A body
        // of 2500 bytes takes asks of 1024, 1024 and 452 when each is filled.
        size_t ask = std::min<size_t>(kBodyPiece, lenPack - got);
        auto n = reader_.Read(tcpInOut_, std::span(piece).first(ask), NextDeadline());
        if (!n) {
            // Passed on bare so that callers can still recognise the end of the stream.
            if (n.error().Is(tcp::EndOfFile())) return std::unexpected(GiveUp(tcp::EndOfFile()));
            // The error's text below keeps none of the cause, so its time-out is noted here.
            if (n.error().Is(tcp::Timeout())) Silent.store(true);
            return std::unexpected(GiveUp(Error::Text("Read error - " + n.error().Message() + "\n")));
        }
        dst.insert(dst.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
        got += *n;
    }
    return got;
}

std::expected<std::vector<uint8_t>, Error> KorvidInOutTCP::readAnswer(uint32_t most) {
    auto len = GetLenPacket(most);
    if (!len) return std::unexpected(len.error());
    std::vector<uint8_t> body;
    auto n = GetBuff(body, *len);
    if (!n) return std::unexpected(n.error());
    return body;
}

Error KorvidInOutTCP::getError() {
    auto body = readAnswer(MostErrorBody);
    if (!body) return body.error();
    flow_buf::FlowBufT r = flow_buf::NewReader(std::move(*body));
    // The ServerAnswered mark tells callers that the refusal was read whole and the stream can go
    // on. A body that fails to arrive returns above without the mark; a text that cannot be
    // decoded still counts as a refusal, with no words.
    return Error::Wrap(r.GetString().value_or(std::string()), ServerAnswered());
}

const Error& ServerAnswered() {
    // An empty text, so that the wrapper's words alone are the error's text.
    static const Error e = Error::Text("");
    return e;
}

const Error& GivenUp() {
    static const Error e = Error::Text("request given up");
    return e;
}

const Error& OutOfStep() {
    // Empty, as above.
    static const Error e = Error::Text("");
    return e;
}

Error KorvidInOutTCP::InStep(std::string_view where) {
    if (!tcpInOut_.Valid()) return {};
    // Buffered bytes have already left the socket, so asking the socket alone would miss them.
    // Only bytes that have arrived are seen; a later stray is left to the next check or to
    // RunClosed.
    auto waiting = reader_.Buffered() > 0 ? std::expected<bool, Error>(true) : tcpInOut_.Waiting();
    // A stream that cannot even be looked at fails its next operation the same way.
    if (!waiting) return {};
    if (!*waiting) return {};
    return GiveUp(Error::Wrap("answer out of step: bytes waiting " + std::string(where), OutOfStep()));
}

std::expected<std::vector<uint8_t>, Error> KorvidInOutTCP::Exchange(flow_buf::FlowBufT& req, AnswerTest test,
                                                                    bool withBody) {
    if (Error e = InStep("before the request")) {
        req.Free();
        return std::unexpected(e);
    }
    auto w = Write(req.GetPack());
    req.Free();
    if (!w) return std::unexpected(w.error());
    auto a = Answer(test, withBody);
    // A refusal still goes on to the check below, being a complete answer; after other errors
    // there is no known place in the stream to check.
    if (!a && !a.error().Is(ServerAnswered())) return a;
    // Bytes left over discard even a well-read answer, since it may have belonged to an earlier
    // request.
    if (Error e = InStep("past the answer")) return std::unexpected(e);
    return a;
}

std::expected<std::vector<uint8_t>, Error> KorvidInOutTCP::Answer(AnswerTest test, bool withBody, uint32_t most) {
    auto code = readAnswerCode();
    if (!code) return std::unexpected(code.error());
    // Code 2 passes under CodeOne and fails under NonZero. A refusal's text is read even when the
    // caller wants no body, or it would be left on the stream.
    bool failed = test == AnswerTest::CodeOne ? *code == 1 : *code != 0;
    if (failed) return std::unexpected(getError());
    if (!withBody) return std::vector<uint8_t>();
    return readAnswer(most);
}

}  // namespace velmora::korvid_connector
