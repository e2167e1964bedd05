// The hello exchange that opens every gateway connection, before gRPC.
//
// The agent writes one bare ClientHello; the gateway answers with one
// ServerHello that either admits the connection to gRPC or refuses it.
//
//   ::reverse::ClientHello hello;
//   hello.set_version("0.1.10");
//   if (Error err = clientHello(*conn, hello, log); !err.ok()) {
//     conn->close();
//     return err.wrap("clientHello");
//   }
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "net/conn.h"
#include "reverse.pb.h"

namespace kelvo::reverse {

// The buffer for the gateway's answer: the answer is the bytes of one read
// into it, so it must arrive alone in one TLS record of at most this size.
inline constexpr size_t maxServerHelloSize = 1024;

// An answer that neither admits nor refuses: "malformed server hello".
const Error& errMalformedServerHello();

// The payload of a refusal by the gateway: its code and message.
//
//   if (auto* refusal = err.find<ServerHelloError>()) { ... refusal->code() ... }
class ServerHelloError final : public ErrorPayload {
 public:
  explicit ServerHelloError(const ::reverse::ServerHello::Error& e)
      : code_(e.code()), message_(e.message()) {}

  // An error value with this payload and the text
  // "ServerHello error code: <code name or number>, message: <message>".
  static Error make(const ::reverse::ServerHello::Error& e);

  int code() const { return code_; }
  const std::string& message() const { return message_; }
  std::string text() const;

  bool timeout() const override { return false; }
  bool temporary() const override { return code_ != ::reverse::ServerHello::Error::FATAL; }

 private:
  int code_;
  std::string message_;
};

// Writes `hello` (one write of its bare encoding) and takes the bytes of
// exactly one read, at most maxServerHelloSize, as the gateway's ServerHello.
// Success when the gateway admits the connection to gRPC. Failures, each
// wrapped with the step's phrase: "marshal", "zero sized client hello cannot
// be sent" (nothing written), "write", "read response" (errEOF() when the
// gateway closed), "unmarshal response", "server error" around a
// ServerHelloError, and "server_hello = <answer>" around
// errMalformedServerHello(). Never closes `conn` and sets no time limit: the
// caller owns both. Logs "sent hello" and "got server hello" at Debug.
Error clientHello(net::Conn& conn, ::reverse::ClientHello hello, const Logger& log);

}  // namespace kelvo::reverse
