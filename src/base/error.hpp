#pragma once
// Failures travel as values: every step returns a result or an Error that
// already carries its finished message. Only main prints one.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// The end of a message too long to copy around: a server's error detail,
// kept where it lies in the reply and written out in pieces when printed.
struct ErrorTail {
    virtual ~ErrorTail() = default;
    virtual void write(const std::function<void(std::string_view)>& sink) const = 0;
};

struct Error {
    // interrupted: a signal ended the run; the message says what goes on
    // without us and is written as it stands, with no "error: " before it.
    // timedOut: a wait's --timeout ran out; told like an error, exit status 3.
    enum class Kind { ordinary, deployFailed, interrupted, timedOut };
    Kind kind = Kind::ordinary;
    std::string message;
    // When set, the message goes on with this text (written after `message`).
    std::shared_ptr<const ErrorTail> tail = nullptr;
    // How an exchange failed, for a caller that may ask again: no reply came
    // for a reason that may pass (no connection, a connection lost, the time
    // limit; not a certificate that does not verify, a redirect limit or a
    // refused scheme), or the reply's failure status. Other errors leave
    // both alone.
    bool noReply = false;
    long httpStatus = 0;
    // A failure status's Retry-After in seconds, when it gave a number.
    long retryAfterSeconds = -1;
    // An error met on the way that did not decide the outcome (a --jq
    // program that failed over a deployment that failed): main writes it
    // first, on its own "error: " line.
    std::string earlier = {};

    // The whole text, tail included.
    std::string text() const {
        std::string all = message;
        if (tail) tail->write([&all](std::string_view piece) { all += piece; });
        return all;
    }

    static Error plain(std::string text) { return {Kind::ordinary, std::move(text)}; }
    static Error deployFailed(std::string text) { return {Kind::deployFailed, std::move(text)}; }
    static Error interrupted(std::string text) { return {Kind::interrupted, std::move(text)}; }
    static Error timeout(std::string text) { return {Kind::timedOut, std::move(text)}; }
    bool isInterrupt() const { return kind == Kind::interrupted; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::plain(std::move(text))); }

// An interrupt that came before anything that changes something was sent.
inline constexpr std::string_view kInterruptedNothingSent = "interrupted; nothing was sent";
inline std::unexpected<Error> interruptedBeforeSending() {
    return std::unexpected(Error::interrupted(std::string(kInterruptedNothingSent)));
}

}  // namespace qm

// Passes an error on unchanged, the one way a step hands its caller a
// failure it received:
//   QM_TRY(auto detail, findProject(c, ref));  // declares `detail` = the value
//   QM_TRY(finish(c, id, wait));               // a Status, or a value not needed
#define QM_TRY_CAT2(a, b) a##b
#define QM_TRY_CAT(a, b) QM_TRY_CAT2(a, b)
#define QM_TRY_TEMP QM_TRY_CAT(qmTryResult_, __LINE__)
#define QM_TRY_1(expr) \
    if (auto&& QM_TRY_TEMP = (expr); !QM_TRY_TEMP) return std::unexpected(std::move(QM_TRY_TEMP).error())
// `decl` is a declaration ("auto detail"), not an expression: parentheses
// around it, as clang-tidy asks of macro arguments, would not compile.
#define QM_TRY_2(decl, expr)                                                  \
    auto&& QM_TRY_TEMP = (expr);                                              \
    if (!QM_TRY_TEMP) return std::unexpected(std::move(QM_TRY_TEMP).error()); \
    decl = std::move(*QM_TRY_TEMP)  // NOLINT(bugprone-macro-parentheses): see above
#define QM_TRY_PICK(_1, _2, name, ...) name
#define QM_TRY(...) QM_TRY_PICK(__VA_ARGS__, QM_TRY_2, QM_TRY_1, unused)(__VA_ARGS__)
