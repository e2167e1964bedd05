// Feeds arbitrary bytes to the gateway's reading of an agent's hello and to
// the name checks that decide it: whatever an agent sends (and whatever
// names its certificate and server name carry), the verdict is an admission
// or a refusal that encodes, never a crash.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/agent_hello.h"
#include "gateway/names.h"
#include "reverse.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kQuiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)kQuiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string version;
  auto refusal = kelvo::gateway::CheckClientHello(in, version);
  std::string answer =
      refusal ? kelvo::gateway::EncodeRefusal(*refusal) : kelvo::gateway::EncodeAdmission();
  ::reverse::ServerHello back;
  if (!back.ParseFromString(answer) || answer.size() > 1024) {
    std::abort();  // the agent reads one record of at most 1024 bytes
  }
  if (!refusal && !kelvo::gateway::SpeaksVersion(version)) {
    std::abort();
  }
  // The same bytes as a certificate's common name and a server name, split
  // at the first zero byte.
  size_t cut = in.find('\0');
  std::string_view cn = in.substr(0, cut);
  std::string_view sni = cut == std::string_view::npos ? in : in.substr(cut + 1);
  auto tunnel = kelvo::gateway::AgentTunnel(cn, sni, "tunnels.test");
  if (tunnel.ok() && kelvo::gateway::TunnelOfHost(cn, "tunnels.test") != *tunnel) {
    std::abort();  // an admitted agent's tunnel is the one its visitors reach
  }
  return 0;
}
