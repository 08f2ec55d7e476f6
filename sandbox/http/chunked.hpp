#pragma once
// The chunked transfer coding, undone as the bytes arrive, with the
// decoded size bounded so an endless body is refused early. Every byte is
// looked at once: a partial size or trailer line is kept here, within its
// limit, and the bytes after a chunk's data must be its line end at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/http/head.hpp"

namespace sandbox::http {

class ChunkedDecoder {
public:
    explicit ChunkedDecoder(const Limits& limits) : limits_(limits) {}

    enum class Status { more, done, refused };
    // Decodes what it can of `in`, appending data to `out`; sets `used` to
    // the bytes of `in` consumed: all of them on more, up to the end of the
    // trailer on done. On refused, refusal() says why.
    Status feed(std::string_view in, size_t& used, std::string& out);
    const Refusal& refusal() const { return refusal_; }
    // Bytes of an unfinished size or trailer line kept.
    size_t held() const { return line_.size(); }

private:
    enum class State { size, data, dataEnd, trailer };
    Status refuse(int status, std::string message);

    const Limits& limits_;
    State state_ = State::size;
    uint64_t remaining_ = 0;
    size_t trailerBytes_ = 0;
    size_t trailerFields_ = 0;
    std::string line_;  // a size or trailer line, not yet ended
    bool sawCr_ = false;  // after a chunk's data: its CR came
    Refusal refusal_{0, {}};
};

}  // namespace sandbox::http
