#pragma once
// The reply's body as it arrives: gzip undone (the one coding we ask for),
// what it decodes to held to a limit, and one buffer that grows without
// passing that limit. Plain bytes in, so it needs nothing of libcurl.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/reply_header.hpp"
#include "http/transport.hpp"

namespace qm::http {

class Gunzip;

class ReplyBody {
public:
    explicit ReplyBody(size_t maxBytes = kMaxReplyBodyBytes);
    ~ReplyBody();
    ReplyBody(const ReplyBody&) = delete;
    ReplyBody& operator=(const ReplyBody&) = delete;

    // Takes the next bytes of the body; the first call reads `header` for
    // its coding and length. False ends the transfer, keeping what was
    // decoded: the body passes the limit (`tooLarge`), memory ran out
    // (`outOfMemory`), or it is not the gzip it claims to be. Never throws,
    // as nothing may pass through libcurl.
    bool take(std::string_view data, const ReplyHeader& header);

    std::string& text() { return text_; }
    bool tooLarge() const { return tooLarge_; }
    bool outOfMemory() const { return outOfMemory_; }

private:
    void start(const ReplyHeader& header);
    bool append(const char* data, size_t len);

    size_t maxBytes_;
    std::string text_;
    bool started_ = false;
    bool tooLarge_ = false;
    bool outOfMemory_ = false;
    std::unique_ptr<Gunzip> gunzip_;  // set when the body is gzip
};

}  // namespace qm::http
