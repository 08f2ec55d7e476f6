// Long server text written in pieces reads exactly as `visible` makes it
// whole, wherever the pieces are cut.
#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "base/visible_writer.hpp"
#include "support/scripted_transport.hpp"

namespace {

TEST(VisibleWriter, PiecesMakeUpTheWholeTextMadeVisible) {
    // Line ends, lone carriage returns, escapes, characters of every length,
    // bad bytes and runs of continuation bytes, repeated across many slices.
    const std::string unit = "ok\r\nx\ry\x1b[2J é ✗ 😀 \xC2\x9B \xFF\xE2\x82 \x80\x80\x80\x80\x80\x80\x80\x80\x80 \\";
    std::string text;
    while (text.size() < (300u << 10)) text += unit;
    for (size_t step : {1u, 7u, 4096u, 65536u, 1u << 20}) {
        SCOPED_TRACE(step);
        qmunit::CapturedOutput output;
        qm::VisibleWriter w(qm::OutputStream::out(output));
        for (size_t at = 0; at < text.size(); at += step) w.feed(std::string_view(text).substr(at, step));
        w.finish();
        EXPECT_EQ(output.stdoutText, qm::visible(text));
        EXPECT_EQ(output.stderrText, "");
    }
}

}  // namespace
