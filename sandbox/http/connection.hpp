#pragma once
// One client connection as a state machine over bytes, without sockets:
// bytes in, requests out to the handler, reply bytes back. The server
// moves the bytes; tests feed them directly. Requests on one connection
// are answered in order, one at a time; while a reply is being sent, or a
// request already received waits its turn, no more input is taken, so a
// client that does not read cannot make the server buffer without bound.
// A request behind one just answered is read only when the server says so
// (resume), and so is the first request of a new or idle connection: the
// server decides how much of its time one client gets. Reply bytes not yet
// sent are counted in a budget the server's connections share.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sandbox/http/chunked.hpp"
#include "sandbox/http/head.hpp"
#include "sandbox/http/limits.hpp"
#include "sandbox/http/message.hpp"

namespace sandbox::http {

using Handler = std::function<Response(const Request&)>;
using Logger = std::function<void(const std::string&)>;

// Reply bytes made and not yet sent, over all connections that share it;
// Limits::maxHeldReplies bounds it.
struct ReplyBudget {
    size_t held = 0;
};

class Connection {
public:
    // `log` may be empty: no request log. `budget`, when given, is shared
    // with the other connections and must outlive this one.
    Connection(std::string peer, const Limits& limits, const Handler& handler, const Logger& log, int64_t nowMs,
               ReplyBudget* budget = nullptr);
    ~Connection() { dropOutput(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Bytes from the client.
    void received(std::string_view data, int64_t nowMs);
    // The client will send nothing more.
    void peerClosed(int64_t nowMs);
    // Time has passed: past the deadline, a request in progress gets 408
    // and the connection closes.
    void tick(int64_t nowMs);

    // Bytes to send; after sending n of them, call sent(n).
    std::string_view pending() const { return std::string_view(out_).substr(outSent_); }
    void sent(size_t n, int64_t nowMs);

    // Whether more input is wanted now.
    bool wantsInput() const {
        return state_ == State::head || state_ == State::body || (state_ == State::idle && !waiting() && !peerClosed_);
    }
    // Whether what was received after the last reply waits to be read
    // (resume): a request's bytes, or the client's end. A lone CR is not
    // yet either: its LF may follow.
    bool waiting() const { return state_ == State::idle && ((!in_.empty() && in_ != "\r") || peerClosed_); }
    // Reads what waits, as far as the next reply.
    void resume(int64_t nowMs) { advance(nowMs); }
    // The server is stopping: a connection with no request under way closes
    // now; one with a request received, or arriving, is answered and then
    // closed (its reply says Connection: close).
    void drain();
    // Close once pending() is empty (true from then on).
    bool closing() const { return state_ == State::closing; }
    // Close once pending() is empty, but read and drop what the client still
    // sends for a little while first: closing with unread input would reset
    // the connection and could destroy the reply on its way.
    bool lingers() const { return linger_; }
    int64_t deadline() const { return deadline_; }
    // Bytes received and kept while a line or a head is still incomplete.
    size_t held() const { return in_.size() + (chunked_ ? chunked_->held() : 0); }

private:
    enum class State { idle, head, body, reply, closing };

    void advance(int64_t nowMs);
    // Drops the reply bytes not yet sent, and their share of the budget.
    void dropOutput();
    void append(std::string_view bytes);
    void closeAfterReply();
    bool readHead(int64_t nowMs);
    bool readBody();
    void finishRequest(int64_t nowMs);
    void respond(Response res, bool headOnly, int64_t nowMs);
    // The reply's bytes: status line, fields, body (gzipped when asked).
    std::string message(Response res, bool keep, bool headOnly) const;
    void refuse(int status, const std::string& message, int64_t nowMs);
    // The client closed with a request unfinished: it never will be.
    void endedInside(int64_t nowMs);
    void logLine(int status, size_t bytes);

    std::string peer_;
    const Limits& limits_;
    const Handler& handler_;
    const Logger& log_;

    State state_ = State::idle;
    std::string in_;  // received, not yet parsed
    size_t headScanned_ = 0;  // of in_, searched for the end of the head
    std::string out_;
    size_t outSent_ = 0;
    ReplyBudget* budget_ = nullptr;
    int64_t deadline_ = 0;
    bool linger_ = false;
    bool peerClosed_ = false;
    bool draining_ = false;

    // The request being read.
    Head head_;
    bool headParsed_ = false;
    std::string body_;  // with the transfer coding undone
    std::unique_ptr<ChunkedDecoder> chunked_;
};

}  // namespace sandbox::http
