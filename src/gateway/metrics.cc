/*
 * Renders Metrics in the Prometheus text format: each family gets a HELP and a TYPE line, then one
 * sample per label value, each read with its own atomic load. Reason labels come from tables
 * indexed by enum value, and the static_asserts tie each table's length to its enum's kCount, so
 * adding an enum value without a label fails to compile. Dial errors are kept per gRPC code and
 * labelled with CodeName.
 */
#include "gateway/metrics.h"

namespace kelvo::gateway {

namespace {

// Order must follow the enum, since counter i is labelled reasons[i]; HandshakeFailure::Evicted is
// 1, so it becomes "evicted".
constexpr const char* kHandshakeReasons[] = {"timeout", "evicted",       "client_certificate",
                                             "tls",     "hello_timeout", "hello_read"};
constexpr const char* kHelloReasons[] = {"malformed", "version", "name", "draining", "agent_limit"};
constexpr const char* kUnroutedReasons[] = {"unknown_tunnel", "no_agent", "stream_limit",
                                            "draining"};
static_assert(std::size(kHandshakeReasons) == static_cast<size_t>(HandshakeFailure::kCount));
static_assert(std::size(kHelloReasons) == static_cast<size_t>(HelloRefused::kCount));
static_assert(std::size(kUnroutedReasons) == static_cast<size_t>(Unrouted::kCount));

// Writes "# HELP name help" and "# TYPE name type". The help text is copied as given, so it must
// be a single line.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

template <class T>
void sample(std::string& out, const char* name, const std::string& labels, const T& value) {
  out += name;
  if (!labels.empty()) {
    out += '{' + labels + '}';
  }
  out += ' ' + std::to_string(value.load()) + '\n';
}

template <class T, size_t N>
void byReason(std::string& out, const char* name, const char* help, const T& counters,
              const char* const (&reasons)[N]) {
  family(out, name, "counter", help);
  for (size_t i = 0; i < N; ++i) {
    sample(out, name, std::string("reason=\"") + reasons[i] + "\"", counters[i]);
  }
}

}  // namespace

void Metrics::countDialError(h2::Code code) {
  size_t i = static_cast<size_t>(code);
  // Codes outside the 17 slots are dropped, not counted.
  if (i < dialErrors.size()) {
    dialErrors[i].fetch_add(1);
  }
}

// The table index is the gRPC code number, so 14 gives "UNAVAILABLE", while 17 or -1 come back as
// "17" or "-1".
std::string CodeName(int code) {
  static constexpr const char* kNames[] = {"OK",
                                           "CANCELLED",
                                           "UNKNOWN",
                                           "INVALID_ARGUMENT",
                                           "DEADLINE_EXCEEDED",
                                           "NOT_FOUND",
                                           "ALREADY_EXISTS",
                                           "PERMISSION_DENIED",
                                           "RESOURCE_EXHAUSTED",
                                           "FAILED_PRECONDITION",
                                           "ABORTED",
                                           "OUT_OF_RANGE",
                                           "UNIMPLEMENTED",
                                           "INTERNAL",
                                           "UNAVAILABLE",
                                           "DATA_LOSS",
                                           "UNAUTHENTICATED"};
  if (code >= 0 && static_cast<size_t>(code) < std::size(kNames)) {
    return kNames[code];
  }
  return std::to_string(code);
}

std::string Metrics::text() const {
  std::string out;
  family(out, "kelvo_gateway_agents", "gauge", "Agent connections admitted and open.");
  sample(out, "kelvo_gateway_agents", "", agents);
  family(out, "kelvo_gateway_tunnels", "gauge", "Tunnels with at least one agent connected.");
  sample(out, "kelvo_gateway_tunnels", "", tunnels);
  family(out, "kelvo_gateway_agents_admitted_total", "counter", "Agent hellos admitted.");
  sample(out, "kelvo_gateway_agents_admitted_total", "", agentsAdmitted);
  family(out, "kelvo_gateway_handshakes", "gauge", "TLS handshakes in progress.");
  sample(out, "kelvo_gateway_handshakes", "", handshakes);
  family(out, "kelvo_gateway_visitor_streams", "gauge", "Visitor streams open.");
  sample(out, "kelvo_gateway_visitor_streams", "", visitorStreams);
  family(out, "kelvo_gateway_visitor_streams_total", "counter", "Visitor streams opened.");
  sample(out, "kelvo_gateway_visitor_streams_total", "", visitorStreamsTotal);
  family(out, "kelvo_gateway_bytes_total", "counter",
         "Payload bytes relayed, toward agents and from them.");
  sample(out, "kelvo_gateway_bytes_total", "direction=\"to_agent\"", bytesToAgents);
  sample(out, "kelvo_gateway_bytes_total", "direction=\"from_agent\"", bytesFromAgents);
  byReason(out, "kelvo_gateway_handshake_failures_total",
           "Connections that failed before a visitor stream or an agent hello.", handshakeFailures,
           kHandshakeReasons);
  byReason(out, "kelvo_gateway_hello_refusals_total", "Agent hellos refused.", helloRefusals,
           kHelloReasons);
  byReason(out, "kelvo_gateway_unrouted_visitors_total", "Visitors answered without a stream.",
           unrouted, kUnroutedReasons);
  family(out, "kelvo_gateway_dial_errors_total", "counter",
         "Dial streams that ended with a status other than OK.");
  // Starts at 1, so slot 0 (OK) is never rendered, even if something counted it.
  for (size_t i = 1; i < dialErrors.size(); ++i) {
    sample(out, "kelvo_gateway_dial_errors_total", "code=\"" + CodeName(static_cast<int>(i)) + "\"",
           dialErrors[i]);
  }
  return out;
}

}  // namespace kelvo::gateway
