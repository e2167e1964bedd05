#include "testing/echo_service.h"

#include <cstdlib>

namespace kelvo::testing {

EchoService::EchoService(std::string greeting) : greeting_(std::move(greeting)) {
  auto l = net::TCPListener::Listen("127.0.0.1:0");
  if (!l.ok()) {
    std::abort();  // no end-to-end test can run without loopback
  }
  listener_ = std::move(*l);
  acceptor_ = std::jthread([this] {
    for (;;) {
      auto conn = listener_->accept();
      if (!conn.ok()) {
        return;
      }
      accepted_.fetch_add(1);
      std::lock_guard lock(mu_);
      auto shared = std::shared_ptr<net::Conn>(std::move(*conn));
      conns_.push_back(shared);
      workers_.emplace_back([c = shared, this] {
        if (!greeting_.empty() && !c->write(greeting_.data(), greeting_.size()).err.ok()) {
          (void)c->close();
          return;
        }
        char buf[16384];
        for (;;) {
          auto r = c->read(buf, sizeof buf);
          if (r.n == 0 || !c->write(buf, r.n).err.ok()) {
            (void)c->close();
            return;
          }
        }
      });
    }
  });
}

EchoService::~EchoService() {
  (void)listener_->close();
  acceptor_.join();
  std::list<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      (void)c->close();
    }
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

std::string EchoService::url() const {
  return "http://127.0.0.1:" + std::to_string(listener_->port());
}

}  // namespace kelvo::testing
