// The Suricata alert source: follows Suricata's EVE file (one JSON object per line) and
// ships each alert record as one event; every other line is passed over in silence.
//
// A line is trimmed of Unicode white space and must hold exactly one JSON value, read by
// the agent's JSON rules into a fresh suricataAlert (member names exact or without regard
// to case, unknown members ignored at every level, null leaves a field empty, a wrong type
// anywhere passes the whole line over). Only event_type exactly "alert" becomes an event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/config.h"
#include "common/base/stop_signal.h"
#include "common/delivery/delivery_tracker.h"
#include "common/event/event.h"
#include "common/follow/follower.h"
#include "common/pipeline/batcher.h"
#include "common/text/json_reader.h"

namespace agent {

// What the source logs when its file cannot be opened, {} standing for the error.
inline constexpr const char* kSuricataOpenFailedFormat =
    "suricata: {} (is Suricata installed and running, and is suricata_eve_path correct?)";

struct suricataAlertMetadata {
  std::vector<std::string> MitreTechniqueID;  // mitre_technique_id
  std::vector<std::string> MitreTacticName;   // mitre_tactic_name
};

struct suricataAlertInfo {
  std::string Action;              // action
  int64_t SignatureID = 0;         // signature_id
  int64_t Rev = 0;                 // rev: read (and type-checked), never forwarded
  std::string Signature;           // signature
  std::string Category;            // category
  int64_t Severity = 0;            // severity
  suricataAlertMetadata Metadata;  // metadata
};

// The members of an EVE record that are read; an absent member leaves its field empty.
struct suricataAlert {
  std::string Timestamp;    // timestamp
  std::string EventType;    // event_type
  std::string SrcIP;        // src_ip
  int64_t SrcPort = 0;      // src_port
  std::string DestIP;       // dest_ip
  int64_t DestPort = 0;     // dest_port
  std::string Proto;        // proto
  std::string AppProto;     // app_proto
  suricataAlertInfo Alert;  // alert
};

// The event of an alert: Channel "Suricata", Provider "suricata", the agent's identity,
// the record's own time, the rule, level, addresses and ports (integers always, empty
// texts left out), and the MITRE technique and tactic lists when they are not empty.
Event suricataAlertToEvent(const suricataAlert& alert, std::string_view agentID,
                           std::string_view agentOS, std::string_view hostname);

// 1 high, 2 medium, 3 low, anything else informational.
std::string_view suricataSeverityToLevel(int64_t severity);

// "_" becomes "-", then letters turn to lower case: Initial_Access -> initial-access.
std::string normalizeSuricataTactic(std::string_view tactic);

// 2024-05-01T13:45:10.123456+0200 -> 2024-05-01T11:45:10.123456Z; a text not of that form
// (empty, "Z", an offset with a colon) gives the current time.
std::string suricataTimestampToRFC3339Nano(std::string_view timestamp);

// Turns EVE lines into events. Keeps its JSON reader and record between lines, so one
// handler serves one follower without allocating per line beyond the event itself.
class SuricataLineHandler {
 public:
  SuricataLineHandler(std::string agentID, std::string agentOS, std::string hostname);
  SuricataLineHandler(const SuricataLineHandler&) = delete;
  SuricataLineHandler& operator=(const SuricataLineHandler&) = delete;

  // The event of the line when it is an alert record; nothing otherwise.
  std::optional<Event> handle(std::string_view line);

  // False when the trimmed line cannot hold event_type "alert": it contains neither the
  // seven bytes "alert" (quotes included) nor a \u escape. Such a line is passed over
  // without decoding; flow records ("alerted") are among them.
  bool mayBeAlert(std::string_view text) const;

 private:
  void clearRecord();

  std::string agentID_;
  std::string agentOS_;
  std::string hostname_;
  JsonReader reader_;
  suricataAlert record_;
  JsonObjectSpec metadataSpec_;
  JsonObjectSpec alertSpec_;
  JsonObjectSpec recordSpec_;
};

// The follower's settings for an EVE file: the line handler, submit for its events (each
// carrying its line's delivery token), and the source's two failure messages.
FollowOptions suricataFollowOptions(std::string evePath, std::string agentID, std::string agentOS,
                                    std::string hostname, EventSubmit submit,
                                    std::function<FilePosition()> getPosition,
                                    std::function<void(const FilePosition&)> setPosition,
                                    DeliveryTracker* tracker);

// Follows the EVE file until stop is raised, submitting each alert's event to the batcher
// (waiting while its queue is full). `tracker` must outlive the batcher: its sender
// acknowledges the events to it after this returns.
void RunSuricataEve(const std::string& evePath, const std::string& agentID,
                    const std::string& agentOS, const std::string& hostname, Batcher& batcher,
                    std::function<FilePosition()> getPosition,
                    std::function<void(const FilePosition&)> setPosition, const StopSignal& stop,
                    DeliveryTracker* tracker,
                    size_t maxLineBytes = static_cast<size_t>(kDefaultMaxLineBytes),
                    SourceStatus* status = nullptr);

}  // namespace agent
