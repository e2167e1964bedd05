// The HTTPS client under the ACME client: one request, one response, bounded
// in time. libcurl does the work; trust roots are the system's unless a test
// names a CA file.
//
//   HttpClient http({.caFile = root});
//   auto res = http.Do({.method = "GET", .url = dirURL});
//   if (res.ok() && res->status == 200) use(res->body);
//
// An HttpClient holds only its options, so one may serve several threads.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::certs::acme {

struct HttpOptions {
  // PEM file of the roots that server certificates must chain to; empty for
  // the system's roots.
  std::string caFile;
  // Bounds the whole exchange, connection included.
  std::chrono::milliseconds timeout{30000};
  // Ends the exchange once cancelled (libcurl asks about once a second), so
  // that whoever stops waits for no timeout.
  Context context = Context::background();
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD or POST
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

struct HttpResponse {
  long status = 0;
  // Names in lower case; the last of repeated headers wins.
  std::map<std::string, std::string> headers;
  std::string body;

  // The header's value, or empty.
  std::string header(const std::string& lowerName) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {}) : options_(std::move(options)) {}

  // Any HTTP status is a response; only transport failures are errors
  // ("http GET <url>: <curl's reason>", "http GET <url>: context canceled").
  Result<HttpResponse> Do(const HttpRequest& req) const;

 private:
  HttpOptions options_;
};

}  // namespace kelvo::certs::acme
