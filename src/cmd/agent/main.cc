#include <google/protobuf/stubs/logging.h>

#include <string>
#include <vector>

#include "cmd/agent/cmd/root.h"
#include "h2/server.h"

int main(int argc, char** argv) {
  // A malformed gateway answer is reported through our errors; protobuf's own
  // complaint would be a stray line outside the log format.
  google::protobuf::SetLogHandler(nullptr);
  kelvo::h2::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelvo::cmd::Execute(args);
}
