#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/error.hpp"
#include "sandbox/domain/keys.hpp"
#include "sandbox/web/pages.hpp"

namespace sandbox {

namespace {

// One line on standard error in one write, so lines never interleave.
void logLine(const std::string& text) {
    std::string line = text + "\n";
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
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
std::expected<std::string, StartError> settleKeys(Service& service, std::vector<KeySetting> keys) {
    std::string report;
    std::vector<std::string> seen;
    auto stored = [](const auto& outcome) -> std::expected<void, StartError> {
        if (!outcome) return std::unexpected(StartError{"cannot store the keys: " + outcome.error().message});
        return {};
    };
    for (auto& k : keys) {
        std::string source = k.option;
        if (k.given.empty()) {
            k.given = envOr(k.env);
            source = k.env;
        }
        if (!k.given.empty()) {
            // One key cannot belong to two roles.
            if (std::find(seen.begin(), seen.end(), k.given) != seen.end()) {
                return std::unexpected(StartError{"the personal and ci keys must differ"});
            }
            seen.push_back(k.given);
            if (auto problem = keyProblem(k.given)) {
                return std::unexpected(StartError{"the key from " + source + " " + *problem});
            }
            QM_TRY(stored(service.installKey(k.name, keyDigest(k.given))));
            report += std::string("  ") + k.name + " key: from " + source + "\n";
            continue;
        }
        auto has = service.hasKey(k.name);
        QM_TRY(stored(has));
        if (*has) {
            report += std::string("  ") + k.name +
                      " key: kept from the data file (only its "
                      "digest is stored; pass " +
                      k.option + " to replace it)\n";
            continue;
        }
        auto key = generateKey(k.name);
        if (!key) return std::unexpected(StartError{"cannot read /dev/urandom to make a key"});
        QM_TRY(stored(service.installKey(k.name, keyDigest(*key))));
        report += std::string("  ") + k.name + " key: " + *key + "   (generated; shown only now)\n";
    }
    return report;
}

// Descriptors for the connections, and a cap that leaves some for files.
size_t connectionCap(size_t wanted) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    size_t room = rl.rlim_cur > 64 ? static_cast<size_t>(rl.rlim_cur) - 64 : 16;
    return std::min(wanted, room);
}

}  // namespace

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::expected<void, StartError> DataFile::open() {
    // Two sandboxes moving the same deployments along would each write
    // every step; the second one refuses to start. The lock lasts as
    // long as the process and is never closed explicitly.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(StartError{"cannot open data file " + path + ": " + std::strerror(errno)});
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(StartError{"data file " + path + " is in use by another quillmast-sandbox"});
    }
    return {};
}

void DataFile::discard() const {
    if (!created) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

std::optional<StartError> Sandbox::open(const Options& opt, DataFile& data, std::atomic<Service*>& running) {
    const std::string where = opt.dataFile.empty() ? std::string("the in-memory database")
                                                   : "data file " + opt.dataFile;
    if (!opt.dataFile.empty()) {
        if (auto ok = data.open(); !ok) return ok.error();
    }
    try {
        store_ = std::make_unique<Store>(opt.dataFile);
    } catch (const SqlError& e) {
        return StartError{"cannot use " + where + ": " + e.what()};
    }
    service_ = std::make_unique<Service>(*store_, clock_, opt.stepMs, [this](const std::string& line) {
        // During start-up a failure is reported once, as the reason to stop.
        if (starting_) {
            startFailure_ = line;
        } else {
            logLine(line);
        }
    });
    running = service_.get();
    auto seeded = service_->prepare();
    if (!seeded) {
        return StartError{"cannot use " + where + ": " +
                          (seeded.error().fault == Fault::storageFull ? "the disk is full" : startFailure_)};
    }
    seeded_ = *seeded;
    auto keyReport = settleKeys(*service_, {{"personal", "--admin-key", "QM_SANDBOX_ADMIN_KEY", opt.adminKey},
                                            {"ci", "--ci-key", "QM_SANDBOX_CI_KEY", opt.ciKey}});
    if (!keyReport) return keyReport.error();
    keyReport_ = *keyReport;
    return std::nullopt;
}

void Sandbox::stop() {
    // Either run sees the flag, or this sees the server (both atomics are
    // sequentially consistent).
    stopAsked_ = true;
    if (http::Server* s = serving_.load()) s->stop();
}

std::optional<StartError> Sandbox::run(const Options& opt) {
    limits_.maxConnections = connectionCap(limits_.maxConnections);
    routes_ = std::make_unique<Routes>(*service_);
    server_ = std::make_unique<http::Server>(
        limits_, [routes = routes_.get()](const http::Request& req) { return routes->handle(req); },
        opt.quiet ? http::Logger() : http::Logger(logLine));
    serving_ = server_.get();
    if (stopAsked_) return std::nullopt;
    auto port = server_->listen(opt.host, opt.port);
    if (!port) {
        return StartError{"cannot listen on " + opt.host + ":" + std::to_string(opt.port) + " (" + port.error() +
                          "; in use, or not an address of this machine?)"};
    }
    starting_ = false;
    std::string host = opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host;
    const std::string base = "http://" + host + ":" + std::to_string(*port);
    say("quillmast-sandbox listening on " + base + "\n" + "  web pages: " + base + "/ (Settings → API keys: " + base +
        std::string(web::kKeysPage) + ")\n" +
        (seeded_ ? "  demo data: projects api, web, worker (account acme)\n" : "") + keyReport_ +
        "  deployment step: " + std::to_string(opt.stepMs) + " ms\n");

    // The ticker: failures are logged by the service, once until it works again.
    auto tick = std::chrono::milliseconds(std::clamp<int64_t>(opt.stepMs / 4, 5, 100));
    ticker_ = std::jthread([this, tick](const std::stop_token& stop) {
        std::mutex mu;
        std::condition_variable_any wake;
        std::unique_lock lock(mu);
        while (!stop.stop_requested()) {
            [[maybe_unused]] auto ok = service_->advance();
            wake.wait_for(lock, stop, tick, [] { return false; });
        }
    });

    if (!server_->run()) return StartError{"the listening socket failed"};
    return std::nullopt;
}

}  // namespace sandbox
