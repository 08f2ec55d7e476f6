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
    // The first signal stops the server gently: no new connections, and
    // the requests already received are answered (a deployment committed
    // is never left without its reply), for a few seconds at most; then
    // main returns from run. A second signal ends the process at once.
    // Every commit happens with the service's mutex held: taking it waits
    // for the transaction in progress, if any, so no write is cut in half.
    // `exitMu` keeps the sandbox and its service from going while this
    // thread uses them.
    static std::atomic<Service*> running{nullptr};
    static std::atomic<Sandbox*> serving{nullptr};
    static std::mutex exitMu;
    std::thread([] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        {
            std::lock_guard hold(exitMu);
            if (Sandbox* s = serving.load()) s->stop();
        }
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
    std::optional<StartError> failed;
    {
        Sandbox sandbox;
        serving = &sandbox;
        failed = sandbox.open(opt, data, running);
        if (!failed) failed = sandbox.run(opt);
        std::lock_guard hold(exitMu);
        if (!failed) {
            // Stopped as asked: leave as the second signal does, between two
            // of the ticker's steps and without closing the store, whose
            // write-ahead log stays for the next start (on a full disk it
            // could not be made again).
            if (Service* s = running.load()) s->lockForExit();
            say("quillmast-sandbox stopped\n");
            std::_Exit(0);
        }
        serving = nullptr;
        running = nullptr;
    }
    data.discard();
    std::fprintf(stderr, "quillmast-sandbox: %s\n", failed->message.c_str());
    std::_Exit(2);
}
