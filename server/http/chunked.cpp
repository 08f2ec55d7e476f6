/*
 * Decodes a chunked body with a state machine that moves from size line to data to the line end
 * after the data, and from a zero size to the trailer. State survives between calls of feed, but
 * unfinished lines do not: the caller must drop the `used` bytes and offer the rest again with
 * more input.
 */
#include "http/chunked.hpp"

#include "http/target.hpp"

namespace sandbox::http {

namespace {

// A chunk-size line with its extensions; longer ones are refused.
constexpr size_t kMaxSizeLine = 1024;

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::refuse(int status, std::string message) {
    refusal_ = {status, std::move(message)};
    return Status::refused;
}

// For "5\r\nhello\r\n0\r\n\r\n" this appends "hello" and returns done with `used` at 15; bytes
// after the final blank line stay unconsumed.
ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, size_t& used, std::string& out) {
    used = 0;
    while (used < in.size()) {
        std::string_view rest = in.substr(used);
        if (state_ == State::data) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, rest.size()));
            out.append(rest.substr(0, n));
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::dataEnd;
            continue;
        }
        size_t lf = rest.find('\n');
        // Nothing of an incomplete line is consumed, so the length checks here stop a size line or
        // trailer from growing without an end.
        if (lf == std::string_view::npos) {
            if (state_ == State::size && rest.size() > kMaxSizeLine) {
                return refuse(400, "malformed chunked body: chunk size line too long");
            }
            if (state_ == State::trailer && trailerBytes_ + rest.size() > limits_.maxHead) {
                return refuse(431, "chunked body trailer too large");
            }
            return Status::more;
        }
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        used += lf + 1;
        switch (state_) {
        case State::size: {
            if (line.size() > kMaxSizeLine) return refuse(400, "malformed chunked body: chunk size line too long");
            // Extensions are cut off: "1a;x=y" leaves "1a", which is 1 * 16 + 10 = 26 bytes.
            std::string_view digits = line.substr(0, line.find_first_of("; \t"));
            // Fifteen hex digits stay below 2^60, so the multiplication below cannot overflow.
            if (digits.empty() || digits.size() > 15) return refuse(400, "malformed chunked body: bad chunk size");
            uint64_t size = 0;
            for (char c : digits) {
                int v = hexDigit(c);
                if (v < 0) return refuse(400, "malformed chunked body: bad chunk size");
                size = size * 16 + static_cast<uint64_t>(v);
            }
            // Checked before any of the chunk's data arrives. `out` must keep the whole body so
            // far, since its size is the running total.
            if (out.size() + size > limits_.maxBody) return refuse(413, tooLarge(limits_));
            remaining_ = size;
            state_ = size == 0 ? State::trailer : State::data;
            break;
        }
        case State::dataEnd:
            // With "3\r\nabcd\r\n" the line left after three bytes is "d", so the chunk is
            // refused.
            if (!line.empty()) return refuse(400, "malformed chunked body: chunk data longer than its size");
            state_ = State::size;
            break;
        case State::trailer:
            // Trailer fields are read and dropped; the blank line ends the body.
            if (line.empty()) return Status::done;
            trailerBytes_ += line.size();
            if (trailerBytes_ > limits_.maxHead) return refuse(431, "chunked body trailer too large");
            break;
        case State::data:
            break;
        }
    }
    return Status::more;
}

}  // namespace sandbox::http
