#include "http/reply_body.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "base/reply_buffer.hpp"

namespace qm::http {

// Inflates a gzip body as it arrives (one or more members, as RFC 1952
// allows). We ask only for gzip, so it is the only coding we undo; any other
// reaches the caller as it was sent.
class Gunzip {
public:
    Gunzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
    ~Gunzip() {
        if (ok_) inflateEnd(&z_);
    }
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;

    // Feeds `in`, handing each decoded piece to `out` (which returns false
    // to stop). False when the data is not gzip or `out` stopped.
    template <class Out>
    bool feed(std::string_view in, Out&& out) {
        if (!ok_) return false;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        for (;;) {
            if (ended_) {
                // Another member may follow; anything else is not gzip.
                if (z_.avail_in == 0) return true;
                if (inflateReset(&z_) != Z_OK) return false;
                ended_ = false;
            }
            z_.next_out = reinterpret_cast<Bytef*>(buffer_);
            z_.avail_out = sizeof buffer_;
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
            size_t produced = sizeof buffer_ - z_.avail_out;
            if (produced > 0 && !out(buffer_, produced)) return false;
            if (rc == Z_STREAM_END) {
                ended_ = true;
                continue;
            }
            // A full buffer may leave output pending inside zlib: go on
            // until it stops short, then all of this input is decoded.
            if (z_.avail_out > 0) return z_.avail_in == 0;
        }
    }

private:
    z_stream z_{};
    bool ok_ = false;
    bool ended_ = false;
    char buffer_[64 << 10];
};

ReplyBody::ReplyBody(size_t maxBytes) : maxBytes_(maxBytes) {}
ReplyBody::~ReplyBody() = default;

void ReplyBody::start(const ReplyHeader& header) {
    started_ = true;
    auto list = codings(header.contentEncoding);
    if (list.size() == 1 && (list[0] == "gzip" || list[0] == "x-gzip")) {
        gunzip_ = std::make_unique<Gunzip>();
    } else if (list.empty() && header.contentLength) {
        // The length on the wire is the body's own length only without a
        // coding; a compressed length says nothing about what it inflates to.
        reserveReply(text_, std::min(*header.contentLength, maxBytes_));
    }
}

// The body grows in one buffer, reserved from Content-Length when the body
// has no coding and doubled otherwise, never beyond the body limit: a body
// at the limit holds no more than the limit (a std::string's own growth
// could reach twice that). The decoded reply later keeps this very buffer.
constexpr size_t kFirstBodyBuffer = 64 << 10;

bool ReplyBody::append(const char* data, size_t len) {
    if (len > maxBytes_ - text_.size()) {
        tooLarge_ = true;
        return false;
    }
    if (size_t need = text_.size() + len; need > text_.capacity()) {
        size_t grown = std::min(std::max({need, text_.capacity() * 2, kFirstBodyBuffer}), maxBytes_);
        // reserve() would round up to twice the old capacity; a fresh
        // buffer gets exactly the size asked for.
        std::string bigger;
        reserveReply(bigger, grown);
        bigger.append(text_);
        text_.swap(bigger);
    }
    text_.append(data, len);
    return true;
}

bool ReplyBody::take(std::string_view data, const ReplyHeader& header) {
    // Memory running out is an answer like any other.
    try {
        if (!started_) start(header);
        // The limit is on what a gzip body inflates to. A body that is not
        // the gzip it claims to be ends where it stops decoding.
        if (gunzip_) {
            return gunzip_->feed(data, [this](const char* piece, size_t count) { return append(piece, count); });
        }
        return append(data.data(), data.size());
    } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
        return false;
    }
}

}  // namespace qm::http
