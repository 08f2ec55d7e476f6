/*
 * Makes, digests and vets API keys with free functions that share no state. Random bytes and
 * digests both leave as hex text through one helper. Minting digests a fresh key and stores the
 * result, and authentication digests the presented key the same way, so a change to the digest's
 * form would stop stored keys from matching.
 */
#include "sandbox/domain/keys.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "base/text.hpp"

namespace sandbox {

namespace {

std::string hex(const unsigned char* p, size_t n) {
    return qm::hexBytes(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace

std::optional<std::string> generateKey(std::string_view kind) {
    std::array<unsigned char, 24> raw{};
    std::ifstream in("/dev/urandom", std::ios::binary);
    // A short read fails the stream, so a partly filled buffer is not used. The 24 bytes become 48
    // hex digits.
    if (!in.read(reinterpret_cast<char*>(raw.data()), raw.size())) return std::nullopt;
    return "qmk_" + std::string(kind) + "_" + hex(raw.data(), raw.size());
}

std::string keyDigest(std::string_view key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_Digest(key.data(), key.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
        // Cannot happen with the default provider; an empty digest matches
        // no stored key, so authentication simply fails.
        return {};
    }
    // The buffer has room for the largest digest; SHA-256 fills 32 bytes of it, giving 64 digits.
    return hex(md.data(), len);
}

// The answer starts with a verb, so the caller can put the key's origin in front. Lengths 12 and
// 200 are both accepted.
std::optional<std::string> keyProblem(std::string_view key) {
    if (key.size() < 12) return "is shorter than 12 characters";
    if (key.size() > 200) return "is longer than 200 characters";
    for (unsigned char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
        if (!ok) return "holds a character outside A-Z a-z 0-9 - . _ ~ + / =";
    }
    return std::nullopt;
}

}  // namespace sandbox
