/*
 * Performs one HTTP or HTTPS exchange per call through a fresh libcurl easy handle and collects
 * the status, lower-cased headers and body into an HttpResponse. Do builds the handle from the
 * request and the client's options, then gives curl three callbacks: onBody appends body chunks up
 * to a size cap, onHeader parses each header line into the map, and onProgress polls the options'
 * Context so that a cancellation stops the transfer. Process-wide curl setup runs once, before the
 * first handle is made. Any HTTP status comes back as a response; only transport failures and
 * cancellation become errors.
 */
#include "certs/acme/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace kelvo::certs::acme {

namespace {

// curl_global_init is not thread-safe and must run before any other call.
void initCurl() {
  // A function-local once_flag makes concurrent first calls from several threads run the setup
  // exactly once; every later call returns at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Deleter for unique_ptr covering both handle types Do owns, so the easy handle and the header
// list are released on every return path.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// ACME answers are small; anything beyond this is a broken or hostile server.
constexpr size_t kMaxBody = 4 << 20;

// Write callback; `user` is the body string set through CURLOPT_WRITEDATA. Each chunk is size*n
// bytes. With kMaxBody = 4<<20 = 4194304, a body already holding 4194000 bytes refuses a 400-byte
// chunk, because returning a count other than the chunk size makes curl fail the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > kMaxBody) {
    return 0;  // makes curl fail the transfer
  }
  out->append(data, size * n);
  return size * n;
}

// Header callback, called once per raw line, including the status line and the blank line that
// ends the block; `user` is the whole response. Lines without a colon, such as that blank line,
// are skipped but still acknowledged with their full length, since a shorter return aborts the
// transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    res->headers.clear();  // a new response after 100-continue or a redirect
    return size * n;
  }
  // Example: "Replay-Nonce:  abc\r\n" gives the name "replay-nonce" and the value "abc". Leading
  // blanks and tabs are dropped, as are trailing CR, LF and spaces; a later header with the same
  // name overwrites the entry.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    res->headers[name] = std::string(value);
  }
  return size * n;
}

// Runs only because CURLOPT_NOPROGRESS is set to 0 below; the four byte counts are ignored and the
// Context's done state alone decides.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->done() ? 1 : 0;  // non-zero aborts
}

}  // namespace

std::string HttpResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

// A new handle per call keeps all transfer state local, so the const client carries nothing
// between calls.
Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  initCurl();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    return Error::make("http " + req.method + " " + req.url + ": curl_easy_init failed");
  }
  HttpResponse res;
  curl_slist* rawHeaders = nullptr;
  for (const auto& h : req.headers) {
    rawHeaders = curl_slist_append(rawHeaders, h.c_str());
  }
  // Wrapped after the loop so that it owns the final list head; CURLOPT_HTTPHEADER keeps only a
  // pointer, and this guard lives until after curl_easy_perform.
  std::unique_ptr<curl_slist, CurlFree> headers(rawHeaders);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops curl from using signals for its timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kelvo-acme/1");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  // The body string and the response are locals of this call; both callbacks write into them
  // through these pointers, and the response is returned afterwards.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  // The context is read through a pointer into the client's options, so the client must outlive
  // the call.
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &options_.context);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!options_.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
  }
  // Any method other than HEAD or POST falls through to curl's default, a GET.
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy the body, so req.body must stay unchanged until perform returns;
    // the explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(req.body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  // A callback abort while the context is done is reported as the context's own error, prefixed by
  // the method and URL; an abort from onBody's size cap yields a different code and takes the next
  // branch.
  if (rc == CURLE_ABORTED_BY_CALLBACK && options_.context.done()) {
    return options_.context.err().wrap("http " + req.method + " " + req.url);
  }
  if (rc != CURLE_OK) {
    return Error::make("http " + req.method + " " + req.url + ": " + curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

}  // namespace kelvo::certs::acme
