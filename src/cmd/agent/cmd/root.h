// The command line of the agent: the root command `kelvo` and its `tunnel` subcommand.
#pragma once

#include <string>
#include <vector>

namespace kelvo::cmd {

// Parses `args` (everything after the program name), runs the chosen command
// and returns the exit status: 0 after help, --version or a normal end, 1 when
// an error was printed. Help goes to standard output, errors to standard error as
// "Error: <text>".
int Execute(const std::vector<std::string>& args);

}  // namespace kelvo::cmd
