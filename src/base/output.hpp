#pragma once
// Where the program's text goes: the process's standard output and error in
// a run, a capture in the tests and fuzz targets. Every line the program
// writes (command output, error messages, usage, the exchange trace) goes
// through one Output.
#include <string_view>

namespace qm {

class Output {
public:
    virtual ~Output() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
};

// The process's own streams, unbuffered: each call is one write(2) to the
// stream, retried on EINTR and short writes; every write error (EPIPE
// included) is ignored.
Output& standardOutput();

// One of an Output's two streams, for code that writes to whichever stream
// it is handed.
class OutputStream {
public:
    static OutputStream out(Output& output) { return OutputStream(output, false); }
    static OutputStream err(Output& output) { return OutputStream(output, true); }

    void write(std::string_view text) const {
        if (err_) output_->err(text);
        else output_->out(text);
    }

private:
    OutputStream(Output& output, bool err) : output_(&output), err_(err) {}
    Output* output_;
    bool err_;
};

}  // namespace qm
