// The sample configuration that is installed beside the agent: it loads, and every value
// in it is the one the agent would use with the key left out, so the sample can be
// trusted as the list of defaults.
#include <gtest/gtest.h>

#include "opnsense/opnsense_config.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

TEST(SampleConfig, LoadsWithEveryValueAtItsDefault) {
  Result<OPNsenseConfig> sample = loadConfig(SOURCE_DIR "/packaging/agent.json.sample");
  ASSERT_FALSE(sample.err) << sample.err.message();

  // The sample's required values and its one source, everything else left out.
  testing::TempDir dir;
  const std::string minimalPath = dir.file("agent.json");
  testing::writeFile(minimalPath,
                     R"({"server_url": "https://events.example.net", "api_key": "CHANGE-ME",)"
                     R"( "agent_id": "fw-01", "enable_filterlog": true})");
  Result<OPNsenseConfig> minimal = loadConfig(minimalPath);
  ASSERT_FALSE(minimal.err) << minimal.err.message();

  const OPNsenseConfig& s = sample.value;
  const OPNsenseConfig& m = minimal.value;
  EXPECT_EQ(s.ServerURL, m.ServerURL);
  EXPECT_EQ(s.APIKey, m.APIKey);
  EXPECT_EQ(s.AgentID, m.AgentID);
  EXPECT_EQ(s.CACertPath, m.CACertPath);
  EXPECT_EQ(s.InsecureSkipVerify, m.InsecureSkipVerify);
  EXPECT_EQ(s.BatchSize, m.BatchSize);
  EXPECT_EQ(s.MaxBatchBytes, m.MaxBatchBytes);
  EXPECT_EQ(s.BatchIntervalSecs, m.BatchIntervalSecs);
  EXPECT_EQ(s.HeartbeatIntervalSecs, m.HeartbeatIntervalSecs);
  EXPECT_EQ(s.SuricataEvePath, m.SuricataEvePath);
  EXPECT_EQ(s.MaxLineBytes, m.MaxLineBytes);
  EXPECT_EQ(s.EnableFilterLog, m.EnableFilterLog);
  EXPECT_EQ(s.FilterLogPath, m.FilterLogPath);
  EXPECT_EQ(s.FilterLogSkipPass, m.FilterLogSkipPass);
  EXPECT_EQ(s.Compression, m.Compression);
  EXPECT_EQ(s.CompressionLevel, m.CompressionLevel);
}

}  // namespace
}  // namespace agent
