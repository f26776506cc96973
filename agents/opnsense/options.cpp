/*
 * Parses the command line in one left-to-right pass, writing each recognised option into the
 * result. Help and errors stop the pass at once with an exit status and the text to print;
 * otherwise the status stays -1 and the caller goes on.
 */
#include "opnsense/options.h"

#include <optional>

#include "common/text/quoted.h"

namespace agent {

namespace {

// The spellings Go's strconv.ParseBool takes.
std::optional<bool> parseBool(const std::string& text) {
  // Matching is exact, so "tRUE" or an empty text is neither yes nor no, and the caller reports it
  // as a parse error.
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -check\n"
         "    \tcheck the configuration, the source files and the server, then exit\n"
         "  -config string\n"
         "    \tpath to agent config JSON (default \"agent.json\")\n"
         "  -state string\n"
         "    \tpath to resume-state JSON (default \"state.json\")\n";
}

// A repeated option overrides the earlier one: "-config a -config b" leaves "b".
OptionsResult parseOptions(const std::vector<std::string>& args) {
  OptionsResult r;
  std::string program = args.empty() ? "" : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not an option, a lone "-" included, ends the parsing, and what
    // follows it is not looked at.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // Catches "---x" and "-=x", which have no usable name once the dashes are removed.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.exitStatus = 2;
      r.output = "bad flag syntax: " + arg + "\n" + usageText(program);
      return r;
    }
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "-config=a=b" gives "a=b". "-config=" counts as having a
    // value, an empty one, and does not take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    std::string* target = nullptr;
    if (name == "check") {
      std::optional<bool> on = hasValue ? parseBool(value) : true;
      if (!on) {
        r.exitStatus = 2;
        r.output = "invalid boolean value " + quoted(value) + " for -" + name + ": parse error\n" +
                   usageText(program);
        return r;
      }
      r.options.check = *on;
      continue;
    } else if (name == "config") {
      target = &r.options.configPath;
    } else if (name == "state") {
      target = &r.options.statePath;
    } else if (name == "h" || name == "help") {
      // Asking for help is not an error, hence status 0 where the bad command lines give 2.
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
      // The next argument is taken whatever it looks like: "-config -check" sets the path to
      // "-check" and does not switch the check on.
      value = args[++i];
    }
    *target = value;
  }
  return r;
}

}  // namespace agent
