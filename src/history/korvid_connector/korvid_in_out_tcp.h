#pragma once
// The TCP stream of one time-series database connection: dial, hello, request packets
// out and answers in, each single read and write with a deadline of its own.
//
// An answer is a code byte (0 success, 1 error), then for errors and for commands that
// return data a 4-byte big-endian length and that many body bytes; an error body holds
// the server's message as one text.
//
// Deadlines bound each single read or write; the owning connection also caps them all
// with the deadline of the request under way, so that an answer that dribbles in, or a
// reconnect that dials, hellos and logs in, never takes longer than that request may
// wait in all.
//
// The stream is given up on any failure between a request leaving and its answer being
// wholly read (a time-out, an impossible length, the end of the stream, a short body): the
// socket is shut down and IsConnect cleared. Bytes of an abandoned answer can then never
// be taken for the answer of the next request; the connection's reconnect starts on a
// clean stream. A failed write gives the stream up the same way, since a half-written
// request would swallow the start of the next one. A length past the most its request's
// answer can hold is impossible too, and refused as soon as it is read: waiting for bytes
// that will not come would hold the stream for the whole deadline.
//
// The protocol carries nothing that ties an answer to its request but their order. So
// bytes already waiting before a request goes out, or after the last answer of the
// requests sent, mean the stream is out of step (a server that answered twice, or said
// something unasked): any answer read there may be another request's, and the stream is
// given up the same way. Waiting bytes show only what has already arrived; a run of
// pipelined requests is therefore closed by one more request, the hello, whose answer
// (the one the dial got) has the shape of no data answer: found exactly in its place, it
// proves that every answer before it was the answer of its own request (RunClosed).
//
// Not safe for concurrent use: the owning connection serialises every exchange, dial and
// close. IsConnect alone is read without those locks and is atomic.
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "address_space/ui/request_context.h"
#include "history/flow_buf/flow_buf.h"
#include "platform/error.h"
#include "platform/tcp.h"

namespace velmora::korvid_connector {

// A read buffer over a socket, filled by one socket read at a time: a small ask is served
// from the buffer, an ask of the buffer's size or more goes to the socket directly.
class BufferedReader {
public:
    static constexpr size_t Size = 4096;
    // How often a read that waits looks at its request (Watch).
    static constexpr tcp::Clock::duration WatchEvery = std::chrono::milliseconds(100);

    // Forgets buffered bytes (the socket they came from is gone) and the counters.
    void Reset();
    // At least one byte into `p` (unless empty), from the buffer or one socket read.
    [[nodiscard]] std::expected<size_t, Error> Read(tcp::Conn& conn, std::span<uint8_t> p, tcp::Deadline d);
    [[nodiscard]] std::expected<uint8_t, Error> ReadByte(tcp::Conn& conn, tcp::Deadline d);

    size_t Buffered() const { return end_ - start_; }
    // The request the reads wait for, looked at every WatchEvery while they wait for bytes:
    // one no longer wanted ends the read with GivenUp(). Null: reads wait to their
    // deadline. The first look is WatchEvery after it was set.
    void SetWatch(const ui::RequestContext* watch);
    const ui::RequestContext* Watch = nullptr;
    // Reads asked of this reader since the last Reset, and the largest ask among them.
    size_t Asks() const { return asks_; }
    size_t LargestAsk() const { return largestAsk_; }

private:
    [[nodiscard]] Error Fill(tcp::Conn& conn, tcp::Deadline d);
    // One socket read by `d`, in slices while there is a Watch.
    [[nodiscard]] std::expected<size_t, Error> readSocket(tcp::Conn& conn, std::span<uint8_t> p, tcp::Deadline d);

    std::vector<uint8_t> buf_;  // Size bytes once the first read needs it
    size_t start_ = 0, end_ = 0;
    size_t asks_ = 0, largestAsk_ = 0;
    tcp::Clock::time_point nextLook_{};
};

// The mark of an error that the server itself answered (`Is` finds it behind the
// server's text, which stays the error's whole text), as against one where no answer came
// back: a dial, write or read failure, "reconnecting", "connection lost". A refused
// request is not worth sending again; a request that got no answer may be.
const Error& ServerAnswered();

// The mark of an error that says the stream was out of step with its requests: an answer
// that does not fit the request it follows, or bytes nobody asked for. `Is` finds it; the
// error's text is its own words alone.
const Error& OutOfStep();

// The mark of a read given up because its request is no longer wanted (its client is
// gone, its run stops): "request given up".
const Error& GivenUp();

// Which answer codes are errors. Under CodeOne only 1 is (the hello and the four
// listings); under NonZero every code but 0 is (all other commands, the login steps).
enum class AnswerTest : uint8_t { CodeOne, NonZero };

class KorvidInOutTCP {
public:
    // The most body bytes any answer may bring, whatever its request asked.
    static constexpr uint32_t MostBody = 64u << 20;
    // The most body bytes of an error answer: the server's message, one text.
    static constexpr uint32_t MostErrorBody = 64u << 10;

    // True once a login succeeded; false after a failed write, a failed or ended read of
    // an answer, and Close.
    std::atomic<bool> IsConnect{false};
    // True once a read or write ran out of time: the server went silent. Set before
    // IsConnect is cleared, so that whoever finds the stream down also finds why; kept
    // across Init and Close. The owning connection clears it when a login or resume
    // succeeds.
    std::atomic<bool> Silent{false};

