/*
 * Checks loadConfig by writing small JSON files to a temporary directory and comparing the record
 * or the exact error text that comes back. Records are compared as text through describe(), and
 * the expected ones start from defaults(), to which a case applies only its own differences.
 * Successful loads cover defaults, limits and the matching of member names. Failures cover missing
 * keys, wrong types, values out of range, broken JSON and files that cannot be read, and there the
 * record must be the same as a freshly constructed one.
 */
#include "opnsense/opnsense_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace agent {
namespace {

using testing::TempDir;
using testing::writeFile;

// Turns the record into one line, so that a failed comparison shows every value by name. A field
// added to the config is not compared until it is added here as well. The skip setting has three
// states, and "absent" keeps an unset one apart from false.
std::string describe(const OPNsenseConfig& c) {
  return fmt::format(
      "server_url={} api_key={} agent_id={} ca_cert_path={} insecure_skip_verify={} "
      "batch_size={} max_batch_bytes={} batch_interval_seconds={} heartbeat_interval_seconds={} "
      "suricata_eve_path={} enable_filterlog={} filterlog_path={} filterlog_skip_pass={} "
      "compression={} compression_level={}",
      c.ServerURL, c.APIKey, c.AgentID, c.CACertPath, c.InsecureSkipVerify, c.BatchSize,
      c.MaxBatchBytes, c.BatchIntervalSecs, c.HeartbeatIntervalSecs, c.SuricataEvePath,
      c.EnableFilterLog, c.FilterLogPath,
      c.FilterLogSkipPass ? (*c.FilterLogSkipPass ? "true" : "false") : "absent", c.Compression,
      c.CompressionLevel);
}

// What a file with only the three required keys gives.
OPNsenseConfig defaults() {
  // Written out by hand and not taken from the loader, so a changed default fails here until it is
  // changed in both places. Fields not set keep what the constructor gives them.
  OPNsenseConfig c;
  c.ServerURL = "https://events.example:8443";
  c.APIKey = "k";
  c.AgentID = "site-7";
  c.BatchSize = 100;
  // One mebibyte, 1024 * 1024.
  c.MaxBatchBytes = 1048576;
  c.BatchIntervalSecs = 5;
  c.HeartbeatIntervalSecs = 30;
  c.FilterLogPath = "/var/log/filter/latest.log";
  c.FilterLogSkipPass = true;
  c.Compression = "none";
  c.CompressionLevel = 1;
  return c;
}

// Has no braces, so that cases can add members after it. A member repeated later replaces the one
// given here, which is how a case blanks or changes a required key.
const std::string kRequired =
    R"("server_url":"https://events.example:8443","api_key":"k","agent_id":"site-7")";

TEST(LoadConfig, RequiredKeysOnlyGiveTheDefaults) {
  TempDir dir;
  std::string path = dir.file("agent.json");
  writeFile(path, "{" + kRequired + "}");
  Result<OPNsenseConfig> r = loadConfig(path);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(describe(r.value), describe(defaults()));
  // The plain counts of seconds must also come out right as durations, 5 and 30.
  EXPECT_EQ(r.value.BatchInterval(), std::chrono::seconds(5));
  EXPECT_EQ(r.value.HeartbeatInterval(), std::chrono::seconds(30));
}

TEST(LoadConfig, ValuesAndDefaults) {
  struct Case {
    std::string members;  // after the three required ones
    // Changes a copy of the defaults into the expected record. An empty function says that the
    // members given must leave every default as it is.
    std::function<void(OPNsenseConfig&)> expect;
  };
  // For the numeric settings zero, a negative number and null mean "use the default": batch_size
  // -3 gives 100, while 1 is kept. The largest values allowed load unchanged, and the failure test
  // below goes one past them. 3153600000 seconds is 100 years of 365 days and does not fit in 32
  // signed bits. When a member comes twice the last one counts, and a null after false brings back
  // the default true. A key of blanks is kept, since only an empty one counts as missing.
  const std::vector<Case> cases = {
      {R"("ca_cert_path":"/etc/ca.pem","insecure_skip_verify":true,"batch_size":500,
          "max_batch_bytes":65536,"batch_interval_seconds":2,"heartbeat_interval_seconds":60,
          "suricata_eve_path":"/var/log/suricata/eve.json","enable_filterlog":true,
          "filterlog_path":"/tmp/f.log","filterlog_skip_pass":false)",
       [](OPNsenseConfig& c) {
         c.CACertPath = "/etc/ca.pem";
         c.InsecureSkipVerify = true;
         c.BatchSize = 500;
         c.MaxBatchBytes = 65536;
         c.BatchIntervalSecs = 2;
         c.HeartbeatIntervalSecs = 60;
         c.SuricataEvePath = "/var/log/suricata/eve.json";
         c.EnableFilterLog = true;
         c.FilterLogPath = "/tmp/f.log";
         c.FilterLogSkipPass = false;
       }},
      {R"("batch_size":0)", [](OPNsenseConfig&) {}},
      {R"("batch_size":-3)", [](OPNsenseConfig&) {}},
      {R"("batch_size":1)", [](OPNsenseConfig& c) { c.BatchSize = 1; }},
      {R"("batch_size":1000000)", [](OPNsenseConfig& c) { c.BatchSize = 1000000; }},
      {R"("batch_size":null)", [](OPNsenseConfig&) {}},
      {R"("max_batch_bytes":0)", [](OPNsenseConfig&) {}},
      {R"("max_batch_bytes":-1)", [](OPNsenseConfig&) {}},
      {R"("max_batch_bytes":1)", [](OPNsenseConfig& c) { c.MaxBatchBytes = 1; }},
      {R"("max_batch_bytes":67108864)", [](OPNsenseConfig& c) { c.MaxBatchBytes = 67108864; }},
      {R"("batch_interval_seconds":-1,"heartbeat_interval_seconds":0)", [](OPNsenseConfig&) {}},
      {R"("batch_interval_seconds":3153600000,"heartbeat_interval_seconds":3153600000)",
       [](OPNsenseConfig& c) { c.BatchIntervalSecs = c.HeartbeatIntervalSecs = 3153600000; }},
      {R"("filterlog_skip_pass":null)", [](OPNsenseConfig&) {}},
      {R"("compression":"","compression_level":0)", [](OPNsenseConfig&) {}},
      {R"("compression":"none","compression_level":-1)", [](OPNsenseConfig&) {}},
      {R"("compression":"gzip","compression_level":12)",
       [](OPNsenseConfig& c) {
         // 12 is the highest level accepted; 13 is refused in the failure test.
         c.Compression = "gzip";
         c.CompressionLevel = 12;
       }},
      {R"("filterlog_skip_pass":false,"filterlog_skip_pass":null)", [](OPNsenseConfig&) {}},
      {R"("filterlog_skip_pass":false)", [](OPNsenseConfig& c) { c.FilterLogSkipPass = false; }},
      {R"("filterlog_path":"","suricata_eve_path":"")", [](OPNsenseConfig&) {}},
      {R"("api_key":"   ")", [](OPNsenseConfig& c) { c.APIKey = "   "; }},
      {R"("Agent_ID":"site-8","BATCH_SIZE":7,"ſuricata_eve_path":"/e","insecure_s\u212aip_verify":true)",
       [](OPNsenseConfig& c) {
         // Names match whatever their letter case, and by Unicode folding too: the long s (U+017F)
         // counts as "s" and the Kelvin sign (U+212A) as "k". "Agent_ID" therefore replaces the
         // agent_id given before it. The next case shows the limit: a hyphen for the underscore,
         // or no underscore, makes an unknown name, which is ignored.
         c.AgentID = "site-8";
         c.BatchSize = 7;
         c.SuricataEvePath = "/e";
         c.InsecureSkipVerify = true;
       }},
      {R"("batch-size":7,"batchsize":8,"Config":{"batch_size":9},"extra":[1,{"a":null}],"n":1.5e300)",
       [](OPNsenseConfig&) {}},
      {R"("batch_size":7,"batch_size":8)", [](OPNsenseConfig& c) { c.BatchSize = 8; }},
  };
  TempDir dir;
  std::string path = dir.file("agent.json");
  for (const Case& c : cases) {
    // Names the case in any failure, as all cases share the same checks.
    SCOPED_TRACE(c.members);
    writeFile(path, "{" + kRequired + "," + c.members + "}");
    Result<OPNsenseConfig> r = loadConfig(path);
    // Stops at the first case that does not load, since its record would only add a misleading
    // second failure.
    ASSERT_FALSE(r.err) << r.err.message();
    OPNsenseConfig want = defaults();
    c.expect(want);
    EXPECT_EQ(describe(r.value), describe(want));
  }
}

