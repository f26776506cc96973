// The built agent runs as root and trusts its configuration and CA file: one that another
// user could change, or replace through its directory, must stop the start before anything
// in it is used, and -check must say the same.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/agent_checks.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace agent::testing {
namespace {

// Bounds the wait for the start line and the wait for each process to exit, separately, so one
// case can take longer than this in total.
constexpr auto kWait = std::chrono::seconds(20);
// lchown takes the number as it is, so no account with this uid has to exist.
constexpr uid_t kOtherUid = 4242;  // neither root nor the test's own user

// A configuration in etc/ that trusts a CA file in ssl/, both as an operator would keep
// them: owned by the agent's user, writable by it alone.
struct Layout {
  // Declared first because members are initialised in order of declaration and the paths below
  // call dir.file().
  TempDir dir;
  const std::string etc = dir.file("etc");
  const std::string ssl = dir.file("ssl");
  const std::string config = etc + "/agent.json";
  const std::string ca = ssl + "/ca.pem";
  // The layout never creates this file, so the test can later take its absence as proof that a
  // refused start wrote no state.
  std::string state = dir.file("state.json");  // a case may move it
  std::string log = dir.file("filter.log");    // as the state, and then writeConfig
  std::string eve;                             // none unless a case sets it

  // The configuration comes last: it is written into etc/, which must exist by then. Modes are set
  // with chmod because those given at creation depend on the umask: under 002 a new directory
  // would be 0775, and an untouched layout would be refused.
  explicit Layout(const std::string& caPem) {
    for (const std::string& d : {etc, ssl}) {
      std::filesystem::create_directory(d);
      ::chmod(d.c_str(), 0755);
    }
    writeFile(dir.file("filter.log"), "");
    writeFile(ca, caPem);
    ::chmod(ca.c_str(), 0644);
    writeConfig(ca);
  }

  // Nothing is sent in this test: the address needs no server behind it.
  void writeConfig(const std::string& caPath) const {
    // Takes log and eve as they are at the time of the call, so a case that changes either must do
    // so first. The doubled braces are fmt's escape for one brace, and the three placeholders are
    // filled in the order log, eve, caPath. The paths go in without JSON escaping. The mode is set
    // back to 0600 on each call, so a case that wants another mode must set it afterwards.
    writeFile(config, fmt::format(R"({{"server_url": "http://127.0.0.1:9", "api_key": "k",
        "agent_id": "fw-01", "enable_filterlog": true, "filterlog_path": "{}",
        "suricata_eve_path": "{}", "ca_cert_path": "{}"}})",
                                  log, eve, caPath));
    ::chmod(config.c_str(), 0600);
  }

  // A directory of the given mode at `name` under the layout, returned.
  std::string directory(const std::string& name, mode_t mode) const {
    // The name may be nested, as "open/ssl". The mode applies to the last directory only; a parent
    // that is missing is created with the default mode, so cases that care about the parent's mode
    // create it first with a call of its own.
    const std::string d = dir.file(name);
    std::filesystem::create_directories(d);
    ::chmod(d.c_str(), mode);
    return d;
  }
};

// Runs the built agent with these options in cwd, which is what a relative -config value is
// resolved against. A failed start is only recorded here, so callers assert on the pointer before
// using it.
std::unique_ptr<Process> runAgent(const std::vector<std::string>& options, const std::string& cwd) {
  ProcessOptions po;
  po.args = {AGENT_BINARY};
  po.args.insert(po.args.end(), options.begin(), options.end());
  po.cwd = cwd;
  auto [agent, err] = Process::Start(po);
  EXPECT_FALSE(err) << err.message();
  // The move is needed: a structured binding is not moved implicitly on return, and a unique_ptr
  // cannot be copied.
  return std::move(agent);
}

// The exact message for a path with a write bit for group or others. For example, ("config
// directory", ".") gives "config error: config directory .: writable by group or others (chmod
// go-w .)".
std::string writable(const std::string& what, const std::string& path) {
  return fmt::format("config error: {} {}: writable by group or others (chmod go-w {})", what, path,
                     path);
}

std::string ownedByOther(const std::string& what, const std::string& path) {
  return fmt::format(
      "config error: {} {}: owned by uid {}, not by root or the agent's user (chown root {})", what,
      path, kOtherUid, path);
}