    // Above zero: the deadline of each single read and write, and the dial time-out.
    // Zero: no deadlines.
    void SetTimeout(std::chrono::nanoseconds d) { timeout_ = d; }
    // Caps the deadline of every single read and write, and the dial, until cleared with
    // tcp::NoDeadline: the deadline of the request the stream serves now, which the reads
    // look at while they wait (`watch`, when given; see BufferedReader::Watch).
    void SetCap(tcp::Deadline d, const ui::RequestContext* watch = nullptr) {
        cap_ = d;
        reader_.SetWatch(d == tcp::NoDeadline ? nullptr : watch);
    }
    // Holds the deadline of every read and write at the one NextDeadline gives now (the
    // time-out from now, within the cap) until ReleaseDeadline: the answers of a run are
    // read by one deadline taken when their reading begins, where each read would
    // otherwise read the clock for a deadline of its own (three times an answer). Within
    // a request's cap both end at the cap; only an answer that would dribble in past a
    // time-out from the run's start fails sooner.
    void HoldDeadline() {
        held_ = false;
        heldAt_ = NextDeadline();
        held_ = true;
    }
    void ReleaseDeadline() { held_ = false; }

    // Dials Address:Port and exchanges the hello; a code-1 answer gives the server's text
    // as the error. Leaves IsConnect alone: the login sets it.
    [[nodiscard]] Error Init(std::string_view Address, std::string_view Port);

    // Writes all of `b`; "connection not found" before any Init.
    [[nodiscard]] std::expected<size_t, Error> Write(std::span<const uint8_t> b);
    // Reads from the socket directly, around the answer reader.
    [[nodiscard]] std::expected<size_t, Error> Read(std::span<uint8_t> b);
    // Closes the socket when there is one (success when there is none).
    [[nodiscard]] Error Close();
    // Shuts the socket down and clears IsConnect, from any thread, also while another one
    // reads or writes on it (that operation then fails at once); the socket stays held
    // until the next Init or Close.
    void Abort();

    // One answer code byte.
    [[nodiscard]] std::expected<uint8_t, Error> readAnswerCode();
    // The 4-byte body length; "error read len packet " and the reader's text on failure.
    // A length past `most` gives the stream up at once, marked OutOfStep().
    [[nodiscard]] std::expected<uint32_t, Error> GetLenPacket(uint32_t most = MostBody);
    // Appends a body of `lenPack` bytes to `dst` as its bytes arrive, asking the reader for
    // at most 1024 at a time, and returns the count. Memory follows the bytes really
    // received, never the length the peer announced.
    [[nodiscard]] std::expected<size_t, Error> GetBuff(std::vector<uint8_t>& dst, uint32_t lenPack);
    // GetLenPacket, then GetBuff.
    [[nodiscard]] std::expected<std::vector<uint8_t>, Error> readAnswer(uint32_t most = MostBody);
    // The error of an error answer: its body's text as the message (empty when the body
    // holds no text), marked with ServerAnswered(); or the failure to read the body.
    [[nodiscard]] Error getError();

    // One request and its answer: writes the packet and frees its buffer, reads the code,
    // turns an error code under `test` into the server's error, and when `withBody` reads
    // the body. Bytes waiting before the request or after its answer fail it (InStep).
    // The caller holds its connection's command lock throughout.
    [[nodiscard]] std::expected<std::vector<uint8_t>, Error> Exchange(flow_buf::FlowBufT& req, AnswerTest test,
                                                                      bool withBody);
    // The answer of a request already written: the code, the server's error under `test`,
    // and when `withBody` the body, of at most `most` bytes. Pipelined requests read their
    // answers with it, in the order they were written.
    [[nodiscard]] std::expected<std::vector<uint8_t>, Error> Answer(AnswerTest test, bool withBody,
                                                                    uint32_t most = MostBody);
    // The request that closes a run of pipelined requests: the hello, the type byte
    // alone. Its answer is a code and the server's version, which no data answer can be
    // taken for (the shortest data answer brings 8 body bytes, and every one of them is
    // longer than a hello answer of a byte).
    static constexpr uint8_t CloseRun = 0xFE;
    // Reads the answer to CloseRun: success when it is exactly the hello answer of the
    // dial (its code, its length and its body); anything else says the answers read since
    // the run went out were not the run's own, one to each request in order: the stream
    // is given up and the error is marked OutOfStep(). A longer length is refused as soon
    // as it is read, before any of its body.
    [[nodiscard]] Error RunClosed();
    // Success when no byte waits to be read, here or in the kernel, looked at without
    // waiting; otherwise the stream is out of step: it is given up and the error is marked
    // OutOfStep(). `where` names the moment in the error's text.
    [[nodiscard]] Error InStep(std::string_view where);

    // The protocol version the server announced in its hello answer.
    int64_t Version() const { return version_; }
    const BufferedReader& Reader() const { return reader_; }

private:
    tcp::Deadline NextDeadline() const;
    // Shuts the stream down and clears IsConnect; returns `e` unchanged.
    Error GiveUp(Error e);

    std::chrono::nanoseconds timeout_{0};
    tcp::Deadline cap_ = tcp::NoDeadline;
    // HoldDeadline's deadline, in place of NextDeadline's while held_.
    bool held_ = false;
    tcp::Deadline heldAt_ = tcp::NoDeadline;
    // Guards the replacement of tcpInOut_ against Abort from another thread; taken alone,
    // for the move or the shutdown only.
    std::mutex sockMu_;
    tcp::Conn tcpInOut_;  // not Valid() before the first successful dial
    BufferedReader reader_;
    int64_t version_ = 0;
    // The hello answer of the last dial: its code and body, which RunClosed expects again.
    uint8_t helloCode_ = 0;
    std::vector<uint8_t> helloBody_;
};

}  // namespace velmora::korvid_connector
