/*
 * Checks how command-line arguments become options, an exit status and a text to print. A table
 * pairs each argument list with the result it should give, and one loop puts a program name in
 * front of the list, calls parseOptions and compares. A status of -1 goes with parsed options and
 * no text, 0 with the usage text alone, and 2 with an error line followed by the usage text. A
 * second test covers an empty list and an empty program name.
 */
#include "opnsense/options.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// Compared byte for byte, tabs included. The name in the first line has to match the program name
// the table's loop passes.
const std::string kUsage =
    "Usage of ./opnsense-agent:\n"
    "  -check\n"
    "    \tcheck the configuration, the source files and the server, then exit\n"
    "  -config string\n"
    "    \tpath to agent config JSON (default \"agent.json\")\n"
    "  -state string\n"
    "    \tpath to resume-state JSON (default \"state.json\")\n";

struct Case {
  std::vector<std::string> args;  // after the program name
  std::string config;
  std::string state;
  int exitStatus;
  std::string output;
  // Last and defaulted, so that rows without the switch can leave it out.
  bool check = false;
};

TEST(Options, Table) {
  // Flags end at the first plain argument, at "-" or after "--": in {"-check", "false", "-config",
  // "a"} the word false ends them, so the config path stays agent.json. A string flag takes
  // whatever comes next, even "-state", and its value starts after the first equals sign, so
  // "-config=x=y" gives x=y.
  const Case cases[] = {
      {{}, "agent.json", "state.json", -1, ""},
      {{"-config", "a.json"}, "a.json", "state.json", -1, ""},
      {{"--config", "a.json", "-state=s.json"}, "a.json", "s.json", -1, ""},
      {{"--state=s.json", "-config=x=y"}, "x=y", "s.json", -1, ""},
      {{"-config", "a", "-config", "b"}, "b", "state.json", -1, ""},
      {{"-config", "a", "stray", "-state", "s"}, "a", "state.json", -1, ""},
      {{"-config", "a", "--", "-state", "s"}, "a", "state.json", -1, ""},
      {{"-", "-config", "a"}, "agent.json", "state.json", -1, ""},
      {{"-config="}, "", "state.json", -1, ""},
      {{"-config", "-state"}, "-state", "state.json", -1, ""},
      {{"-h"}, "agent.json", "state.json", 0, kUsage},
      {{"--help"}, "agent.json", "state.json", 0, kUsage},
      {{"-config", "a", "-help", "-x"}, "a", "state.json", 0, kUsage},
      {{"-x"}, "agent.json", "state.json", 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--verbose=1"},
       "agent.json",
       "state.json",
       2,
       "flag provided but not defined: -verbose\n" + kUsage},
      {{"-state"}, "agent.json", "state.json", 2, "flag needs an argument: -state\n" + kUsage},
      {{"---config"}, "agent.json", "state.json", 2, "bad flag syntax: ---config\n" + kUsage},
      // -check is a switch: it never takes the next argument as its value.
      {{"-check"}, "agent.json", "state.json", -1, "", true},
      {{"--check", "-config", "a"}, "a", "state.json", -1, "", true},
      {{"-check", "false", "-config", "a"}, "agent.json", "state.json", -1, "", true},
      {{"-check=false"}, "agent.json", "state.json", -1, ""},
      {{"-check", "-check=0"}, "agent.json", "state.json", -1, ""},
      {{"-check=T"}, "agent.json", "state.json", -1, "", true},
      {{"-check=yes"},
       "agent.json",
       "state.json",
       2,
       "invalid boolean value \"yes\" for -check: parse error\n" + kUsage},
      {{"-check="},
       "agent.json",
       "state.json",
       2,
       "invalid boolean value \"\" for -check: parse error\n" + kUsage},
      {{"-check=\"\n"},
       "agent.json",
       "state.json",
       2,
       "invalid boolean value \"\\\"\\n\" for -check: parse error\n" + kUsage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"./opnsense-agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    OptionsResult r = parseOptions(args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << label;
    EXPECT_EQ(r.output, c.output) << label;
    // With a status of 0 or 2 the options are not compared, so the paths in those rows have no
    // effect.
    if (c.exitStatus < 0) {
      EXPECT_EQ(r.options.configPath, c.config) << label;
      EXPECT_EQ(r.options.statePath, c.state) << label;
      EXPECT_EQ(r.options.check, c.check) << label;
    }
  }
}

TEST(Options, EmptyArgumentListUsesDefaults) {
  // Here even the program name is absent, so the parser cannot count on a first element.
  OptionsResult r = parseOptions({});
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.options.configPath, "agent.json");
  // Searching back from position 0 can match only at the start: the result is 0 for that prefix
  // and npos otherwise.
  EXPECT_EQ(parseOptions({"", "-h"}).output.rfind("Usage of :\n", 0), 0u);
}

}  // namespace
}  // namespace agent
