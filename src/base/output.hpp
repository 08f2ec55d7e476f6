#pragma once
// Unbuffered output: each call is one write(2) to the stream, retried on
// EINTR and short writes; every write error (EPIPE included) is ignored.
#include <string_view>

namespace qm {

void writeOut(std::string_view text);
void writeErr(std::string_view text);

// Where a command's output goes: the process's standard output and error in
// a run, a capture in the tests and fuzz targets.
class Output {
public:
    virtual ~Output() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
};

// The process's own streams, written as writeOut and writeErr write.
Output& standardOutput();

}  // namespace qm
