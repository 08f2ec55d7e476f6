#include "sandbox/http/connection.hpp"

#include <exception>

#include "base/text.hpp"
#include "sandbox/http/gzip.hpp"

namespace sandbox::http {

namespace {

// Where the blank line that ends a head starts and ends, or npos. The
// search starts near `from`, where the last one stopped, so a head
// arriving in small pieces is not scanned again from its start each time.
std::pair<size_t, size_t> headEnd(std::string_view in, size_t from, size_t limit) {
    std::string_view s = in.substr(0, limit);
    for (size_t lf = s.find('\n', from >= 2 ? from - 2 : 0); lf != std::string_view::npos; lf = s.find('\n', lf + 1)) {
        if (lf + 1 < s.size() && s[lf + 1] == '\n') return {lf + 1, lf + 2};
        if (lf + 2 < s.size() && s[lf + 1] == '\r' && s[lf + 2] == '\n') return {lf + 1, lf + 3};
    }
    return {std::string_view::npos, std::string_view::npos};
}

}  // namespace

Connection::Connection(std::string peer, const Limits& limits, const Handler& handler, const Logger& log, int64_t nowMs,
                       ReplyBudget* budget)
    : peer_(std::move(peer)),
      limits_(limits),
      handler_(handler),
      log_(log),
      budget_(budget),
      deadline_(nowMs + limits.idleTimeoutMs) {}

void Connection::dropOutput() {
    if (budget_) budget_->held -= out_.size() - outSent_;
    out_.clear();
    outSent_ = 0;
}

void Connection::append(std::string_view bytes) {
    out_ += bytes;
    if (budget_) budget_->held += bytes.size();
}

void Connection::received(std::string_view data, int64_t nowMs) {
    if (!wantsInput()) return;  // lingering, or a request waits its turn: dropped
    // A request starts only on the connection's turn (resume), the first
    // of a new connection too: arriving is not being served. Its head has
    // its time from its first byte.
    if (state_ == State::idle && in_.empty()) deadline_ = nowMs + limits_.headTimeoutMs;
    in_.append(data);
    if (state_ != State::idle) advance(nowMs);
}

void Connection::peerClosed(int64_t nowMs) {
    peerClosed_ = true;
    if (state_ != State::idle) advance(nowMs);
}

void Connection::tick(int64_t nowMs) {
    if (nowMs < deadline_) return;
    switch (state_) {
        case State::head:
            refuse(408,
                   "request not received in time: send the whole header within " +
                       std::to_string(limits_.headTimeoutMs / 1000) + " s",
                   nowMs);
            break;
        case State::body:
            refuse(408,
                   "request body not received in time: send it within " + std::to_string(limits_.bodyTimeoutMs / 1000) +
                       " s of the header",
                   nowMs);
            break;
        case State::idle:
        case State::reply:
        case State::closing:
        // Idle too long, or the client does not read its reply: close now.
            state_ = State::closing;
            dropOutput();
            linger_ = false;
            break;
    }
}

void Connection::sent(size_t n, int64_t nowMs) {
    outSent_ += n;
    if (budget_) budget_->held -= n;
    if (outSent_ < out_.size()) return;
    out_.clear();
    outSent_ = 0;
    if (state_ == State::reply) {
        state_ = State::idle;
        deadline_ = nowMs + limits_.idleTimeoutMs;
        if (draining_ && !waiting()) closeAfterReply();
    }
}

void Connection::drain() {
    draining_ = true;
    if (state_ == State::idle && !waiting()) closeAfterReply();
}

void Connection::closeAfterReply() {
    state_ = State::closing;
    // The client may still be sending; closing on unread bytes would reset
    // the connection under the reply it has not read yet.
    linger_ = !peerClosed_;
}

void Connection::advance(int64_t nowMs) {
    while (true) {
        switch (state_) {
            case State::idle: {
            // Empty lines (CRLF or LF) between requests are allowed and
            // skipped; a CR of its own starts a request, and is refused there.
                size_t skip = 0;
                while (true) {
                    if (skip < in_.size() && in_[skip] == '\n') {
                        skip += 1;
                    } else if (skip + 1 < in_.size() && in_[skip] == '\r' && in_[skip + 1] == '\n') {
                        skip += 2;
                    } else {
                        break;
                    }
                }
                in_.erase(0, skip);
                if (in_ == "\r" && !peerClosed_) return;  // its LF may follow
                if (in_.empty()) {
                    if (peerClosed_) {
                        state_ = State::closing;
                        linger_ = false;
                    }
                    return;
                }
                state_ = State::head;
                deadline_ = nowMs + limits_.headTimeoutMs;
                break;
            }
            case State::head:
                if (!readHead(nowMs)) {
                    if (state_ == State::head && peerClosed_) endedInside(nowMs);
                    return;
                }
                break;
            case State::body:
                if (!readBody()) {
                    if (state_ == State::body && chunked_ && chunked_->refusal().status) {
                        refuse(chunked_->refusal().status, chunked_->refusal().message, nowMs);
                    } else if (state_ == State::body && peerClosed_) {
                        endedInside(nowMs);
                    }
                    return;
                }
                finishRequest(nowMs);
                break;
            case State::reply:
            case State::closing: return;
        }
    }
}

bool Connection::readHead(int64_t nowMs) {
    // The head, its blank line included, may take limits_.maxHead bytes;
    // the request line limits_.maxRequestLine without its line end. Both
    // hold the same whether the head comes in one piece or in many.
    auto [blank, end] = headEnd(in_, headScanned_, limits_.maxHead);
    headScanned_ = std::min(in_.size(), limits_.maxHead);
    if (blank == std::string::npos) {
        size_t lf = std::string_view(in_).substr(0, limits_.maxRequestLine + 2).find('\n');
        size_t lineLength = lf == std::string::npos ? in_.size() : lf;
        if (lf != std::string::npos && lf > 0 && in_[lf - 1] == '\r') --lineLength;
        // Without its line end yet, the line may still end in its CR.
        if (lineLength > limits_.maxRequestLine + (lf == std::string::npos ? 1 : 0)) {
            refuse(414, "request line longer than " + std::to_string(limits_.maxRequestLine) + " bytes", nowMs);
        } else if (in_.size() >= limits_.maxHead) {
            refuse(431,
                   "request header fields too large (at most " + std::to_string(limits_.maxHead) + " bytes in all)",
                   nowMs);
        }
        return false;
    }
    headScanned_ = 0;
    auto parsed = parseHead(std::string_view(in_).substr(0, blank), limits_);
    in_.erase(0, end);
    if (!parsed) {
        refuse(parsed.error().status, parsed.error().message, nowMs);
        return false;
    }
    head_ = std::move(*parsed);
    headParsed_ = true;
    body_.clear();
    chunked_.reset();
    if (head_.framing == Head::Framing::chunked) chunked_ = std::make_unique<ChunkedDecoder>(limits_);
    state_ = State::body;
    deadline_ = nowMs + limits_.bodyTimeoutMs;
    if (head_.expectContinue && head_.framing != Head::Framing::none && in_.empty()) {
        append("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return true;
}

bool Connection::readBody() {
    switch (head_.framing) {
        case Head::Framing::none: return true;
        case Head::Framing::length: {
            size_t take = std::min<size_t>(in_.size(), static_cast<size_t>(head_.length) - body_.size());
            body_.append(in_, 0, take);
            in_.erase(0, take);
            return body_.size() == head_.length;
        }
        case Head::Framing::chunked: {
            size_t used = 0;
            auto status = chunked_->feed(in_, used, body_);
            in_.erase(0, used);
            return status == ChunkedDecoder::Status::done;
        }
    }
    return false;
}

void Connection::finishRequest(int64_t nowMs) {
    Request req;
    if (head_.coding != Head::Coding::identity) {
        switch (inflateBounded(body_, limits_.maxBody, req.body)) {
            case Inflated::ok: break;
            case Inflated::tooLarge:
                return refuse(413,
                              "request body too large once decompressed (JSON bodies may hold up to " +
                                  std::to_string(limits_.maxBody) + " bytes)",
                              nowMs);
            case Inflated::corrupt: return refuse(400, "request body is not valid gzip or deflate data", nowMs);
        }
    } else {
        req.body = std::move(body_);
    }
    body_.clear();
    req.method = head_.method;
    req.path = head_.path;
    req.query = head_.query;
    req.headers = head_.headers;
    req.peer = peer_;
    Response res;
    try {
        res = handler_(req);
    } catch (const std::exception& e) {
        if (log_) log_(std::string("internal error: ") + e.what());
        res = errorResponse(500, "internal server error");
    }
    respond(std::move(res), head_.method == "HEAD", nowMs);
}

void Connection::respond(Response res, bool headOnly, int64_t nowMs) {
    const bool keep = headParsed_ && head_.keepAlive && !res.close && !peerClosed_ && !draining_;
    int status = res.status;
    size_t bodySize = res.body.size();
    std::string msg = message(std::move(res), keep, headOnly);
    // Replies wait in memory until their clients take them. Past the
    // budget, a large reply to a read is not kept: the client may ask
    // again. Small ones, and every reply to a change, are always kept.
    const bool read = headParsed_ && (head_.method == "GET" || head_.method == "HEAD");
    if (budget_ && read && msg.size() > limits_.smallReply && budget_->held + msg.size() > limits_.maxHeldReplies) {
        res = errorResponse(503,
                            "the sandbox holds too many replies its clients have not read yet; try again in a moment");
        res.headers.push_back({"Retry-After", "1"});
        status = res.status;
        bodySize = res.body.size();
        msg = message(std::move(res), keep, false);
    }
    logLine(status, bodySize);
    // The reply goes out in one piece (one send where the socket takes
    // it), so no small segment waits for the client's delayed ACK.
    append(msg);
    state_ = keep ? State::reply : State::closing;
    // Nothing after the last request is read: after a refusal, where it
    // would start is unknown.
    if (!keep) in_.clear();
    linger_ = !keep && !peerClosed_;
    deadline_ = nowMs + limits_.writeTimeoutMs;
    head_ = Head{};
    headParsed_ = false;
    chunked_.reset();
}

std::string Connection::message(Response res, bool keep, bool headOnly) const {
    std::string body = std::move(res.body);
    bool gzipped = false;
    if (headParsed_ && head_.acceptsGzip && !body.empty()) {
        if (std::string gz = gzipCompress(body); !gz.empty()) {
            body = std::move(gz);
            gzipped = true;
        }
    }
    std::string msg = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(reason(res.status)) +
                      "\r\nContent-Type: " + res.contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\n";
    if (gzipped) msg += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
    for (const auto& h : res.headers) msg += h.name + ": " + h.value + "\r\n";
    if (!keep) {
        msg += "Connection: close\r\n";
    } else if (head_.http10) {
        msg += "Connection: keep-alive\r\n";
    }
    msg += "\r\n";
    if (!headOnly) msg += body;
    return msg;
}

void Connection::refuse(int status, const std::string& message, int64_t nowMs) {
    Response res = errorResponse(status, message);
    res.close = true;
    respond(std::move(res), false, nowMs);
}

void Connection::endedInside(int64_t nowMs) {
    refuse(400, "malformed HTTP request: the connection ended inside a request", nowMs);
}

void Connection::logLine(int status, size_t bytes) {
    if (!log_) return;
    std::string line = headParsed_ ? head_.method + " " + head_.path + (head_.query.empty() ? "" : "?" + head_.query)
                                   : std::string("(unreadable request)");
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    log_(qm::visible(line) + " -> " + std::to_string(status) + " (" + std::to_string(bytes) + " bytes) from " + peer_);
}

}  // namespace sandbox::http
