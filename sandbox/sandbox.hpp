#pragma once
// The running sandbox, as main starts it: the data file, the store, the
// service, the keys, the routes, the server and the ticker thread.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sandbox/api/routes.hpp"
#include "sandbox/domain/clock.hpp"
#include "sandbox/domain/service.hpp"
#include "sandbox/http/server.hpp"
#include "sandbox/options.hpp"
#include "sandbox/storage/store.hpp"

namespace sandbox {

// Writes `text` to standard output at once.
void say(const std::string& text);

// Why start-up failed; main prints it and exits with 2.
struct StartError {
    std::string message;
};

// The data file, locked for this process; remembers whether this start
// created it, so a failed start can take it away again.
struct DataFile {
    std::string path;
    bool created = false;

    // Opens and locks the file, creating it when missing.
    std::expected<void, StartError> open();
    // After a failed start: a file this start created goes, with SQLite's
    // companions, so a full disk leaves no empty data file behind.
    void discard() const;
};

// The running sandbox: each part made from the ones before it, and taken
// apart in the reverse order. The ticker thread is the last member, so it
// is stopped and joined before the server, routes and service it uses go.
class Sandbox {
public:
    // Opens the store, prepares it and settles the keys; on failure, says why.
    std::optional<StartError> open(const Options& opt, DataFile& data, std::atomic<Service*>& running);

    // Listens, moves deployments along and serves until stop(); nothing
    // when it stopped as asked, else why it failed.
    std::optional<StartError> run(const Options& opt);
    // From any thread, also before run: stop accepting, answer the
    // requests received, and return from run (within Limits::drainMs).
    void stop();

private:
    SystemClock clock_;
    std::atomic<bool> starting_{true};  // the service's log lines go to startFailure_
    std::string startFailure_;
    bool seeded_ = false;
    std::string keyReport_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Service> service_;
    http::Limits limits_;
    std::unique_ptr<Routes> routes_;
    std::unique_ptr<http::Server> server_;
    std::atomic<http::Server*> serving_{nullptr};  // server_, once it may be stopped
    std::atomic<bool> stopAsked_{false};
    std::jthread ticker_;  // last: stopped and joined first
};

}  // namespace sandbox
