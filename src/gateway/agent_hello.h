// The gateway's side of the hello that opens an agent connection: what the
// agent's ClientHello says and whether this gateway speaks its version.
//
//   auto refusal = CheckClientHello(bytes, version);
//   std::string answer = refusal ? EncodeRefusal(*refusal) : EncodeAdmission();
//
// This gateway speaks the 0.1 protocol: a ClientHello, then gRPC with the
// agent serving tunnel.Tunnel. Agents say "0.1.<patch>" (0.1.10 today); any
// patch of 0.1 is the same wire protocol, anything else is refused as FATAL,
// since trying again cannot help.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::gateway {

// The hello answer's limit on the agent's side, and the most of a
// ClientHello the gateway reads.
inline constexpr size_t kMaxClientHelloSize = 1024;

// Why a hello is refused: its code (reverse::ServerHello::Error::Code), the
// message for the agent's log, and a short label for metrics.
struct HelloRefusal {
  int code;
  std::string message;
  std::string reason;
};

// Whether `version` is one this gateway speaks.
bool SpeaksVersion(std::string_view version);

// Decodes the bytes of the agent's first read as a ClientHello. Nothing when
// the gateway speaks its version (`version` then holds it); otherwise the
// FATAL refusal that says what is wrong.
std::optional<HelloRefusal> CheckClientHello(std::string_view bytes, std::string& version);

// A refusal for an agent that may try again: the gateway is draining or full.
HelloRefusal TryLater(std::string message, std::string reason);
// A refusal that trying again does not mend.
HelloRefusal Fatal(std::string message, std::string reason);

// The encoded ServerHello answers.
std::string EncodeAdmission();
std::string EncodeRefusal(const HelloRefusal& refusal);

}  // namespace kelvo::gateway
