// The only file that sees libjq. Like libcurl, it is opened at run time:
// only --jq needs it, and every other run keeps its start-up cost.
#include "json/jq.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// jv.h defines jv_is_valid as a plain static function that calls into the
// library. An unoptimised build compiles it even unused, and its call would
// tie the link to the libjq this file only opens at run time; made inline,
// it is compiled only where it is called, which is nowhere.
#define jv_is_valid inline jv_is_valid  // NOLINT(bugprone-macro-parentheses): a declaration, not a value
#include <jq.h>
#undef jv_is_valid

#include <optional>
#include <vector>

#include "base/text.hpp"

namespace qm {

struct JqProgram::Library {
    jq_state* (*init)();
    void (*setErrorCb)(jq_state*, jq_msg_cb, void*);
    void (*setDebugCb)(jq_state*, jq_msg_cb, void*);
    int (*compileProgram)(jq_state*, const char*);
    void (*start)(jq_state*, jv, int);
    jv (*next)(jq_state*);
    void (*teardown)(jq_state**);
    int (*halted)(jq_state*);
    jv (*errorMessage)(jq_state*);
    jv_kind (*kind)(jv);
    jv (*copy)(jv);
    void (*release)(jv);
    jv (*invalidMessage)(jv);
    int (*invalidHasMessage)(jv);
    const char* (*stringValue)(jv);
    int (*stringLength)(jv);  // consumes its argument, unlike stringValue
    jv (*dumpString)(jv, int);
    jv (*invalid)();
    jv (*array)();
    jv (*string)(const char*);
    void (*setAttr)(jq_state*, jv, jv);
    void (*setInputCb)(jq_state*, jq_input_cb, void*);
    void (*setNomemHandler)(jq_state*, void (*)(void*), void*);
    jv_parser* (*parserNew)(int);
    void (*parserSetBuf)(jv_parser*, const char*, int, int);
    jv (*parserNext)(jv_parser*);
    void (*parserFree)(jv_parser*);
};

namespace {

Result<std::shared_ptr<const JqProgram::Library>> loadJq(const std::string& library) {
    const std::string what = "--jq needs libjq (" + library + "), which could not be loaded";
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail(what + (why ? std::string(": ") + why : std::string()));
    }
    auto a = std::make_shared<JqProgram::Library>();
    std::string missing;
    auto load = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        if (!fn && missing.empty()) missing = name;
    };
    load(a->init, "jq_init");
    load(a->setErrorCb, "jq_set_error_cb");
    load(a->setDebugCb, "jq_set_debug_cb");
    load(a->compileProgram, "jq_compile");
    load(a->start, "jq_start");
    load(a->next, "jq_next");
    load(a->teardown, "jq_teardown");
    load(a->halted, "jq_halted");
    load(a->errorMessage, "jq_get_error_message");
    load(a->kind, "jv_get_kind");
    load(a->copy, "jv_copy");
    load(a->release, "jv_free");
    load(a->invalidMessage, "jv_invalid_get_msg");
    load(a->invalidHasMessage, "jv_invalid_has_msg");
    load(a->stringValue, "jv_string_value");
    load(a->stringLength, "jv_string_length_bytes");
    load(a->dumpString, "jv_dump_string");
    load(a->invalid, "jv_invalid");
    load(a->array, "jv_array");
    load(a->string, "jv_string");
    load(a->setAttr, "jq_set_attr");
    load(a->setInputCb, "jq_set_input_cb");
    load(a->setNomemHandler, "jq_set_nomem_handler");
    load(a->parserNew, "jv_parser_new");
    load(a->parserSetBuf, "jv_parser_set_buf");
    load(a->parserNext, "jv_parser_next");
    load(a->parserFree, "jv_parser_free");
    if (!missing.empty()) return fail(what + ": it has no " + missing);
    return std::shared_ptr<const JqProgram::Library>(std::move(a));
}

// jq's messages, collected instead of printed: they go out through the
// program's one error path, escaped like every other message.
struct Messages {
    const JqProgram::Library* lib;
    std::vector<std::string> lines;
    bool inputAsked = false;  // the program asked for a further document
};

std::string textOf(const JqProgram::Library& lib, jv msg) {
    std::string text;
    if (lib.kind(msg) == JV_KIND_STRING) {
        text.assign(lib.stringValue(msg), static_cast<size_t>(lib.stringLength(lib.copy(msg))));
        lib.release(msg);
    } else {
        jv dumped = lib.dumpString(msg, 0);  // consumes msg
        text.assign(lib.stringValue(dumped), static_cast<size_t>(lib.stringLength(lib.copy(dumped))));
        lib.release(dumped);
    }
    return text;
}

