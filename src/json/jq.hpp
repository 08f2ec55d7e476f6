#pragma once
// A jq program run over a JSON document, for --jq. libjq is loaded with
// dlopen when a program is compiled, so runs without --jq never load it.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"

namespace qm {

class JqProgram {
public:
    // Loads `library` and compiles `program`; the error is jq's own
    // message, or why the library could not be used.
    static Result<std::shared_ptr<const JqProgram>> compile(std::string_view program,
                                                            const std::string& library = "libjq.so.1");
    ~JqProgram();
    JqProgram(const JqProgram&) = delete;
    JqProgram& operator=(const JqProgram&) = delete;

    // Runs the program over `document` and hands `line` each result as one
    // line with its line feed: a text as itself, or in its JSON form when it
    // holds anything plain output would escape (a line end, a tab, other
    // controls); anything else as compact JSON from our own writer.
    // A runtime error comes back after the results before it were handed on.
    Status run(const Value& document, const TextSink& line) const;

    struct Library;

private:
    JqProgram() = default;
    std::shared_ptr<const Library> lib_;
    std::shared_ptr<void> messages_;
    void* state_ = nullptr;  // jq_state*
};

}  // namespace qm
