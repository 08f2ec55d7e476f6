#pragma once
// Hiding a secret in text that is written as it comes, in pieces: a form of
// the secret split between two pieces is still found, because the end of a
// piece that could begin one is held back until the next piece (or the
// end) shows whether it does.
#include <string>
#include <string_view>
#include <vector>

#include "base/output.hpp"

namespace qm {

inline constexpr std::string_view kRedactedText = "[redacted]";

class Redactor {
public:
    Redactor() = default;
    // `forms`: the texts to hide (the secret as it is, escaped, ...); empty
    // ones are dropped.
    explicit Redactor(std::vector<std::string> forms);

    // `text` with every form replaced by kRedactedText, less the end that
    // may be the start of a form, which the next call or flush() returns.
    std::string feed(std::string_view text);
    // What feed() held back.
    std::string flush();
    bool active() const { return !forms_.empty(); }

private:
    std::vector<std::string> forms_;  // longest first
    std::string held_;
};

// An Output that hides the forms of a secret in everything written to
// either stream before handing it on. A line that ends with a line feed is
// written whole at once (no form holds a line feed); flush() writes what
// is held back, and the destructor flushes.
class RedactingOutput final : public Output {
public:
    RedactingOutput(Output& to, const std::vector<std::string>& forms) : to_(to), out_(forms), err_(forms) {}
    ~RedactingOutput() override { flush(); }
    RedactingOutput(const RedactingOutput&) = delete;
    RedactingOutput& operator=(const RedactingOutput&) = delete;

    void out(std::string_view text) override;
    void err(std::string_view text) override;
    std::optional<WriteFailure> writeFailure() const override { return to_.writeFailure(); }
    void checkReader() override { to_.checkReader(); }
    void flush();

private:
    Output& to_;
    Redactor out_, err_;
};

}  // namespace qm
