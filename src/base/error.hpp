#pragma once
// Failures travel as values: every step returns a result or an Error that
// already carries its finished message. Only main prints one.
#include <expected>
#include <string>
#include <utility>

namespace qm {

struct Error {
    enum class Kind { ordinary, deployFailed };
    Kind kind = Kind::ordinary;
    std::string message;

    static Error plain(std::string text) { return {Kind::ordinary, std::move(text)}; }
    static Error deployFailed(std::string text) { return {Kind::deployFailed, std::move(text)}; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error::plain(std::move(text)));
}

}  // namespace qm
