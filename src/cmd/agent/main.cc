#include <string>
#include <vector>

#include "cmd/agent/cmd/root.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelvo::cmd::Execute(args);
}
