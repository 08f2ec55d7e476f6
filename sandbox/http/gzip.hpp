#pragma once
// gzip and deflate with zlib: request bodies inflated under a bound (a
// small body may inflate to gigabytes), replies compressed.
#include <cstddef>
#include <string>
#include <string_view>

namespace sandbox::http {

enum class Inflated { ok, tooLarge, corrupt };

// Inflates a gzip or zlib stream into `out`, stopping as soon as the output
// passes `maxBytes`. Anything after the end of the stream is corrupt.
Inflated inflateBounded(std::string_view in, size_t maxBytes, std::string& out);

// `in` as a gzip stream.
std::string gzipCompress(std::string_view in);

}  // namespace sandbox::http
