/*
 * Checks an agent's opening ClientHello and encodes the gateway's ServerHello answer.
 * CheckClientHello caps the size, decodes, then requires a version that SpeaksVersion accepts, and
 * returns a FATAL refusal otherwise. TryLater and Fatal build refusals for other callers, and
 * EncodeAdmission or EncodeRefusal turns the outcome into bytes.
 */
#include "gateway/agent_hello.h"

#include "base/text.h"
#include "reverse.pb.h"

namespace kelvo::gateway {

namespace {
constexpr std::string_view kSeries = "0.1.";
}  // namespace

// True only for "0.1." followed by one to nine decimal digits: "0.1.10" passes, "0.1." has nothing
// after the prefix, "0.1.10-rc1" has a non-digit, and "0.1.1234567890" has ten digits.
bool SpeaksVersion(std::string_view version) {
  if (version.size() <= kSeries.size() || version.substr(0, kSeries.size()) != kSeries) {
    return false;
  }
  std::string_view patch = version.substr(kSeries.size());
  if (patch.size() > 9) {
    return false;
  }
  for (char c : patch) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

HelloRefusal TryLater(std::string message, std::string reason) {
  return {::reverse::ServerHello::Error::TRY_LATER, std::move(message), std::move(reason)};
}

HelloRefusal Fatal(std::string message, std::string reason) {
  return {::reverse::ServerHello::Error::FATAL, std::move(message), std::move(reason)};
}

std::optional<HelloRefusal> CheckClientHello(std::string_view bytes, std::string& version) {
  ::reverse::ClientHello hello;
  // The size check runs first, so oversized input is never parsed and counts as malformed.
  if (bytes.size() > kMaxClientHelloSize ||
      !hello.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fatal("the client hello does not decode", "malformed");
  }
  version = hello.version();
  if (version.empty()) {
    return Fatal("the client hello names no version", "malformed");
  }
  if (!SpeaksVersion(version)) {
    // Long versions are cut to 64 characters plus "..." so the message stays short.
    std::string shown = version.size() > 64 ? version.substr(0, 64) + "..." : version;
    return Fatal("agent version " + quote(shown) +
                     " is not supported: this gateway speaks the 0.1 protocol (agents 0.1.x)",
                 "version");
  }
  return std::nullopt;
}

std::string EncodeAdmission() {
  ::reverse::ServerHello hello;
  hello.set_grpc(true);
  return hello.SerializeAsString();
}

std::string EncodeRefusal(const HelloRefusal& refusal) {
  ::reverse::ServerHello hello;
  auto* e = hello.mutable_error();
  e->set_code(static_cast<::reverse::ServerHello::Error::Code>(refusal.code));
  e->set_message(refusal.message);
  return hello.SerializeAsString();
}

}  // namespace kelvo::gateway
