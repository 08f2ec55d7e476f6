#pragma once
// The command table: every command word, how the usage text shows it, and the
// function that runs it. The usage text is made from this table, so the two
// cannot drift apart.
#include <span>
#include <string>
#include <string_view>

#include "commands/context.hpp"

namespace qm {

struct Command {
    std::string_view word;
    std::string_view synopsis;  // the arguments after the word, as usage shows them
    std::string_view summary;   // "" for none
    bool listed;                // shown in the usage text (the help aliases are not)
    Handler handler;
};

std::span<const Command> commandTable();
// The entry for `word`, or null.
const Command* findCommand(std::string_view word);

// The usage text, made from the table.
std::string usageText();
// "quillmast 1.0.0\n"
std::string_view versionLine();

// Runs one invocation and returns the exit status: 0 ok, 1 a deployment
// ended failed or cancelled, 2 any other error.
int run(std::span<const std::string> args);

}  // namespace qm
