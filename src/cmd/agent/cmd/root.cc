#include "cmd/agent/cmd/root.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/agent/cmd/tunnel.h"

namespace kelvo::cmd {
namespace {

constexpr const char* kRootName = "kelvo";

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    prev[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Names of near commands, for a mistyped one: close by edit distance, or a prefix.
std::string suggestions(const std::string& typed, const std::vector<std::string>& commands) {
  std::string lowered = typed;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
  std::string out;
  for (const auto& name : commands) {
    if (editDistance(lowered, name) <= 2 || name.rfind(lowered, 0) == 0) {
      out += "\t" + name + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

void printError(const std::string& text) { std::cerr << "Error: " << text << "\n"; }

}  // namespace

int Execute(const std::vector<std::string>& args) {
  CLI::App root("", kRootName);
  root.set_help_flag("-h,--help", std::string("help for ") + kRootName);
  root.set_version_flag("--version", std::string(Version()),
                        std::string("version for ") + kRootName);
  // Listed in the root's help; "kelvo help [command]" is answered below,
  // before the parser, which would take a command name as a command to run.
  root.add_subcommand("help", "Help about any command");
  auto tunnel = TunnelCmd(root);
  auto rootHelp = [&] {
    return root.get_formatter()->make_help(&root, kRootName, CLI::AppFormatMode::Normal);
  };
  auto tunnelHelp = [&] {
    return tunnel.command->get_formatter()->make_help(
        tunnel.command, std::string(kRootName) + " tunnel", CLI::AppFormatMode::Normal);
  };

  if (!args.empty() && args[0] == "help") {
    std::cout << (args.size() > 1 && args[1] == "tunnel" ? tunnelHelp() : rootHelp());
    return 0;
  }

  // A first argument that names no command is a mistake we can explain better
  // than the parser's generic complaint about an unexpected argument.
  if (!args.empty() && !args[0].empty() && args[0][0] != '-' && args[0] != "help" &&
      args[0] != "tunnel") {
    printError("unknown command " + quote(args[0]) + " for " + quote(kRootName) +
               suggestions(args[0], {"tunnel"}));
    std::cerr << "Run '" << kRootName << " --help' for usage.\n";
    return 1;
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << (tunnel.command->parsed() ? tunnelHelp() : rootHelp());
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << kRootName << " version " << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    printError(e.what());
    return 1;
  }

  if (!tunnel.command->parsed()) {
    std::cout << rootHelp();
    return 0;
  }

  // Required flags are checked after help, so that help shows without them.
  std::vector<std::string> missing;
  for (const char* flag : {"secrets", "url"}) {
    if (tunnel.command->count(std::string("--") + flag) == 0) {
      missing.emplace_back(flag);
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) {
      names += (names.empty() ? "" : "\", \"") + m;
    }
    printError("required flag(s) \"" + names + "\" not set");
    return 1;
  }

  Error err = tunnel.record->exec(Context::background(), tunnel.record->args);
  if (!err.ok()) {
    printError(err.text());
    return 1;
  }
  return 0;
}

}  // namespace kelvo::cmd
