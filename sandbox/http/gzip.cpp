/*
 * Runs zlib streams over whole in-memory buffers, in both directions. Inflating goes through a
 * fixed stack buffer, so the output limit is checked chunk by chunk; compressing takes one call
 * into a buffer sized beforehand.
 */
#include "sandbox/http/gzip.hpp"

#include <zlib.h>

namespace sandbox::http {

Inflated inflateBounded(std::string_view in, size_t maxBytes, std::string& out) {
    z_stream z{};
    // 15 + 32: a zlib or a gzip header, told apart by zlib.
    if (inflateInit2(&z, 15 + 32) != Z_OK) return Inflated::corrupt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    out.clear();
    char buf[16384];
    // Stays corrupt unless the loop proves otherwise, so a truncated stream ends as corrupt.
    Inflated result = Inflated::corrupt;
    while (true) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        int rc = inflate(&z, Z_NO_FLUSH);
        size_t produced = sizeof buf - z.avail_out;
        // Checked before appending, so `out` never passes the limit: with maxBytes 20000, 16384
        // then 3616 bytes fit, 3617 do not. Earlier chunks stay in `out` on failure.
        if (out.size() + produced > maxBytes) {
            result = Inflated::tooLarge;
            break;
        }
        out.append(buf, produced);
        if (rc == Z_STREAM_END) {
            result = z.avail_in == 0 ? Inflated::ok : Inflated::corrupt;
            break;
        }
        // Z_BUF_ERROR with input left means no progress is possible.
        if (rc != Z_OK || (produced == 0 && z.avail_in == 0)) break;
    }
    inflateEnd(&z);
    return result;
}

std::string gzipCompress(std::string_view in) {
    z_stream z{};
    // 15 + 16: a gzip header and trailer.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    // deflateBound gives the worst-case size, which lets a single Z_FINISH call complete the
    // stream.
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    // An empty string means failure, since even empty input yields a gzip header and trailer.
    return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace sandbox::http
