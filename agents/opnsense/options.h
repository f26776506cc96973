// The command line: -check, -config and -state, with the conventions users know from
// Go-style flag parsers (one or two dashes, "=value" or the next argument, -h/-help). -check
// is a switch: it never takes the next argument, only "=value" (true, false, 1, 0, t, f
// and their capitalised forms).
#pragma once

#include <string>
#include <vector>

namespace agent {

struct Options {
  bool check = false;
  std::string configPath = "agent.json";
  std::string statePath = "state.json";
};

struct OptionsResult {
  Options options;
  // -1: go on; otherwise the process ends with this status after printing `output`
  // to standard error.
  int exitStatus = -1;
  std::string output;
};

// args[0] is the program's path as invoked; it may be missing.
OptionsResult parseOptions(const std::vector<std::string>& args);

std::string usageText(const std::string& program);

}  // namespace agent
