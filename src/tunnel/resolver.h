// Host-name lookups on a thread of their own, so that an event loop never
// waits on DNS.
//
//   resolver.lookup("localhost", "8080", loop, [](Result<Addresses> r) { ... });
//
// Lookups of the same name and port while one is under way share it, and an
// answer is reused for a second: every exchange of a tunnel dials the same
// local host, so a burst of them costs one lookup.
//
// Thread-safety: `lookup` from any thread; `done` runs on `loop`'s thread.
// The destructor joins the thread; answers not yet delivered are dropped.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "h2/loop.h"

namespace kelvo::tunnel {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
using Addresses = std::vector<Address>;

// The addresses of a numeric host ("127.0.0.1", "::1"); nothing for a name.
std::optional<Addresses> NumericAddresses(const std::string& host, const std::string& port);

class Resolver {
 public:
  using Done = std::function<void(Result<Addresses>)>;

  Resolver() = default;
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Errors read as DialTCP's: "dial tcp: lookup <host>: <why>".
  void lookup(const std::string& host, const std::string& port, h2::Loop& loop, Done done);

 private:
  struct Waiter {
    h2::Loop* loop;
    Done done;
  };
  struct Entry {
    std::vector<Waiter> waiters;  // while the lookup is under way
    bool busy = false;
    std::chrono::steady_clock::time_point at;
    Result<Addresses> answer = Addresses{};
  };
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;  // guarded by mu_
  std::deque<std::pair<std::string, std::string>> queue_;         // guarded by mu_
  std::jthread thread_;                                           // started on first use
};

}  // namespace kelvo::tunnel