// Each case spoils a new layout in one way and returns the message it expects. The agent is then
// run twice on that layout, once to start and once with -check, and both must agree with the
// message.
TEST(StrictModes, FilesOthersCouldChangeAreRefusedAtStartAndByCheck) {
  TempDir pkiDir;
  // Only the PEM text is kept, and each Layout writes its own copy, so a case that spoils or
  // removes its CA file does not affect the next one.
  const std::string caPem = readFile(makeTestPki(pkiDir.path().string()).caCert);

  struct Case {
    std::string name;
    // Spoils the layout; gives the error the agent must refuse it with ("" when it must
    // start) and, when not empty, the -config value and working directory to use.
    std::function<std::string(Layout&, std::string& config, std::string& cwd)> spoil;
    bool needsRoot = false;  // changes an owner
  };
  // Checked because a chmod that failed would leave the layout unspoiled, and the case would then
  // fail with a misleading "still running".
  auto chmodTo = [](const std::string& path, mode_t mode) {
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  // lchown changes a link itself and not its target, which the cases about another user's link
  // depend on. A group of -1 leaves the group as it is.
  auto chownToOther = [](const std::string& path) {
    EXPECT_EQ(::lchown(path.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0) << path;
  };
  // What a link planted under a source's name would have the agent ship.
  auto rootOnly = [](Layout& l) {
    const std::string secret = l.dir.file("secret");
    writeFile(secret, "root:$6$hash:0:0::0:0:root:/root:/bin/sh\n");
    ::chmod(secret.c_str(), 0600);
    return secret;
  };
  // The expected messages are built inside the lambdas because they contain paths of a temporary
  // directory that exists only once the case runs.
  const std::vector<Case> cases = {
      {"as an operator keeps them, the configuration readable by the group",
       [&](Layout& l, std::string&, std::string&) {
         // Group read is allowed, only writing is not: 0640 & 022 is 0, while the 0620 and 0602 of
         // the next two cases leave 020 and 002.
         chmodTo(l.config, 0640);
         return std::string();
       }},
      {"configuration writable by its group",
       [&](Layout& l, std::string&, std::string&) {
         chmodTo(l.config, 0620);
         return writable("config", l.config);
       }},
      {"configuration writable by others",
       [&](Layout& l, std::string&, std::string&) {
         chmodTo(l.config, 0602);
         return writable("config", l.config);
       }},
      {"configuration's directory writable by its group",
       [&](Layout& l, std::string&, std::string&) {
         // The file keeps its mode of 0600, but whoever can write to the directory can rename
         // another file over it.
         chmodTo(l.etc, 0775);
         return writable("config directory", l.etc);
       }},
      {"relative configuration path in a directory writable by all",
       [&](Layout& l, std::string& config, std::string& cwd) {
         chmodTo(l.etc, 0777);
         // The path has no directory part, so the agent must check its working directory, and the
         // message names it as ".".
         config = "agent.json";
         cwd = l.etc;
         return writable("config directory", ".");
       }},
      {"configuration is a link into a directory writable by all",
       [&](Layout& l, std::string&, std::string&) {
         const std::string drop = l.dir.file("drop");
         std::filesystem::create_directory(drop);
         chmodTo(drop, 0777);
         // The -config value stays the same and etc/ keeps its 0755, so only following the link
         // leads to the refused directory. The message gives the resolved path, hence canonical().
         std::filesystem::rename(l.config, drop + "/agent.json");
         std::filesystem::create_symlink(drop + "/agent.json", l.config);
         return writable("config directory", std::filesystem::canonical(drop).string());
       }},
      {"CA file writable by others",
       [&](Layout& l, std::string&, std::string&) {
         chmodTo(l.ca, 0646);
         return writable("ca_cert_path", l.ca);
       }},
      {"CA file's directory writable by others",
       [&](Layout& l, std::string&, std::string&) {
         chmodTo(l.ssl, 01777);  // the sticky bit does not make it safe
         return writable("ca_cert_path directory", l.ssl);
       }},
      // The whole path counts, not only the last directory.
      {"CA file in a safe directory under a directory writable by all",
       [&](Layout& l, std::string&, std::string&) {
         const std::string open = l.directory("open", 0777);
         const std::string inner = l.directory("open/ssl", 0755);
         std::filesystem::copy_file(l.ca, inner + "/ca.pem");
         l.writeConfig(inner + "/ca.pem");
         // The outer directory is named, though the file's own directory is 0755: whoever can
         // write to "open" can rename "ssl" away and put another in its place.
         return writable("ca_cert_path directory", open);
       }},
      {"CA path through a link kept in a directory writable by all",
       [&](Layout& l, std::string&, std::string&) {
         const std::string open = l.directory("open", 0777);
         // The link's target and the file in it are left as the layout made them. Only the
         // directory that holds the link is at fault, so a check of the resolved path alone would
         // miss it.
         std::filesystem::create_directory_symlink(l.ssl, open + "/ssl");
         l.writeConfig(open + "/ssl/ca.pem");
         return writable("ca_cert_path directory", open);
       }},
      {"CA path through a link that points through a directory writable by all",
       [&](Layout& l, std::string&, std::string&) {
         const std::string open = l.directory("open", 0777);
         const std::string inner = l.directory("open/ssl", 0755);
         std::filesystem::copy_file(l.ca, inner + "/ca.pem");
         // The file goes first because std::filesystem::remove fails on a directory that is not
         // empty. The link then takes the name of ssl/, so the configuration needs no rewrite.
         std::filesystem::remove(l.ca);
         std::filesystem::remove(l.ssl);
         std::filesystem::create_directory_symlink(inner, l.ssl);
         return writable("ca_cert_path directory", open);
       }},
      {"a sticky directory on the way, as /tmp is, with root's own directory in it",
       [&](Layout& l, std::string&, std::string&) {
         // The same mode was refused above for the directory that holds the CA file itself.
         // Further up the path it is accepted, since in a sticky directory only root, the
         // directory's owner or the entry's owner can rename or remove "ssl".
         l.directory("shared", 01777);
         const std::string inner = l.directory("shared/ssl", 0755);
         std::filesystem::copy_file(l.ca, inner + "/ca.pem");
         l.writeConfig(inner + "/ca.pem");
         return std::string();
       }},
      {"state directory writable by its group",
       [&](Layout& l, std::string&, std::string&) {
         const std::string var = l.directory("var", 0775);
         // The state path is passed with -state and is not in the configuration, so writeConfig is
         // not needed here.
         l.state = var + "/state.json";
         return writable("state directory", var);
       }},
      {"state directory under a directory writable by all",
       [&](Layout& l, std::string&, std::string&) {
         const std::string open = l.directory("open", 0777);
         l.state = l.directory("open/db", 0755) + "/state.json";
         return writable("state directory", open);
       }},
      {"configuration owned by another user",
       [&](Layout& l, std::string&, std::string&) {
         chownToOther(l.config);
         return ownedByOther("config", l.config);
       },
       true},
      {"configuration's directory owned by another user",
       [&](Layout& l, std::string&, std::string&) {
         chownToOther(l.etc);
         return ownedByOther("config directory", l.etc);
       },
       true},
      {"CA file owned by another user",
       [&](Layout& l, std::string&, std::string&) {
         chownToOther(l.ca);
         return ownedByOther("ca_cert_path", l.ca);
       },
       true},
      // In a sticky directory a link's owner can still point it elsewhere.
      {"CA path through another user's link in a sticky directory",
       [&](Layout& l, std::string&, std::string&) {
         const std::string shared = l.directory("shared", 01777);
         std::filesystem::create_directory_symlink(l.ssl, shared + "/ssl");
         // Only the link changes owner; ssl/ and the CA file behind it stay with the test's user,
         // so the message must name the link.
         chownToOther(shared + "/ssl");
         l.writeConfig(shared + "/ssl/ca.pem");
         return ownedByOther("ca_cert_path link", shared + "/ssl");
       },
       true},
      // The sources: OPNsense's own layout starts; a name another user could replace with a
      // link to a root-only file does not, whether or not the file is there yet.
      {"filter log as OPNsense keeps it, a link at the day's file",
       [&](Layout& l, std::string&, std::string&) {
         const std::string logs = l.directory("filter", 0755);
         writeFile(logs + "/filter_20261216.log", "");
         std::filesystem::create_symlink(logs + "/filter_20261216.log", logs + "/latest.log");
         l.log = logs + "/latest.log";
         l.writeConfig(l.ca);
         return std::string();
       }},
      {"filter log's directory writable by all, the log a link planted there",
       [&](Layout& l, std::string&, std::string&) {
         const std::string logs = l.directory("logs", 0777);
         std::filesystem::create_symlink(rootOnly(l), logs + "/filter.log");
         l.log = logs + "/filter.log";
         l.writeConfig(l.ca);
         return writable("filterlog_path directory", logs);
       }},
      {"EVE file's directory writable by its group, the file not there yet",
       [&](Layout& l, std::string&, std::string&) {
         const std::string logs = l.directory("suricata", 0775);
         // The file is never created: the directory alone decides, as anyone in its group could
         // put a link there later.
         l.eve = logs + "/eve.json";
         l.writeConfig(l.ca);
         return writable("suricata_eve_path directory", logs);
       }},
      {"filter log's directory owned by another user, the log a link it made",
       [&](Layout& l, std::string&, std::string&) {
         const std::string logs = l.directory("logs", 0755);
         std::filesystem::create_symlink(rootOnly(l), logs + "/filter.log");
         // Only the directory is given away. The link stays with the test's user, so the message
         // names the directory; the next case does the reverse.
         chownToOther(logs);
         l.log = logs + "/filter.log";
         l.writeConfig(l.ca);
         return ownedByOther("filterlog_path directory", logs);
       },
       true},
      {"filter log a link owned by another user",
       [&](Layout& l, std::string&, std::string&) {
         const std::string logs = l.directory("logs", 0755);
         std::filesystem::create_symlink(rootOnly(l), logs + "/filter.log");
         chownToOther(logs + "/filter.log");
         l.log = logs + "/filter.log";
         l.writeConfig(l.ca);
         return ownedByOther("filterlog_path link", logs + "/filter.log");
       },
       true},
      {"filter log owned by another user",
       [&](Layout& l, std::string&, std::string&) {
         chownToOther(l.log);
         return ownedByOther("filterlog_path", l.log);
       },
       true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips this case alone; GTEST_SKIP would return from the test and drop the cases after it.
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root gives files away
    Layout layout(caPem);
    // A copy, since a case may replace it with a relative path while layout.config keeps the full
    // one.
    std::string config = layout.config;
    std::string cwd = layout.dir.path().string();
    const std::string refusal = c.spoil(layout, config, cwd);
    const std::string& state = layout.state;

    auto agent = runAgent({"-config", config, "-state", state}, cwd);
    ASSERT_TRUE(agent);
    if (refusal.empty()) {
      ASSERT_TRUE(agent->waitForLine("opnsense-agent started", kWait))
          << agent->output() << agent->output(Stream::kStderr);
      // Stopped before -check runs, so the two processes never use the same state file at once.
      EXPECT_TRUE(agent->stop().ok());
    } else {
      std::optional<ExitStatus> status = agent->wait(kWait);
      ASSERT_TRUE(status) << "still running: " << agent->output();
      EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
      // Compares the whole log, so a second message, such as one from a step after the refusal,
      // fails the case too.
      EXPECT_EQ(logMessages(*agent), std::vector<std::string>{refusal});
      EXPECT_EQ(agent->output(Stream::kStderr), "");
      EXPECT_FALSE(std::filesystem::exists(state));
    }

    // -check holds the files to the same rules, and tries nothing else once they fail.
    auto check = runAgent({"-check", "-config", config, "-state", state}, cwd);
    ASSERT_TRUE(check);
    std::optional<ExitStatus> checked = check->wait(kWait);
    ASSERT_TRUE(checked) << "still running: " << check->output();
    if (refusal.empty()) {
      // Only the first line is compared and the exit code is not looked at, since the configured
      // address has no server behind it.
      EXPECT_EQ(check->lines().at(0), fmt::format("config {}: ok", config));
    } else {
      EXPECT_TRUE(checked->exited && checked->code == 1) << checked->describe();
      EXPECT_EQ(check->lines(), (std::vector<std::string>{refusal, "check failed"}));
    }
  }
}

}  // namespace
}  // namespace agent::testing
