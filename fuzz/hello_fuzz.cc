// Feeds arbitrary gateway answers to clientHello: whatever the gateway sends,
// the exchange must end with success or an error, read at most one buffer,
// and never touch memory it does not own.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/logger.h"
#include "net/conn.h"
#include "reverse/hello.h"

namespace kelvo {
namespace {

// Delivers the input as one read, at most as much as the reader asks for.
class ReplayConn final : public net::Conn {
 public:
  ReplayConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  net::IoResult read(char* buf, size_t len) override {
    if (++reads_ > 1) {
      std::abort();  // the answer is one read, never more
    }
    if (size_ == 0) {
      return {0, errEOF()};
    }
    size_t n = std::min(len, size_);
    for (size_t i = 0; i < n; ++i) {
      buf[i] = static_cast<char>(data_[i]);
    }
    return {n, {}};
  }
  net::IoResult write(const char*, size_t len) override { return {len, {}}; }
  Error close() override { return {}; }
  std::string localAddr() const override { return "fuzz-local"; }
  std::string remoteAddr() const override { return "fuzz-remote"; }
  Error setDeadline(net::Deadline) override { return {}; }
  Error setReadDeadline(net::Deadline) override { return {}; }
  Error setWriteDeadline(net::Deadline) override { return {}; }

 private:
  const uint8_t* data_;
  size_t size_;
  int reads_ = 0;
};

}  // namespace
}  // namespace kelvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // protobuf reports every invalid UTF-8 string on stderr; here that is noise.
  static const bool kQuiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)kQuiet;
  static const kelvo::Logger kLog = kelvo::Logger::create(
      [](std::string_view) {}, [] { return kelvo::Instant{}; }, kelvo::Level::Debug);
  kelvo::ReplayConn conn(data, size);
  ::reverse::ClientHello hello;
  hello.set_version("0.1.10");
  kelvo::Error err = kelvo::reverse::clientHello(conn, hello, kLog);
  // Rendering the text exercises the refusal and malformed-answer paths fully.
  volatile size_t sink = err.text().size() + err.verbose().size();
  (void)sink;
  return 0;
}
