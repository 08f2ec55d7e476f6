// quillmast-sandbox: parses the options, opens the store, settles the keys,
// listens, and moves deployments along in the background until a signal.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keys.hpp"
#include "options.hpp"
#include "routes.hpp"
#include "store.hpp"

namespace {

using namespace sandbox;

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void die(const std::string& text) {
    std::string line = "quillmast-sandbox: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::exit(2);
}

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct KeySetting {
    const char* name;    // the key's name in the store
    const char* option;  // where a given key came from, for messages
    const char* env;
    std::string given;
};

// Installs given keys, generates missing ones, and says what happened. A
// generated key is shown this once; the store keeps only its digest.
std::string settleKeys(Store& store, std::vector<KeySetting> keys) {
    std::string report;
    std::vector<std::string> seen;
    for (auto& k : keys) {
        std::string source = k.option;
        if (k.given.empty()) {
            k.given = envOr(k.env);
            source = k.env;
        }
        if (!k.given.empty()) {
            // One key cannot belong to two roles.
            if (std::find(seen.begin(), seen.end(), k.given) != seen.end()) {
                die("the personal and ci keys must differ");
            }
            seen.push_back(k.given);
        }
        if (!k.given.empty()) {
            if (auto problem = keyProblem(k.given)) die("the key from " + source + " " + *problem);
            store.setKeyDigest(k.name, keyDigest(k.given));
            report += std::string("  ") + k.name + " key: from " + source + "\n";
        } else if (store.hasKey(k.name)) {
            report += std::string("  ") + k.name + " key: kept from the data file (only its "
                      "digest is stored; pass " + k.option + " to replace it)\n";
        } else {
            auto key = generateKey(k.name);
            if (!key) die("cannot read /dev/urandom to make a key");
            store.setKeyDigest(k.name, keyDigest(*key));
            report += std::string("  ") + k.name + " key: " + *key +
                      "   (generated; shown only now)\n";
        }
    }
    return report;
}

}  // namespace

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
        say("quillmast-sandbox 1.0.0\n");
        return 0;
    }

    // Signals are taken by one thread with sigwait; every other thread
    // inherits the blocked mask. A peer closing early must not kill us.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The data file holds key digests: keep it, its journal and its
    // write-ahead log private to this user.
    umask(077);
    if (!opt.dataFile.empty()) {
        // Two sandboxes moving the same deployments along would each write
        // every step; the second one refuses to start. The lock lasts as
        // long as the process and is never closed explicitly.
        int fd = ::open(opt.dataFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) die("cannot open data file " + opt.dataFile + ": " + std::strerror(errno));
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            die("data file " + opt.dataFile + " is in use by another quillmast-sandbox");
        }
    }

    std::unique_ptr<Store> store;
    try {
        store = std::make_unique<Store>(opt.dataFile, opt.stepMs);
    } catch (const std::exception& e) {
        die("cannot use " + (opt.dataFile.empty() ? std::string("the in-memory database")
                                                  : "data file " + opt.dataFile) +
            ": " + e.what());
    }

    std::string keyReport;
    try {
        keyReport = settleKeys(*store, {{"personal", "--admin-key", "QM_SANDBOX_ADMIN_KEY", opt.adminKey},
                                        {"ci", "--ci-key", "QM_SANDBOX_CI_KEY", opt.ciKey}});
    } catch (const std::exception& e) {
        die(std::string("cannot store the keys: ") + e.what());
    }

    httplib::Server server;
    const int threads = opt.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    // Clients poll every few seconds; keep their connections open between polls.
    server.set_keep_alive_max_count(10000);
    server.set_keep_alive_timeout(10);
    installRoutes(server, *store, !opt.quiet);

    int port = opt.port;
    if (port == 0) {
        port = server.bind_to_any_port(opt.host);
        if (port < 0) die("cannot listen on " + opt.host + " (any port)");
    } else if (!server.bind_to_port(opt.host, port)) {
        die("cannot listen on " + opt.host + ":" + std::to_string(port) +
            " (in use, or not an address of this machine?)");
    }
    std::string host = opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host;
    say("quillmast-sandbox listening on http://" + host + ":" + std::to_string(port) + "\n" +
        (store->seeded() ? "  demo data: projects api, web, worker (account acme)\n" : "") +
        keyReport + "  deployment step: " + std::to_string(opt.stepMs) + " ms\n");

    std::atomic<bool> stopping{false};
    std::thread ticker([&] {
        auto tick = std::chrono::milliseconds(std::clamp<int64_t>(opt.stepMs / 4, 5, 100));
        while (!stopping.load()) {
            try {
                store->advance();
            } catch (const std::exception& e) {
                std::string line = std::string("progress step failed: ") + e.what() + "\n";
                [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
            }
            std::this_thread::sleep_for(tick);
        }
    });
    ticker.detach();

    std::thread([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        stopping = true;
        // Wait for the transaction in progress, if any, then leave without
        // running destructors: open connections need not be drained, and
        // every accepted request is already committed.
        store->lockForExit();
        say("quillmast-sandbox stopped\n");
        std::_Exit(0);
    }).detach();

    if (!server.listen_after_bind()) die("the listening socket failed");
    return 0;
}
