// quillmast-sandbox: parses the options, takes the stop signals, and runs
// the Sandbox (sandbox.hpp: store, keys, server, ticker) until a signal.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/options.hpp"
#include "sandbox/sandbox.hpp"

using namespace sandbox;

int main(int argc, char** argv) {
    auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.error) {
        std::fprintf(stderr, "quillmast-sandbox: %s\n\n%s", parsed.error->c_str(), kUsage);
        return 2;
    }
    const Options& opt = parsed.options;
    if (opt.help) {
        say(kUsage);
        return 0;
    }
    if (opt.version) {
        say("quillmast-sandbox " QM_SANDBOX_VERSION "\n");
        return 0;
    }

    // Signals are taken by one thread with sigwait; every other thread
    // inherits the blocked mask. A peer closing early must not kill us.
    signal(SIGPIPE, SIG_IGN);
    static sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Every commit happens with the service's mutex held: taking it here
    // waits for the transaction in progress, if any. Then leave without
    // running destructors: open connections need not be drained, and every
    // accepted request is already committed.
    // `exitMu` keeps the service from going while this thread uses it.
    static std::atomic<Service*> running{nullptr};
    static std::mutex exitMu;
    std::thread([] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        std::lock_guard hold(exitMu);
        if (Service* s = running.load()) s->lockForExit();
        say("quillmast-sandbox stopped\n");
        std::_Exit(0);
    }).detach();

    // The data file holds key digests: keep it, its journal and its
    // write-ahead log private to this user.
    umask(077);
    DataFile data{opt.dataFile};
    StartError failed;
    {
        Sandbox sandbox;
        auto opened = sandbox.open(opt, data, running);
        failed = opened ? *opened : sandbox.run(opt);
        std::lock_guard hold(exitMu);
        running = nullptr;
    }
    data.discard();
    std::fprintf(stderr, "quillmast-sandbox: %s\n", failed.message.c_str());
    std::_Exit(2);
}
