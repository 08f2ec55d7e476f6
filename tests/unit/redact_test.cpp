// A secret is hidden from written text wherever the pieces are cut, and
// text without it passes unchanged and undelayed at line ends.
#include <gtest/gtest.h>

#include <string>

#include "base/redact.hpp"
#include "support/scripted_transport.hpp"

namespace {

// The forms are a plain key, a key holding a JSON escape, and an empty string, which must not
// match anywhere. A partial key such as "qmk_ab" has to come through intact.
TEST(Redactor, HidesEveryFormWhereverThePiecesAreCut) {
    const std::vector<std::string> forms = {"qmk_abc", "qmk_\\u003c", ""};
    struct Case {
        std::string text, want;
    };
    // clang-format off
    const Case cases[] = {
        {"revoked key: Bearer qmk_abc\n", "revoked key: Bearer [redacted]\n"},
        {"qmk_abcqmk_abc qmk_ab qmk_\\u003c!", "[redacted][redacted] qmk_ab [redacted]!"},
        {"no secret here\n", "no secret here\n"},
        {"ends in a start: qmk_a", "ends in a start: qmk_a"},
        {"", ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        for (size_t step : {1u, 2u, 5u, 1000u}) {
            SCOPED_TRACE(c.text + " in pieces of " + std::to_string(step));
            qmunit::CapturedOutput captured;
            {
                // The inner block matters: a tail such as "qmk_a" may be held back as a possible
                // secret, and has to be written by the time this object is destroyed.
                qm::RedactingOutput output(captured, forms);
                for (size_t at = 0; at < c.text.size(); at += step) {
                    output.out(std::string_view(c.text).substr(at, step));
                    // Both streams get the same pieces in turn, so held text shared between them
                    // would garble the results.
                    output.err(std::string_view(c.text).substr(at, step));
                }
            }
            EXPECT_EQ(captured.stdoutText, c.want);
            EXPECT_EQ(captured.stderrText, c.want);
        }
    }
}

TEST(Redactor, WritesALineWholeAtOnce) {
    qm::Redactor r({"secret"});
    // "sec" could begin "secret", so it is held until later input decides: "ret" completes the
    // secret, while "ond" releases it as "second".
    EXPECT_EQ(r.feed("a sec"), "a ");
    EXPECT_EQ(r.feed("ret b sec"), "[redacted] b ");
    EXPECT_EQ(r.feed("ond line\n"), "second line\n");
    EXPECT_EQ(r.flush(), "");
    qm::Redactor off;
    EXPECT_EQ(off.feed("anything sec"), "anything sec");
}

}  // namespace
