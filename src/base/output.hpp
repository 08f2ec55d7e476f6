#pragma once
// Where the program's text goes: the process's standard output and error in
// a run, a capture in the tests and fuzz targets. Every line the program
// writes (command output, error messages, usage, the exchange trace) goes
// through one Output.
#include <optional>
#include <string_view>

namespace qm {

// A write that did not go through: which stream, and the errno.
struct WriteFailure {
    bool standardError;
    int error;
};

class Output {
public:
    virtual ~Output() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;

    // The first write that failed, if any: a run whose output was lost did
    // not succeed, whatever the command did.
    virtual std::optional<WriteFailure> writeFailure() const { return std::nullopt; }
    // Asked before each pause of a waiting loop, which may write nothing for
    // a long time: ends the run when nobody reads standard output any more.
    virtual void checkReader() {}
};

// The process's own streams, unbuffered: each call is one write(2) to the
// stream, retried on EINTR and short writes. A closed pipe on standard
// output ends the process at once, quietly, by SIGPIPE as Unix tools end;
// on standard error it is ignored. Any other failure is kept for
// writeFailure().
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
