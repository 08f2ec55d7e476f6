#pragma once
// Unbuffered output: each call is one write(2) to the stream, retried on
// EINTR and short writes; every write error (EPIPE included) is ignored.
#include <string_view>

namespace qm {

void writeOut(std::string_view text);
void writeErr(std::string_view text);

}  // namespace qm
