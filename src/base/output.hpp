#pragma once
// Where the program's text goes: the process's standard output and error in
// a run, a capture in the tests and fuzz targets. Every line the program
// writes (command output, error messages, usage, the exchange trace) goes
// through one Output.
#include <optional>
#include <string_view>

namespace qm {

// A write to standard output that did not go through: the errno.
struct WriteFailure {
    int error;
};

class Output {
public:
    virtual ~Output() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;

    // The first write to standard output that failed, if any: a run whose
    // output was lost did not succeed, whatever the command did. A failed
    // write to standard error changes nothing: no stream is left to report
    // it on, and a deployment that succeeded must not look failed (a job
    // that sees exit 2 deploys again).
    virtual std::optional<WriteFailure> writeFailure() const { return std::nullopt; }
    // Asked before each pause of a waiting loop, which may write nothing for
    // a long time: ends the run when nobody reads standard output any more.
    virtual void checkReader() {}
};

// The process's own streams, unbuffered: each call is one write(2) to the
// stream, retried on EINTR and short writes. A closed pipe on standard
// output ends the process at once, quietly, by SIGPIPE as Unix tools end;
// any other failure there is kept for writeFailure(). A failure on standard
// error is ignored.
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