void collect(void* data, jv msg) {
    auto* m = static_cast<Messages*>(data);
    if (m->lib->kind(msg) == JV_KIND_INVALID && m->lib->invalidHasMessage(m->lib->copy(msg))) {
        msg = m->lib->invalidMessage(msg);
    }
    std::string text = textOf(*m->lib, msg);
    while (text.ends_with('\n')) text.pop_back();
    m->lines.push_back(std::move(text));
}

// `debug` writes to standard error behind our back unless told otherwise;
// its messages are dropped, since they would bypass the escaping.
void ignore(void* data, jv msg) { static_cast<const JqProgram::Library*>(data)->release(msg); }

// `input` and `inputs` read the documents after the first; there are none.
// Without a source libjq reads freed memory. No value is the end of input,
// which `inputs` takes as such and `input` reports as "break".
jv noInput(jq_state*, void* data) {
    auto* m = static_cast<Messages*>(data);
    m->inputAsked = true;
    return m->lib->invalid();
}

// libjq cannot go on after an allocation fails; left alone it aborts. The
// run ends here as it ends when our own allocations fail, with everything
// written so far already out (output is unbuffered).
[[noreturn]] void outOfMemory(void*) {
    static constexpr char kMessage[] = "error: out of memory\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(2);
}

#if defined(__SANITIZE_ADDRESS__)
#define QM_JQ_BUDGET 0  // the sanitizer reserves terabytes of address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_JQ_BUDGET 0
#endif
#endif
#ifndef QM_JQ_BUDGET
#define QM_JQ_BUDGET 1
#endif

// The address space jq may take beyond what the run holds when it starts.
// jq keeps the document in its own form, which costs a few hundred bytes
// for each small object, and a program may build without end
// (def f: [f]; f): past this, an allocation fails and the run ends with
// "error: out of memory" rather than taking the machine's memory.
constexpr rlim_t kJqBudget = rlim_t{2} << 30;

// Lowers the address-space limit to the budget for one program run and
// puts it back afterwards.
class AddressSpaceBudget {
public:
    AddressSpaceBudget() {
        if (!QM_JQ_BUDGET || ::getrlimit(RLIMIT_AS, &old_) != 0) return;
        const rlim_t held = addressSpaceInUse();
        if (held == 0) return;
        const rlim_t want = held + kJqBudget;
        if (old_.rlim_cur != RLIM_INFINITY && old_.rlim_cur <= want) return;
        rlimit lowered = old_;
        lowered.rlim_cur = want;
        lowered_ = ::setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceBudget() {
        if (lowered_) ::setrlimit(RLIMIT_AS, &old_);
    }
    AddressSpaceBudget(const AddressSpaceBudget&) = delete;
    AddressSpaceBudget& operator=(const AddressSpaceBudget&) = delete;

private:
    // The process's address space in bytes (the first figure of
    // /proc/self/statm, in pages), or 0 when it cannot be read.
    static rlim_t addressSpaceInUse() {
        const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        char buf[128];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) return 0;
        const std::string_view text(buf, static_cast<size_t>(n));
        const auto pages = parseDecimal(text.substr(0, text.find(' ')));
        const long page = ::sysconf(_SC_PAGESIZE);
        return pages && page > 0 ? static_cast<rlim_t>(*pages) * static_cast<rlim_t>(page) : 0;
    }

    rlimit old_{};
    bool lowered_ = false;
};

// The document goes to jq's parser in pieces as our writer makes them, so
// its text is never held whole, and with texts escaped only where JSON
// requires: jq's parser holds a text's escaped form whole before it
// decodes it, six bytes for each "<" our output form would write.
constexpr size_t kJqInputChunk = 64 << 10;

}  // namespace

Result<std::shared_ptr<const JqProgram>> JqProgram::compile(std::string_view program, const std::string& library) {
    QM_TRY(std::shared_ptr<const Library> lib, loadJq(library));
    const std::string text(program);
    if (text.find('\0') != std::string::npos) return fail("jq: error: the program holds a NUL character");
    std::shared_ptr<JqProgram> p(new JqProgram());
    p->lib_ = lib;
    jq_state* jq = lib->init();
    if (!jq) return fail("--jq: libjq could not be initialised");
    p->state_ = jq;
    // The callback may be called again while the program runs, so what it
    // writes into lives as long as the program.
    auto messages = std::make_shared<Messages>(Messages{lib.get(), {}});
    p->messages_ = messages;
    lib->setErrorCb(jq, collect, messages.get());
    lib->setDebugCb(jq, ignore, const_cast<Library*>(lib.get()));
    lib->setInputCb(jq, noInput, messages.get());
    lib->setNomemHandler(jq, outOfMemory, nullptr);
    // No module search path: import and include find nothing and fail to
    // compile; unset, libjq aborts looking for one.
    lib->setAttr(jq, lib->string("JQ_LIBRARY_PATH"), lib->array());
    if (lib->compileProgram(jq, text.c_str()) == 0) {
        std::string all;
        for (const std::string& m : messages->lines) all += (all.empty() ? "" : "\n") + m;
        if (all.empty()) all = "jq: the program does not compile";
        return fail(all);
    }
    return std::shared_ptr<const JqProgram>(std::move(p));
}