TEST(LoadConfig, FailuresGiveTheAllZeroRecord) {
  TempDir dir;
  std::string path = dir.file("agent.json");
  // One message serves for all three keys, whichever is missing. A key that is empty, a file
  // holding just null and an empty object all end here.
  const std::string required =
      fmt::format("config {}: server_url, api_key, and agent_id are all required", path);
  // Starts the errors of the JSON reading. Limits and control characters are checked on values
  // already read, so those messages begin with "config" instead.
  const std::string parsing = "parsing config " + path + ": ";
  struct Case {
    std::string content;
    std::string error;
  };
  // Messages are compared whole, so the wording is part of what is tested. Types are strict: 50.0
  // is refused for an integer although its value is whole, and "true" in quotes is not a boolean.
  // Control characters are sought in the decoded text, with bytes counted from 0: in "sec\r\nret"
  // the letters are bytes 0 to 2, so the carriage return is byte 3. Only the first one found is
  // named.
  const std::vector<Case> cases = {
      {"{" + kRequired + R"(,"server_url":""})", required},
      {R"({"api_key":"k","agent_id":"a"})", required},
      {R"({"server-url":"https://x","api_key":"k","agent_id":"a"})", required},
      {"null", required},
      {"{}", required},
      {"", parsing + "json: unexpected end of JSON input"},
      {"{" + kRequired + R"(,"batch_size":"50"})",
       parsing + "json: cannot read string into integer member batch_size"},
      {"{" + kRequired + R"(,"batch_size":50.0})",
       parsing +
           "json: cannot read number with fraction or exponent into integer member batch_size"},
      {"{" + kRequired + R"(,"batch_size":99999999999999999999})",
       parsing + "json: number out of range for integer member batch_size"},
      {"{" + kRequired + R"(,"enable_filterlog":"true"})",
       parsing + "json: cannot read string into boolean member enable_filterlog"},
      {"{" + kRequired + R"(,"server_url":5})",
       parsing + "json: cannot read number into text member server_url"},
      {"[]", parsing + "json: cannot read array into an object"},
      {"{" + kRequired + R"(,"batch_size":1000001})",
       fmt::format("config {}: batch_size 1000001 is too large (at most 1000000)", path)},
      {"{" + kRequired + R"(,"max_batch_bytes":67108865})",
       fmt::format("config {}: max_batch_bytes 67108865 is too large (at most 67108864)", path)},
      {"{" + kRequired + R"(,"compression":"GZIP"})",
       fmt::format("config {}: compression \"GZIP\" is not one of \"none\", \"gzip\"", path)},
      {"{" + kRequired + R"(,"compression":"zstd","compression_level":3})",
       fmt::format("config {}: compression \"zstd\" is not one of \"none\", \"gzip\"", path)},
      {"{" + kRequired + R"(,"compression":"gzip","compression_level":13})",
       fmt::format("config {}: compression_level 13 is too large (at most 12)", path)},
      {"{" + kRequired + R"(,"max_batch_bytes":"1m"})",
       parsing + "json: cannot read string into integer member max_batch_bytes"},
      {"{" + kRequired + R"(,"batch_interval_seconds":3153600001})",
       fmt::format("config {}: batch_interval_seconds 3153600001 is too large (at most "
                   "3153600000)",
                   path)},
      // These go into every request and log line as they are: a CR or LF would fail every
      // request or forge a line. The key's value is never shown.
      {R"({"server_url":"https://x","api_key":"sec\r\nret","agent_id":"a"})",
       fmt::format("config {}: api_key holds a control character (byte 3 is 0x0d); remove it",
                   path)},
      {R"({"server_url":"https://x","api_key":"k","agent_id":"fw\n2026/12/16 forged"})",
       fmt::format("config {}: agent_id holds a control character (byte 2 is 0x0a); remove it",
                   path)},
      {R"({"server_url":"https://x","api_key":"k","agent_id":"fw\u001b[2J\u007f"})",
       fmt::format("config {}: agent_id holds a control character (byte 2 is 0x1b); remove it",
                   path)},
      {"{" + kRequired + R"(,"heartbeat_interval_seconds":9223372036854775807})",
       fmt::format("config {}: heartbeat_interval_seconds 9223372036854775807 is too large (at "
                   "most 3153600000)",
                   path)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(path, c.content);
    Result<OPNsenseConfig> r = loadConfig(path);
    EXPECT_EQ(r.err.message(), c.error);
    // No half-filled record may come back, not even when the values were read well and only a
    // limit failed.
    EXPECT_EQ(describe(r.value), describe(OPNsenseConfig{}));
  }

  // A text cut short, a trailing comma, a second value and a comment are all syntax errors. The
  // detail after the prefix comes from the error beneath, so only the start of the message is
  // compared.
  for (const char* content :
       {"{\"server_url\":\"x\"", "{\"server_url\":\"x\",}", "{} {}", "{\"a\":1} // comment"}) {
    SCOPED_TRACE(content);
    writeFile(path, content);
    Result<OPNsenseConfig> r = loadConfig(path);
    EXPECT_TRUE(r.err.message().starts_with(parsing + "json: malformed JSON: ")) << r.err.message();
    // An ASSERT, because the next line goes through the pointer.
    ASSERT_NE(r.err.cause(), nullptr);
    EXPECT_TRUE(r.err.cause()->message().starts_with("json: "));
  }
}

TEST(LoadConfig, FilesThatCannotBeRead) {
  TempDir dir;
  std::string missing = dir.file("missing.json");
  std::string directory = dir.file("conf.d");
  std::string fifo = dir.file("fifo.json");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: reading it must not wait
  std::string huge = dir.file("huge.json");  // sparse: no disk used
  writeFile(huge, "{" + kRequired + "}");
  // The file starts with a config that would load and is stretched with zero bytes to 64 MiB, so
  // the expected error shows that it was refused for its size and not for its content.
  ASSERT_EQ(truncate(huge.c_str(), 64 * 1024 * 1024), 0);

  struct Case {
    std::string path;
    std::string cause;
  };
  // Each cause names the step that failed. The missing file fails at "open", whereas the
  // directory, the FIFO and the huge file are reported under "read".
  std::vector<Case> cases = {
      {missing, "open " + missing + ": no such file or directory"},
      {directory, "read " + directory + ": is a directory"},
      {fifo, "read " + fifo + ": not a regular file"},
      {huge, "read " + huge + ": file too large"},
  };
  if (geteuid() != 0) {  // root reads whatever the mode says
    std::string locked = dir.file("locked.json");
    writeFile(locked, "{" + kRequired + "}");
    // With no permission bits left, opening fails for an ordinary user.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    cases.push_back({locked, "open " + locked + ": permission denied"});
  }
  for (const Case& c : cases) {
    Result<OPNsenseConfig> r = loadConfig(c.path);
    // The full message is the prefix with the cause's own text after it, and the cause must also
    // be reachable by itself.
    EXPECT_EQ(r.err.message(), "reading config " + c.path + ": " + c.cause);
    ASSERT_NE(r.err.cause(), nullptr);
    EXPECT_EQ(r.err.cause()->message(), c.cause);
    EXPECT_EQ(describe(r.value), describe(OPNsenseConfig{}));
  }
}

TEST(LoadConfig, PathIsQuotedAsGiven) {
  TempDir dir;
  writeFile(dir.file("agent.json"), "{}");
  // Relative paths need a known current directory. The errors must show the path as the caller
  // wrote it, neither made absolute nor stripped of its "./".
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(loadConfig("agent.json").err.message(),
            "config agent.json: server_url, api_key, and agent_id are all required");
  EXPECT_EQ(loadConfig("./nope.json").err.message(),
            "reading config ./nope.json: open ./nope.json: no such file or directory");
  // The current directory belongs to the whole process, so the test leaves the temporary one
  // before it ends and later tests do not start inside it.
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace agent
