// parseOptions on argument lists split at NUL bytes: it ends in one of its three outcomes,
// with the usage text whenever it stops the process, and takes every value verbatim.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "opnsense/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  std::string_view input = fuzz::asText(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= input.size() && size > 0) {
    size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    args.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }

  OptionsResult r = parseOptions(args);
  FUZZ_CHECK(r.exitStatus == -1 || r.exitStatus == 0 || r.exitStatus == 2);
  if (r.exitStatus == -1) {
    FUZZ_CHECK(r.output.empty());
    auto given = [&](const std::string& v) {
      for (const std::string& a : args) {
        if (a == v || (a.size() > v.size() && a.ends_with(v))) return true;
      }
      return false;
    };
    FUZZ_CHECK(r.options.configPath == "agent.json" || given(r.options.configPath));
    FUZZ_CHECK(r.options.statePath == "state.json" || given(r.options.statePath));
  } else {
    std::string usage = usageText(args.empty() ? "" : args[0]);
    FUZZ_CHECK(r.output.ends_with(usage));
  }
  return 0;
}
