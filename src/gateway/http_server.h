// A small HTTP/1.1 server on an event loop, one request per connection, for
// the gateway's admin address and its port 80.
//
//   auto admin = HttpServer::Listen(*loop, "127.0.0.1:9180", {},
//                                   AdminHandler([&] { return gw.metricsText(); },
//                                                [&] { return gw.draining(); }));
//   auto port80 = HttpServer::Listen(*loop, ":80", {},
//                                    HTTPPortHandler("tunnels.example.com", responder));
//
// Every connection reads one request head, bounded in size and in time, and
// gets one answer followed by the end of the connection; request bodies are
// never read. Connections beyond the limit are closed as soon as they are
// accepted, so a flood of idle sockets costs a descriptor each, briefly.
//
// Thread safety: Listen and the destructor may be called from any thread
// (from another than the loop's they wait for the loop). Handlers run on the
// loop's thread and must not block. Destroy the server before its loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "certs/acme/challenge.h"
#include "gateway/http_head.h"
#include "h2/loop.h"

namespace kelvo::gateway {

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  struct Options {
    // The request head, blank line included, may take at most this.
    size_t maxHeadBytes = 8192;
    // From accepting to the end of the head; then again for sending the answer.
    std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
    // Open connections at once; more are closed when accepted.
    size_t maxConnections = 256;
    Logger logger = Logger::discard();
  };

  // Listens on "host:port" (empty host: every address; port 0: a free one)
  // and serves on `loop`, which must outlive the server. Errors: "listen
  // <address>: ...".
  static Result<std::unique_ptr<HttpServer>> Listen(h2::Loop& loop, const std::string& address,
                                                    Options options, Handler handler);
  // Stops listening and closes every connection.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  struct Impl;
  HttpServer(h2::Loop& loop, std::unique_ptr<Impl> impl, uint16_t port);
  h2::Loop& loop_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

// The admin address: GET or HEAD /metrics answers 200 with `metrics()` as
// Prometheus text (version 0.0.4); /healthz answers 200 "ok", or 503
// "draining" while `draining()` says so; other methods on those paths 405,
// other paths 404. Both callbacks run on the loop's thread.
HttpServer::Handler AdminHandler(std::function<std::string()> metrics,
                                 std::function<bool()> draining);

// Port 80 of a tunnel domain: GET or HEAD /.well-known/acme-challenge/<token>
// answers from `responder` (may be null: every token unknown, 404); every
// other request is redirected (308) to https://<host><target>, but only for
// a Host that is `domain` or one label below it, any port dropped. Any other
// Host, or none, gets 400, so the server cannot be used to redirect elsewhere.
HttpServer::Handler HTTPPortHandler(std::string domain,
                                    std::shared_ptr<const certs::acme::HTTP01Responder> responder);

}  // namespace kelvo::gateway
