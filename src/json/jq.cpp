// The only file that sees libjq. Like libcurl, it is opened at run time:
// only --jq needs it, and every other run keeps its start-up cost.
#include "json/jq.hpp"

#include <dlfcn.h>

// jv.h defines jv_is_valid as a plain static function that calls into the
// library. An unoptimised build compiles it even unused, and its call would
// tie the link to the libjq this file only opens at run time; made inline,
// it is compiled only where it is called, which is nowhere.
#define jv_is_valid inline jv_is_valid  // NOLINT(bugprone-macro-parentheses): a declaration, not a value
#include <jq.h>
#undef jv_is_valid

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
    jv (*parseSized)(const char*, int);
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
    load(a->parseSized, "jv_parse_sized");
    if (!missing.empty()) return fail(what + ": it has no " + missing);
    return std::shared_ptr<const JqProgram::Library>(std::move(a));
}

// jq's messages, collected instead of printed: they go out through the
// program's one error path, escaped like every other message.
struct Messages {
    const JqProgram::Library* lib;
    std::vector<std::string> lines;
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

Status JqProgram::run(const Value& document, const TextSink& line) const {
    const Library& lib = *lib_;
    auto* jq = static_cast<jq_state*>(state_);
    const std::string input = writeCompact(document);
    jv value = lib.parseSized(input.data(), static_cast<int>(input.size()));
    if (lib.kind(value) == JV_KIND_INVALID) {
        return fail("--jq: the document could not be handed to jq: " + textOf(lib, lib.invalidMessage(value)));
    }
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
        std::string dumped = textOf(lib, result);
        std::optional<Document> v = parseJSON(std::move(dumped));
        if (!v) return fail("--jq: jq produced a result that is not JSON");
        line(writeCompact(v->root()) + "\n");
    }
}

}  // namespace qm
