#pragma once
// API keys: made from the kernel's random source, checked for a sane form,
// and kept only as SHA-256 digests.
#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

// A fresh key such as "qmk_personal_" followed by 48 hex digits, or nothing
// when the random source cannot be read.
std::optional<std::string> generateKey(std::string_view kind);
// Lower-case hex SHA-256 of the key.
std::string keyDigest(std::string_view key);
// Why a key given on the command line or in the environment is unusable,
// or nothing when it is fine.
std::optional<std::string> keyProblem(std::string_view key);

}  // namespace sandbox
