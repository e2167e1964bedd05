/*
 * Implements the hello exchange. clientHello serializes the ClientHello, writes it in one call,
 * reads one answer into a fixed buffer and parses it as a ServerHello. ServerHelloError turns a
 * refusal into an error value that keeps the code and message as its payload. Each failure is
 * wrapped with the phrase of the step that produced it.
 */
#include "reverse/hello.h"

#include <array>

namespace kelvo::reverse {

// The same object is returned on every call, so callers can match it as a sentinel.
const Error& errMalformedServerHello() {
  static const Error kErr = Error::make("malformed server hello");
  return kErr;
}

std::string ServerHelloError::text() const {
  // Known codes print by their enum name, and a number outside the enum, such as 7, prints as
  // digits.
  const auto* value = ::reverse::ServerHello::Error::Code_descriptor()->FindValueByNumber(code_);
  std::string code = value != nullptr ? value->name() : std::to_string(code_);
  return "ServerHello error code: " + code + ", message: " + message_;
}

Error ServerHelloError::make(const ::reverse::ServerHello::Error& e) {
  // The text is taken before the payload pointer is moved into the error.
  auto payload = std::make_shared<const ServerHelloError>(e);
  std::string text = payload->text();
  return Error::withPayload(std::move(text), std::move(payload));
}

Error clientHello(net::Conn& conn, ::reverse::ClientHello hello, const Logger& log) {
  std::string data;
  if (!hello.SerializeToString(&data)) {
    return Error::make("proto: cannot serialize ClientHello").wrap("marshal");
  }
  // A hello with only default fields, such as an empty version, encodes to zero bytes. The
  // function returns here before any write or read.
  if (data.empty()) {
    return Error::make("zero sized client hello cannot be sent");
  }

  // One write of the bare message: the gateway reads it without framing.
  net::IoResult sent = conn.write(data.data(), data.size());
  if (!sent.err.ok()) {
    return sent.err.wrap("write");
  }
  log.debug("sent hello",
            {Field::string("version", hello.version()),
             Field::integer("bytes", static_cast<int64_t>(sent.n)), Field::bytes("data", data)});

  // Exactly one read: whatever follows the answer's record belongs to the
  // HTTP/2 stream and must stay on the connection for the gRPC server.
  std::array<char, maxServerHelloSize> buf;
  net::IoResult got = conn.read(buf.data(), buf.size());
  if (!got.err.ok()) {
    return got.err.wrap("read response");
  }

  ::reverse::ServerHello answer;
  // Only the got.n bytes are parsed, so an answer split across records fails here, with just its
  // first part read.
  if (!answer.ParseFromArray(buf.data(), static_cast<int>(got.n))) {
    return Error::make("proto: cannot parse invalid wire-format data").wrap("unmarshal response");
  }
  log.debug("got server hello",
            {Field::proto("hello", answer), Field::integer("bytes", static_cast<int64_t>(got.n))});

  // An answer of kGrpc with grpc false falls through to the malformed case.
  if (answer.next_case() == ::reverse::ServerHello::kGrpc && answer.grpc()) {
    return {};
  }
  if (answer.next_case() == ::reverse::ServerHello::kError) {
    return ServerHelloError::make(answer.error()).wrap("server error");
  }
  return errMalformedServerHello().wrap("server_hello = " + answer.ShortDebugString());
}

}  // namespace kelvo::reverse
