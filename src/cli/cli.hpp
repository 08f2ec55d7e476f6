#pragma once
// The command table: every command word, how the usage text shows it, and the
// function that runs it. The usage text is made from this table, so the two
// cannot drift apart.
#include <span>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/output.hpp"
#include "commands/context.hpp"
#include "http/transport.hpp"

namespace qm {

struct Command {
    std::string_view word;
    std::string_view synopsis = {};  // the arguments after the word, as usage shows them
    std::string_view summary = {};   // "" for none
    bool listed = true;         // shown in the usage text (the help aliases are not)
    bool asksServer = true;     // sends requests (login, version and help do not)
    Handler handler = nullptr;
};

std::span<const Command> commandTable();
// The entry for `word`, or null.
const Command* findCommand(std::string_view word);

// The usage text, made from the table.
std::string usageText();
// "quillmast 1.0.0\n"
std::string_view versionLine();

// What a run touches of the world; tests hand in their own.
struct RunSeams {
    // Where everything the run writes goes: command output, usage, error
    // messages. Never null.
    Output* output = &standardOutput();
    Getenv env = processEnv;  // the environment (settings, configuration file, git)
    // Null means the process-wide libcurl transport, which traces to the
    // standard streams; a run on another output hands in a transport made
    // for it.
    Transport* transport = nullptr;
};

// Runs one invocation and returns the exit status: 0 ok, 1 a deployment
// ended failed or cancelled, 2 any other error, 3 a wait's --timeout ran
// out, 128 + the signal for an interrupt.
int run(std::span<const std::string> args, const RunSeams& seams = {});

}  // namespace qm
