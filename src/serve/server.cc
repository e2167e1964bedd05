#include "serve/server.h"

#include <grpcpp/server_posix.h>

#include <algorithm>
#include <cassert>
#include <chrono>

namespace kelvo::serve {
namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kMaxRetry = std::chrono::seconds(1);

}  // namespace

const Error& errServerStopped() {
  static const Error err = Error::make("grpc: the server has been stopped");
  return err;
}

std::unique_ptr<Server> Server::create() {
  auto builder = std::make_unique<grpc::ServerBuilder>();
  // The gateway may ping an idle connection, but not more than once every five
  // minutes; two early pings are forgiven, the third ends the connection.
  builder->AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder->AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 300000);
  builder->AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  return std::unique_ptr<Server>(new Server(std::move(builder)));
}

Result<std::unique_ptr<Server>> Server::create(const std::vector<grpc::Service*>& services) {
  std::unique_ptr<Server> server = create();
  for (grpc::Service* s : services) {
    server->registerService(s);
  }
  std::lock_guard lock(server->mu_);
  if (Error err = server->start(); !err.ok()) {
    return err;
  }
  return server;
}

void Server::registerService(grpc::Service* service) {
  std::lock_guard lock(mu_);
  assert(builder_ != nullptr && "services are registered before serving starts");
  builder_->RegisterService(service);
}

Error Server::start() {
  if (grpc_ != nullptr) {
    return {};
  }
  grpc_ = builder_->BuildAndStart();
  builder_.reset();
  if (grpc_ == nullptr) {
    return Error::make("grpc: cannot start server");
  }
  return {};
}

Server::~Server() { stop(); }

Error Server::serve(net::Listener& listener) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      (void)listener.close();
      return errServerStopped();
    }
    if (Error err = start(); !err.ok()) {
      (void)listener.close();
      return err;
    }
    listener_ = &listener;
  }
  auto retry = std::chrono::milliseconds(0);
  Error result;
  for (;;) {
    Result<net::ConnPtr> conn = listener.accept();
    if (!conn.ok()) {
      std::unique_lock lock(mu_);
      if (stopped_) {
        break;
      }
      if (!conn.error().temporary()) {
        result = conn.error();
        break;
      }
      retry = retry.count() == 0 ? kFirstRetry
                                 : std::min<std::chrono::milliseconds>(retry * 2, kMaxRetry);
      if (cv_.wait_for(lock, retry, [&] { return stopped_; })) {
        break;
      }
      continue;
    }
    retry = std::chrono::milliseconds(0);
    if (Error err = handle(std::move(*conn)); !err.ok()) {
      result = err;
      break;
    }
  }
  std::lock_guard lock(mu_);
  listener_ = nullptr;
  return result;
}

Error Server::handle(net::ConnPtr conn) {
  auto pair = MakeSocketPair();
  if (!pair.ok()) {
    // Out of descriptors is the likely cause; the gateway will dial again.
    (void)conn->close();
    return {};
  }
  auto& [ours, theirs] = *pair;
  if (Error err = SetNonBlocking(theirs.get()); !err.ok()) {
    (void)conn->close();
    return {};
  }
  // Declared before the lock so that the ended bridges' threads are joined
  // after the lock is released.
  std::list<std::unique_ptr<Bridge>> finished;
  std::lock_guard lock(mu_);
  if (stopped_) {
    (void)conn->close();
    return {};
  }
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    auto next = std::next(it);
    if ((*it)->done()) {
      finished.splice(finished.end(), bridges_, it);
    }
    it = next;
  }
  bridges_.push_back(std::make_unique<Bridge>(std::move(conn), std::move(ours), nullptr));
  // Under the lock so that stop() either sees this connection in gRPC when it
  // shuts down, or this code sees the server stopped.
  grpc::AddInsecureChannelFromFd(grpc_.get(), theirs.release());
  return {};
}

void Server::stop() {
  std::list<std::unique_ptr<Bridge>> bridges;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (listener_ != nullptr) {
      // Closed under the lock: serve() may return and its caller destroy the
      // listener as soon as the lock is released.
      (void)listener_->close();
    }
    bridges.swap(bridges_);
  }
  cv_.notify_all();
  for (auto& b : bridges) {
    b->close();
  }
  // An immediate deadline cancels every call instead of waiting for it. A
  // server never started has nothing to shut down; it stays unstartable.
  std::unique_lock lock(mu_);
  if (grpc_ != nullptr) {
    grpc::Server* grpc = grpc_.get();
    lock.unlock();
    grpc->Shutdown(std::chrono::system_clock::now());
  }
  // Destroying the bridges joins their threads.
}

}  // namespace kelvo::serve
