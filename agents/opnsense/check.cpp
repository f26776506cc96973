#include "opnsense/check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "common/base/file_io.h"
#include "common/base/os_error.h"
#include "common/base/unique_fd.h"
#include "common/eve/suricata.h"
#include "common/text/log_text.h"
#include "opnsense/filterlog_source.h"
#include "opnsense/opnsense_config.h"
#include "opnsense/state.h"
#include "opnsense/state_disk.h"
#include "opnsense/strict_modes.h"

namespace agent {

namespace {

// Opens the file as its source would (without waiting on a FIFO), holds it to the
// source's rule of a regular file, and tells its size. A missing file fails nothing: the
// source looks for it each second (after a boot, latest.log appears only once OPNsense's
// job has made the link), so it is said as what it is.
void checkSource(CheckResult& r, const char* name, const std::string& path,
                 const char* openFailedFormat) {
  struct stat st {};
  std::string error;
  int openErrno = 0;
  UniqueFd file = openRegular(path, st, error, &openErrno);
  if (!file.valid() && openErrno == ENOENT) {
    r.lines.push_back(fmt::format(
        "{} {}: missing; the agent waits for it and reads it once it appears", name, path));
    return;
  }
  if (!file.valid()) {
    r.lines.push_back(fmt::format(fmt::runtime(openFailedFormat), error));
    r.ok = false;
    return;
  }
  r.lines.push_back(fmt::format("{} {}: {} bytes", name, path, static_cast<int64_t>(st.st_size)));
}

// Why a request got no answer, in the operator's words; empty when an answer came.
std::string describeNoAnswer(CURLcode result, const std::string& detail) {
  switch (result) {
    case CURLE_OK:
      return "";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the server's name does not resolve (DNS): " + detail;
    case CURLE_COULDNT_CONNECT:
      return "cannot connect to the server (is it running, and may the firewall reach it?): " +
             detail;
    case CURLE_OPERATION_TIMEDOUT:
      return "no answer in time: " + detail;
    case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS verification failed: the server's certificate was refused: " + detail;
    case CURLE_SSL_CONNECT_ERROR:
      return "the TLS handshake failed: " + detail;
    default:
      return "the request could not be made: " + detail;
  }
}

// The heartbeat's outcome in the operator's words, the client's own error after them.
std::string describeHeartbeat(const Client::HeartbeatProbe& p) {
  const std::string detail = p.err.message();
  if (!p.err) return fmt::format("heartbeat accepted ({})", p.statusText);
  switch (p.result) {
    case CURLE_OK:
      break;  // an answer came: its status below
    case CURLE_PEER_FAILED_VERIFICATION:
      // A name mismatch leaves the chain's verification result empty; the detail names it.
      return fmt::format(
          "TLS verification failed: the server's certificate was refused{}; its subject is {}, "
          "its issuer {} (check ca_cert_path, and that server_url names a host the certificate "
          "is for): {}",
          p.verifyError.empty() ? "" : " (" + p.verifyError + ")",
          p.peerSubject.empty() ? "unknown" : outsideText(p.peerSubject),
          p.peerIssuer.empty() ? "unknown" : outsideText(p.peerIssuer), detail);
    default:
      return describeNoAnswer(p.result, detail);
  }
  if (p.status == 401 || p.status == 403) return "the server refused the api key: " + detail;
  if (p.status >= 300 && p.status < 400) {
    return "the server redirects, which the agent does not follow (give server_url as the "
           "final address): " +
           detail;
  }
  return "the server refused the heartbeat: " + detail;
}

// An empty batch posted as the agent posts its batches (compressed when configured): the
// events endpoint must take a post, not only the heartbeat's. The array is padded with
// spaces to about one event, so that a proxy whose body limit is below every event (which
// would hold back all of them) fails the check rather than the agent's first batch.
constexpr size_t kEventsProbeBytes = 1024;

std::string describeEventsPost(const Client& client, bool& accepted) {
  std::string body = "[" + std::string(kEventsProbeBytes - 2, ' ') + "]";
  std::unique_ptr<Client::Transfer> t = client.prepareEvents(std::move(body));
  const CURLcode result = t->perform();
  Error err = client.finish(*t, result);
  accepted = !err;
  if (!err) return fmt::format("an empty batch of events accepted ({})", t->responseCode());
  if (std::string noAnswer = describeNoAnswer(result, err.message()); !noAnswer.empty()) {
    return "events: " + noAnswer;
  }
  if (result == CURLE_OK && (t->responseCode() == 401 || t->responseCode() == 403)) {
    return "the server refused the api key for events: " + err.message();
  }
  if (result == CURLE_OK && t->responseCode() == 413) {
    return fmt::format(
        "the server refuses a request body of {} bytes, about one event, as too large: no event "
        "would arrive; raise its limit of a request body (nginx: client_max_body_size): {}",
        kEventsProbeBytes, err.message());
  }
  return "the server refused a post of events (an empty batch): " + err.message();
}

}  // namespace

Error trialStateSave(const std::string& path, StateDisk& disk) {
  const std::string tmp = path + ".tmp";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return osError("rename " + tmp + " to", path, EISDIR);
  }
  // A save of a running agent (or one cut short) is left alone.
  if (::lstat(tmp.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? osError("remove", tmp, EISDIR) : Error();
  }
  // What the next save would write: an empty file proves nothing on a full file system.
  const std::string text = stateText(readState(path).state);
  Result<std::unique_ptr<StateDisk::File>> file = disk.create(tmp);
  if (file.err) return ::lstat(tmp.c_str(), &st) == 0 ? Error() : file.err;
  Error err = file.value->write(text);
  if (!err) err = file.value->sync();
  Error closed = file.value->close();
  if (!err) err = closed;
  Error removed = disk.remove(tmp);
  return err ? err : removed;
}

CheckResult runCheck(const std::string& configPath, const std::string& statePath,
                     const ClientOptions& clientOptions) {
  CheckResult r;
  auto fail = [&r](std::string line) {
    r.lines.push_back(std::move(line));
    r.ok = false;
  };

  Result<OPNsenseConfig> loaded = loadConfig(configPath);
  if (loaded.err) {
    fail("config error: " + loaded.err.message());
  } else if (Error err = checkStrictModes(configPath, loaded.value.CACertPath, statePath)) {
    fail("config error: " + err.message());
  } else if (Error err = checkSourcePaths(loaded.value.EnableFilterLog, loaded.value.FilterLogPath,
                                          loaded.value.SuricataEvePath)) {
    fail("config error: " + err.message());
  }
  if (!r.ok) {
    r.lines.push_back("check failed");
    return r;
  }
  const OPNsenseConfig& cfg = loaded.value;
  r.lines.push_back(fmt::format("config {}: ok", configPath));
  if (std::optional<std::string> warning = readableConfigWarning(configPath)) {
    r.lines.push_back(*warning);
  }

  Result<std::unique_ptr<Client>> client = Client::NewClient(cfg, kHostOS, clientOptions);
  if (client.err) fail("client error: " + client.err.message());

  if (cfg.EnableFilterLog) {
    checkSource(r, "filterlog", cfg.FilterLogPath, kFilterLogOpenFailedFormat);
  } else {
    r.lines.push_back("filterlog: off");
  }
  if (!cfg.SuricataEvePath.empty()) {
    checkSource(r, "suricata", cfg.SuricataEvePath, kSuricataOpenFailedFormat);
  } else {
    r.lines.push_back("suricata: off");
  }
  if (!cfg.EnableFilterLog && cfg.SuricataEvePath.empty()) {
    fail("config: enable_filterlog and/or suricata_eve_path must be set");
  }

  if (Error err = trialStateSave(statePath)) {
    fail(fmt::format("state {}: cannot be saved: {}", statePath, err.message()));
  } else {
    r.lines.push_back(fmt::format("state {}: can be saved", statePath));
  }

  if (client.value) {
    // Both are tried whatever the other's outcome: a server may take one and refuse the other.
    const std::string server = redactUrl(cfg.ServerURL);
    Client::HeartbeatProbe probe = client.value->ProbeHeartbeat();
    r.lines.push_back(fmt::format("server {}: {}", server, describeHeartbeat(probe)));
    bool eventsAccepted = false;
    r.lines.push_back(
        fmt::format("server {}: {}", server, describeEventsPost(*client.value, eventsAccepted)));
    if (!eventsAccepted) {
      fail(fmt::format("server {}: events would not flow: {}", server,
                       probe.err ? "both the heartbeat and the post of events fail"
                                 : "the heartbeat is accepted, the post of events fails"));
    } else if (probe.err) {
      // The agent ships all the same: a failed heartbeat is logged and nothing waits on it.
      r.lines.push_back(fmt::format(
          "warning: server {}: events would flow, but heartbeats fail: the agent ships and logs "
          "the failed heartbeats",
          server));
    }
  }
  r.lines.push_back(r.ok ? "check passed" : "check failed");
  return r;
}

}  // namespace agent
