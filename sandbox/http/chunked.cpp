#include "sandbox/http/chunked.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace sandbox::http {

namespace {

// A chunk-size line with its extensions; longer ones are refused.
constexpr size_t kMaxSizeLine = 1024;

bool isControl(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
}

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::refuse(int status, std::string message) {
    refusal_ = {status, std::move(message)};
    return Status::refused;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, size_t& used, std::string& out) {
    used = 0;
    if (refusal_.status) return Status::refused;
    while (used < in.size()) {
        std::string_view rest = in.substr(used);
        switch (state_) {
            case State::data: {
                size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, rest.size()));
                out.append(rest.substr(0, n));
                used += n;
                remaining_ -= n;
                if (remaining_ == 0) state_ = State::dataEnd;
                continue;
            }
            case State::dataEnd:
            // Only the line end may follow a chunk's data: anything else is
            // refused at its first byte, so nothing piles up waiting for it.
                ++used;
                if (rest[0] == '\n') {
                    state_ = State::size;
                } else if (rest[0] == '\r' && !sawCr_) {
                    sawCr_ = true;
                    continue;
                } else if (sawCr_) {
                    return refuse(400, "malformed chunked body: a bare CR");
                } else {
                    return refuse(400, "malformed chunked body: chunk data longer than its size");
                }
                sawCr_ = false;
                continue;
            case State::size:
            case State::trailer: break;
        }
        // A line of the size or trailer part: the bytes are taken into
        // line_ as they come, so each byte is looked at once and what is
        // held stays within the line's limit.
        size_t lf = rest.find('\n');
        std::string_view piece = rest.substr(0, lf);
        const size_t cap = state_ == State::size ? kMaxSizeLine
                                                 : limits_.maxHead - std::min(limits_.maxHead, trailerBytes_);
        if (line_.size() + piece.size() > cap + 1) {  // + 1: the CR of the line end
            return state_ == State::size ? refuse(400, "malformed chunked body: chunk size line too long")
                                         : refuse(431, "chunked body trailer too large");
        }
        line_.append(piece);
        if (lf == std::string_view::npos) {
            used = in.size();
            return Status::more;
        }
        used += lf + 1;
        std::string line = std::move(line_);
        line_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The length first, as it is judged before the line end comes.
        if (line.size() > cap) {
            return state_ == State::size ? refuse(400, "malformed chunked body: chunk size line too long")
                                         : refuse(431, "chunked body trailer too large");
        }
        if (line.find('\r') != std::string::npos) return refuse(400, "malformed chunked body: a bare CR");
        if (state_ == State::size) {
            // chunk-size [ BWS ";" chunk-ext ]: the extensions are ignored,
            // but may hold no control characters.
            size_t end = line.find_first_of("; \t");
            std::string_view ext = std::string_view(line).substr(end == std::string::npos ? line.size() : end);
            auto size = qm::parseHex(std::string_view(line).substr(0, end), 15);
            if (!size) return refuse(400, "malformed chunked body: bad chunk size");
            size_t semi = ext.find_first_not_of(" \t");
            if (semi != std::string_view::npos && ext[semi] != ';') {
                return refuse(400, "malformed chunked body: bad chunk size");
            }
            if (std::any_of(ext.begin(), ext.end(), isControl)) {
                return refuse(400, "malformed chunked body: control character in a chunk extension");
            }
            if (out.size() + *size > limits_.maxBody) return refuse(413, tooLarge(limits_));
            remaining_ = *size;
            state_ = *size == 0 ? State::trailer : State::data;
            continue;
        }
        // Trailer fields follow the rules and limits of header fields; they
        // are read and dropped. The blank line ends the body.
        if (line.empty()) return Status::done;
        trailerBytes_ += line.size();
        if (++trailerFields_ > limits_.maxHeaders) {
            return refuse(431, "too many trailer fields (at most " + std::to_string(limits_.maxHeaders) + ")");
        }
        if (auto problem = fieldProblem(line))
            return refuse(problem->status, "malformed chunked body trailer: " + problem->message);
    }
    return Status::more;
}

}  // namespace sandbox::http
