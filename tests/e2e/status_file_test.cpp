// The status file the plugin's dashboard widget reads, end to end with the built agent and
// the ingest sink: beside the state file, root's alone, without the key, current after the
// events are accepted, written at once with the figures of the status lines on SIGUSR1,
// and "stopped" after the stop.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

constexpr auto kWait = seconds(30);

// The file's text and its members; a file that does not parse fails the calling test.
struct StatusDoc {
  std::string text;
  simdjson::dom::parser parser;
  simdjson::dom::object root;

  explicit StatusDoc(const std::string& path) : text(readFile(path)) {
    EXPECT_EQ(parser.parse(text).get(root), simdjson::SUCCESS) << text;
  }
  int64_t integer(const char* key) {
    int64_t value = -1;
    EXPECT_EQ(root[key].get(value), simdjson::SUCCESS) << key << " in " << text;
    return value;
  }
  std::string string(const char* key) {
    std::string_view value;
    if (root[key].get(value) != simdjson::SUCCESS) return "(not a string)";
    return std::string(value);
  }
  simdjson::dom::object source(size_t i) {
    simdjson::dom::object s;
    EXPECT_EQ(root["sources"].at(i).get(s), simdjson::SUCCESS) << text;
    return s;
  }
};

int64_t acceptedIn(const std::string& path) {
  simdjson::dom::parser parser;
  int64_t accepted = -1;
  std::string text = readFile(path);
  if (parser.parse(text)["events_accepted"].get(accepted) != simdjson::SUCCESS) return -1;
  return accepted;
}

TEST(StatusFile, TellsWhatWasAcceptedWhatFailedAndTheStop) {
  auto [sink, err] = SinkProcess::Start();
  ASSERT_FALSE(err) << err.message();
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  const std::string path = setup.dir.file("status.json");
  writeFile(setup.log, numberedFilterLogLines(0, 30));
  auto agent = setup.start();
  ASSERT_TRUE(agent);

  // Written before the start line, root's alone.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << agent->output();
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(sink->waitForEvents(30, kWait));
  ASSERT_TRUE(waitUntil([&] { return acceptedIn(path) == 30; }, kWait)) << readFile(path);
  {
    StatusDoc doc(path);
    EXPECT_EQ(doc.string("agent_id"), "fw-e2e");
    EXPECT_EQ(doc.string("service"), "running");
    EXPECT_TRUE(std::regex_match(doc.string("started"), std::regex("[0-9-]+T[0-9:]+Z")));
    EXPECT_EQ(doc.integer("events_shipped"), 30);
    EXPECT_EQ(doc.integer("lines_read"), 30);
    EXPECT_EQ(doc.integer("batches_held"), 0);
    EXPECT_TRUE(std::regex_match(doc.string("last_accepted"), std::regex("[0-9-]+T[0-9:]+Z")))
        << doc.text;
    EXPECT_TRUE(doc.root["last_failure"].is_null()) << doc.text;
    simdjson::dom::object filterLog = doc.source(0);
    std::string_view name, source, state;
    ASSERT_EQ(filterLog["name"].get(name), simdjson::SUCCESS);
    ASSERT_EQ(filterLog["path"].get(source), simdjson::SUCCESS);
    ASSERT_EQ(filterLog["state"].get(state), simdjson::SUCCESS);
    EXPECT_EQ(name, "filterlog");
    EXPECT_EQ(source, setup.log);
    EXPECT_EQ(state, "reading");
    EXPECT_EQ(doc.text.find(sink->apiKey()), std::string::npos) << doc.text;
  }

  // A refusal, asked for at once: the file holds what the status lines say.
  ASSERT_FALSE(sink->refuse(503));
  writeFile(setup.log, numberedFilterLogLines(30, 31), true);
  ASSERT_TRUE(agent->waitForLine("send failed (", kWait)) << agent->output();
  ASSERT_FALSE(agent->signal(SIGUSR1));
  auto line = agent->waitForLine("status delivery: ", kWait);
  ASSERT_TRUE(line) << agent->output();
  std::smatch logged;
  ASSERT_TRUE(std::regex_search(line->text, logged,
                                std::regex(R"(([0-9]+) batches held, .* ([0-9]+) retries, )"
                                           R"(last accepted .*, last failure (\S+): (.*); )"
                                           R"(heartbeats: .*$)")))
      << line->text;
  {
    StatusDoc doc(path);
    EXPECT_EQ(doc.integer("batches_held"), std::stoll(logged[1]));
    EXPECT_EQ(doc.integer("retries"), std::stoll(logged[2]));
    EXPECT_EQ(doc.string("last_failure"), logged[3].str());
    EXPECT_EQ(doc.string("last_error"), logged[4].str());
    EXPECT_EQ(doc.integer("events_accepted"), 30);
  }

  ASSERT_FALSE(sink->accept());
  ASSERT_TRUE(sink->waitForEvents(31, kWait));
  expectCleanStop(*agent);
  StatusDoc doc(path);
  EXPECT_EQ(doc.string("service"), "stopped");
}

}  // namespace
}  // namespace agent::testing
