/*
 * Resolves host and port pairs on one background thread that the first lookup needing it starts.
 * `lookup` answers at once from a non-empty answer under a second old, posting it to the caller's
 * loop; otherwise it adds the caller as a waiter, and only a caller that finds no lookup under way
 * queues the key. `run` takes keys off the queue, calls getaddrinfo without holding `mu_`, then
 * stores the answer and its time and posts it to each waiter's loop.
 */
#include "tunnel/resolver.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace kelvo::tunnel {
namespace {

constexpr auto kReuseFor = std::chrono::seconds(1);

Addresses toAddresses(const addrinfo* list) {
  Addresses out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

}  // namespace

std::optional<Addresses> NumericAddresses(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICHOST makes a name fail instead of being looked up, so no DNS wait happens here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
    return std::nullopt;
  }
  Addresses out = toAddresses(res);
  ::freeaddrinfo(res);
  return out;
}

Resolver::~Resolver() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

void Resolver::lookup(const std::string& host, const std::string& port, h2::Loop& loop, Done done) {
  std::unique_lock lock(mu_);
  auto key = std::make_pair(host, port);
  Entry& e = entries_[key];
  // Errors and empty answers are never reused; a busy entry's caller joins the lookup under way.
  if (!e.busy && e.answer.ok() && !e.answer->empty() &&
      std::chrono::steady_clock::now() - e.at < kReuseFor) {
    Result<Addresses> answer = e.answer;
    lock.unlock();
    loop.post([done = std::move(done), answer = std::move(answer)] { done(answer); });
    return;
  }
  e.waiters.push_back({&loop, std::move(done)});
  if (e.busy) {
    return;
  }
  e.busy = true;
  queue_.push_back(key);
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  cv_.notify_one();
}

void Resolver::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Returns false only when a stop is requested while the queue is empty.
    if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) {
      return;
    }
    auto key = queue_.front();
    queue_.pop_front();
    // Unlocked so that `lookup` calls from other threads do not wait on DNS.
    lock.unlock();

    // No AI_ADDRCONFIG: with only loopback configured glibc would then
    // return nothing at all, even for names that map to 127.0.0.1.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(key.first.c_str(), key.second.c_str(), &hints, &res);
    Result<Addresses> answer = Addresses{};
    if (rc != 0) {
      // With EAI_SYSTEM, errno holds the reason.
      std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
      answer = Error::make("dial tcp: lookup " + key.first + ": " + why);
    } else {
      answer = toAddresses(res);
      ::freeaddrinfo(res);
      if (answer->empty()) {
        answer = Error::make("dial tcp: lookup " + key.first + ": no addresses");
      }
    }

    lock.lock();
    Entry& e = entries_[key];
    e.busy = false;
    e.at = std::chrono::steady_clock::now();
    e.answer = answer;
    // Taken out under the lock, posted after it, so waiters that arrive meanwhile start a new
    // lookup.
    std::vector<Waiter> waiters;
    waiters.swap(e.waiters);
    lock.unlock();
    for (Waiter& w : waiters) {
      w.loop->post([done = std::move(w.done), answer] { done(answer); });
    }
    lock.lock();
  }
}

}  // namespace kelvo::tunnel
