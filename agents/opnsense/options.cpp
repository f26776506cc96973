#include "opnsense/options.h"

namespace agent {

std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tpath to agent config JSON (default \"agent.json\")\n"
         "  -state string\n"
         "    \tpath to resume-state JSON (default \"state.json\")\n";
}

OptionsResult parseOptions(const std::vector<std::string>& args) {
  OptionsResult r;
  std::string program = args.empty() ? "" : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.exitStatus = 2;
      r.output = "bad flag syntax: " + arg + "\n" + usageText(program);
      return r;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    std::string* target = nullptr;
    if (name == "config") {
      target = &r.options.configPath;
    } else if (name == "state") {
      target = &r.options.statePath;
    } else if (name == "h" || name == "help") {
      r.exitStatus = 0;
      r.output = usageText(program);
      return r;
    } else {
      r.exitStatus = 2;
      r.output = "flag provided but not defined: -" + name + "\n" + usageText(program);
      return r;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        r.exitStatus = 2;
        r.output = "flag needs an argument: -" + name + "\n" + usageText(program);
        return r;
      }
      value = args[++i];
    }
    *target = value;
  }
  return r;
}

}  // namespace agent