JqProgram::~JqProgram() {
    if (state_) {
        auto* jq = static_cast<jq_state*>(state_);
        lib_->teardown(&jq);
    }
}

namespace {

// `document` as a value of jq's own, or why it could not be made.
Result<jv> handOver(const JqProgram::Library& lib, const Value& document) {
    jv_parser* parser = lib.parserNew(0);
    if (!parser) return fail("error: out of memory");
    std::optional<jv> value;
    std::string problem;
    auto feed = [&](std::string_view piece, bool more) {
        lib.parserSetBuf(parser, piece.data(), static_cast<int>(piece.size()), more ? 1 : 0);
        for (;;) {
            jv v = lib.parserNext(parser);
            if (lib.kind(v) != JV_KIND_INVALID) {
                if (value) lib.release(*value);
                value = v;
                continue;
            }
            if (lib.invalidHasMessage(lib.copy(v))) {
                if (problem.empty()) problem = textOf(lib, lib.invalidMessage(v));
                else lib.release(v);
            } else {
                lib.release(v);
            }
            return;  // the piece is used up
        }
    };
    std::string buffer;
    buffer.reserve(kJqInputChunk + 4096);
    writeCompactMinimal(
        document, buffer, [&](std::string_view piece) { feed(piece, true); }, kJqInputChunk);
    feed(buffer, true);
    feed({}, false);
    lib.parserFree(parser);
    if (!problem.empty() || !value) {
        if (value) lib.release(*value);
        return fail("--jq: the document could not be handed to jq: " +
                    (problem.empty() ? std::string("no value") : problem));
    }
    return *value;
}

}  // namespace

Status JqProgram::run(const Value& document, const TextSink& line) const {
    const Library& lib = *lib_;
    auto* jq = static_cast<jq_state*>(state_);
    const AddressSpaceBudget budget;
    QM_TRY(jv value, handOver(lib, document));
    lib.start(jq, value, 0);
    for (;;) {
        jv result = lib.next(jq);
        if (lib.kind(result) == JV_KIND_INVALID) {
            if (!lib.invalidHasMessage(lib.copy(result))) {
                lib.release(result);
                if (lib.halted(jq)) {
                    // halt_error: its message is the error; plain halt ends quietly.
                    jv msg = lib.errorMessage(jq);
                    if (lib.kind(msg) == JV_KIND_INVALID) {
                        lib.release(msg);
                        return {};
                    }
                    std::string text = textOf(lib, msg);
                    while (text.ends_with('\n')) text.pop_back();
                    return fail("jq: error (at <unknown>): " + text);
                }
                return {};
            }
            std::string text = textOf(lib, lib.invalidMessage(result));
            if (text == "break" && static_cast<const Messages*>(messages_.get())->inputAsked) {
                text = "no more inputs: input reads the documents after the first, and there are none";
            }
            return fail("jq: error (at <unknown>): " + text);
        }
        if (lib.kind(result) == JV_KIND_STRING) {
            std::string_view s(lib.stringValue(result), static_cast<size_t>(lib.stringLength(lib.copy(result))));
            // One result is one line, so that id=$(... --jq .id) takes one
            // value whatever the server sent: a text that would need any
            // escaping (a line end, a tab, other controls) is written in
            // its JSON form.
            const bool plain = s.find_first_of("\t\n\r") == std::string_view::npos && visible(s) == s;
            line((plain ? std::string(s) : quotedJSON(s)) + "\n");
            lib.release(result);
            continue;
        }
        // jq's own dump would pass DEL, C1 and bidirectional controls through
        // and keep jq's member order; our writer gives the --json form.
        std::optional<Document> v = parseJSON(textOf(lib, result));
        if (!v) return fail("--jq: jq produced a result that is not JSON");
        std::string text;
        writeCompact(v->root(), text, line, kJqInputChunk);
        text += '\n';
        line(text);
    }
}

}  // namespace qm
