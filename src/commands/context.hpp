#pragma once
// What every command is handed: the exchange with the server, the output
// form and where it goes, and the seams to the world (sleeping, child processes, the
// environment) that tests replace.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/env.hpp"
#include "base/output.hpp"
#include "json/jq.hpp"
#include "json/json.hpp"

namespace qm {

class ProcessRunner;

using Args = std::vector<std::string>;
using SleepFn = std::function<void(unsigned seconds)>;
using SteadyClock = std::chrono::steady_clock;
using NowFn = std::function<SteadyClock::time_point()>;

// What a command leaves for main to write once its outcome's line is out:
// a CI annotation, and the files it could not write, each of which makes
// the run's exit status 2, as lost output does.
struct Coda {
    std::string afterOutcome;                // for standard error
    std::vector<std::string> writeFailures;  // "write PATH: reason"
};

struct Context {
    Client api;
    bool json = false;  // --json: one indented JSON document instead of text
    // --jq: the document goes through this program instead of being printed.
    std::shared_ptr<const JqProgram> jq;

    // The command being run and its arguments as the usage text shows them,
    // both from the command table, so a usage error cannot differ from help.
    std::string_view command;
    std::string_view synopsis;

    // Seams; null means the real thing.
    SleepFn sleep;
    NowFn now;  // the clock that bounds a wait
    const ProcessRunner* processes = nullptr;
    Getenv env = processEnv;
    // Standard output and error; never null.
    Output* output = &standardOutput();
    std::shared_ptr<Coda> coda = std::make_shared<Coda>();

    // "usage: quillmast deploy <project> <env> [--release V] [--wait]"
    std::string usage() const;
    // Sleeps for whole seconds between polls; false when an interrupt
    // cut the pause short (or came before it).
    bool pause(unsigned seconds) const;
    SteadyClock::time_point clock() const { return now ? now() : SteadyClock::now(); }
    // Writes to standard output (unbuffered: one write(2) a call).
    void out(std::string_view text) const { output->out(text); }
    // Writes `v` indented to standard output with a final line feed: the
    // JSON form of every command's output. With --jq, writes the program's
    // results instead, one a line.
    Status emitJSON(const Value& v) const;
};

// A command: the words after its command word in, an error or none out.
using Handler = Status (*)(const Context& c, const Args& args);

}  // namespace qm
