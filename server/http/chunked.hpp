#pragma once
// The chunked transfer coding, undone as the bytes arrive, with the
// decoded size bounded so an endless body is refused early.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/head.hpp"

namespace sandbox::http {

class ChunkedDecoder {
public:
    explicit ChunkedDecoder(const Limits& limits) : limits_(limits) {}

    enum class Status { more, done, refused };
    // Decodes what it can of `in`, appending data to `out`; sets `used` to
    // the bytes of `in` consumed. On refused, refusal() says why.
    Status feed(std::string_view in, size_t& used, std::string& out);
    const Refusal& refusal() const { return refusal_; }

private:
    enum class State { size, data, dataEnd, trailer };
    Status refuse(int status, std::string message);

    const Limits& limits_;
    State state_ = State::size;
    uint64_t remaining_ = 0;
    size_t trailerBytes_ = 0;
    Refusal refusal_{0, {}};
};

}  // namespace sandbox::http
