#include "common/eve/suricata.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text/rfc3339.h"
#include "common/text/timefmt.h"
#include "common/text/unicode_text.h"

namespace agent {

namespace {

constexpr std::string_view kAlertToken = "\"alert\"";

// Whether the backslash at `at` begins an escape: it does unless it is itself escaped, that
// is unless an odd number of backslashes runs up to it.
bool beginsEscape(const char* begin, const char* at) {
  const char* p = at;
  while (p > begin && p[-1] == '\\') --p;
  return (at - p) % 2 == 0;
}

// Whether a line may hold an alert at position `at`: the token "alert" (quotes included)
// or a \u escape, which could spell any name or value.
bool alertOrEscapeAt(std::string_view text, size_t at) {
  const char* p = text.data();
  if (p[at] == '"') return text.substr(at, kAlertToken.size()) == kAlertToken;
  return p[at] == '\\' && at + 1 < text.size() && p[at + 1] == 'u' && beginsEscape(p, p + at);
}

#if defined(__SSE2__)
// 0xff at each of the 16 positions from p that may begin the token "alert" (a quote, an
// "a" after it and a quote six bytes on) or a \u escape (a backslash and a "u"); reads
// p[0, 22).
inline __m128i candidatesAt(const char* p) {
  const __m128i at0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i at1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i at6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kAlertToken.size() - 1));
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i token =
      _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at0, quote), _mm_cmpeq_epi8(at6, quote)),
                    _mm_cmpeq_epi8(at1, _mm_set1_epi8('a')));
  const __m128i escape = _mm_and_si128(_mm_cmpeq_epi8(at0, _mm_set1_epi8('\\')),
                                       _mm_cmpeq_epi8(at1, _mm_set1_epi8('u')));
  return _mm_or_si128(token, escape);
}

constexpr size_t kBlock = 64;
constexpr size_t kBlockReads = kBlock + kAlertToken.size() - 1;  // p[0, 70)

// Whether one of the 64 positions from p may begin the token or an escape (blockHolds then
// tells): the cheap look every block gets, at backslashes and at two letters of "alert",
// "l" two bytes on and "r" four, which in an EVE file mostly "alert" and "alerted" match.
inline bool blockMayHold(const char* p) {
  auto load = [p](size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
  auto at = [&](size_t k) {
    return _mm_or_si128(_mm_cmpeq_epi8(load(k), _mm_set1_epi8('\\')),
                        _mm_and_si128(_mm_cmpeq_epi8(load(k + 2), _mm_set1_epi8('l')),
                                      _mm_cmpeq_epi8(load(k + 4), _mm_set1_epi8('r'))));
  };
  const __m128i any = _mm_or_si128(_mm_or_si128(at(0), at(16)), _mm_or_si128(at(32), at(48)));
  return _mm_movemask_epi8(any) != 0;
}

// Whether one of the 64 positions from p begins the token or an escape in text; p stands
// for text[at], or for a padded copy of the text from there.
bool blockHolds(std::string_view text, size_t at, const char* p) {
  for (size_t k = 0; k < kBlock; k += 16) {
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(candidatesAt(p + k)));
    for (; bits != 0; bits &= bits - 1) {
      size_t i = at + k + static_cast<size_t>(std::countr_zero(bits));
      if (i < text.size() && alertOrEscapeAt(text, i)) return true;
    }
  }
  return false;
}
#endif

// One pass over the line for both. Non-alert lines (nine in ten of a busy sensor's) are
// passed over by this scan alone, so it looks at 64 positions at a time where it can, and
// closer only where one of them may begin the token or an escape.
bool containsAlertOrEscape(std::string_view text) {
  size_t i = 0;
#if defined(__SSE2__)
  const char* p = text.data();
  for (; i + kBlockReads <= text.size(); i += kBlock) {
    if (blockMayHold(p + i) && blockHolds(text, i, p + i)) return true;
  }
  if (i == text.size()) return false;
  // The rest, shorter than a block reads, from a copy padded with bytes that match nothing.
  char rest[kBlock + kBlockReads] = {};
  std::memcpy(rest, p + i, text.size() - i);
  for (size_t k = 0; i + k < text.size(); k += kBlock) {
    if (blockMayHold(rest + k) && blockHolds(text, i + k, rest + k)) return true;
  }
  return false;
#else
  const char* p = text.data();
  for (; i < text.size(); ++i) {
    if ((p[i] == '"' || p[i] == '\\') && alertOrEscapeAt(text, i)) return true;
  }
  return false;
#endif
}

}  // namespace

std::string_view suricataSeverityToLevel(int64_t severity) {
  switch (severity) {
    case 1:
      return "high";
    case 2:
      return "medium";
    case 3:
      return "low";
    default:
      return "informational";
  }
}

std::string normalizeSuricataTactic(std::string_view tactic) {
  std::string dashed(tactic);
  for (char& c : dashed) {
    if (c == '_') c = '-';
  }
  return lowerUnicode(dashed);
}

std::string suricataTimestampToRFC3339Nano(std::string_view timestamp) {
  std::optional<UtcTime> t = parseTimestamp(timestamp, TimeForm::Suricata);
  return formatTimestamp(t ? *t : nowUtc());
}

Event suricataAlertToEvent(const suricataAlert& a, std::string_view agentID,
                           std::string_view agentOS, std::string_view hostname) {
  // The keys every event carries, stored directly; the time is the record's own.
  Event e;
  e.Put(kTimestampKey, suricataTimestampToRFC3339Nano(a.Timestamp));
  e.Put(kChannelKey, "Suricata");
  e.Put(kProviderKey, "suricata");
  e.SetAgent(agentID, agentOS, hostname);

  const suricataAlertInfo& rule = a.Alert;
  e.Set("rule.id", rule.SignatureID);
  e.Set("rule.title", rule.Signature);
  e.Set("rule.level", suricataSeverityToLevel(rule.Severity));
  e.Set("rule.logsource", "network/suricata");
  e.Set("rule.source", "suricata");
  e.Set("signature_id", rule.SignatureID);
  e.Set("category", rule.Category);
  e.Set("severity", rule.Severity);
  e.Set("action", rule.Action);
  e.Set("src_ip", a.SrcIP);
  e.Set("src_port", a.SrcPort);
  e.Set("dest_ip", a.DestIP);
  e.Set("dest_port", a.DestPort);
  e.Set("proto", a.Proto);
  e.Set("app_proto", a.AppProto);

  const suricataAlertMetadata& meta = rule.Metadata;
  if (!meta.MitreTechniqueID.empty()) e.Set("rule.attack_techniques", meta.MitreTechniqueID);
  if (!meta.MitreTacticName.empty()) {
    std::vector<std::string> tactics;
    tactics.reserve(meta.MitreTacticName.size());
    for (const std::string& t : meta.MitreTacticName) {
      tactics.push_back(normalizeSuricataTactic(t));
    }
    e.Set("rule.attack_tactics", std::move(tactics));
  }
  return e;
}

SuricataLineHandler::SuricataLineHandler(std::string agentID, std::string agentOS,
                                         std::string hostname)
    : agentID_(std::move(agentID)), agentOS_(std::move(agentOS)), hostname_(std::move(hostname)) {
  suricataAlertInfo& rule = record_.Alert;
  metadataSpec_.textList("mitre_technique_id", &rule.Metadata.MitreTechniqueID)
      .textList("mitre_tactic_name", &rule.Metadata.MitreTacticName);
  alertSpec_.text("action", &rule.Action)
      .integer("signature_id", &rule.SignatureID)
      .integer("rev", &rule.Rev)
      .text("signature", &rule.Signature)
      .text("category", &rule.Category)
      .integer("severity", &rule.Severity)
      .object("metadata", &metadataSpec_);
  recordSpec_.text("timestamp", &record_.Timestamp)
      .text("event_type", &record_.EventType)
      .text("src_ip", &record_.SrcIP)
      .integer("src_port", &record_.SrcPort)
      .text("dest_ip", &record_.DestIP)
      .integer("dest_port", &record_.DestPort)
      .text("proto", &record_.Proto)
      .text("app_proto", &record_.AppProto)
      .object("alert", &alertSpec_);
}

void SuricataLineHandler::clearRecord() {
  // Field by field rather than a new record, so the texts keep their buffers.
  record_.Timestamp.clear();
  record_.EventType.clear();
  record_.SrcIP.clear();
  record_.SrcPort = 0;
  record_.DestIP.clear();
  record_.DestPort = 0;
  record_.Proto.clear();
  record_.AppProto.clear();
  suricataAlertInfo& rule = record_.Alert;
  rule.Action.clear();
  rule.SignatureID = 0;
  rule.Rev = 0;
  rule.Signature.clear();
  rule.Category.clear();
  rule.Severity = 0;
  rule.Metadata.MitreTechniqueID.clear();
  rule.Metadata.MitreTacticName.clear();
}

bool SuricataLineHandler::mayBeAlert(std::string_view text) const {
  return containsAlertOrEscape(text);
}

std::optional<Event> SuricataLineHandler::handle(std::string_view line) {
  std::string_view text = trimUnicodeSpace(line);
  if (text.empty() || !mayBeAlert(text)) return std::nullopt;
  clearRecord();
  if (reader_.read(text, recordSpec_)) return std::nullopt;
  if (record_.EventType != "alert") return std::nullopt;
  return suricataAlertToEvent(record_, agentID_, agentOS_, hostname_);
}

FollowOptions suricataFollowOptions(std::string evePath, std::string agentID, std::string agentOS,
                                    std::string hostname, EventSubmit submit,
                                    std::function<FilePosition()> getPosition,
                                    std::function<void(const FilePosition&)> setPosition,
                                    DeliveryTracker* tracker) {
  auto handler = std::make_shared<SuricataLineHandler>(std::move(agentID), std::move(agentOS),
                                                       std::move(hostname));
  FollowOptions options;
  options.path = std::move(evePath);
  options.name = "suricata";
  options.getPosition = std::move(getPosition);
  options.setPosition = std::move(setPosition);
  options.submit = std::move(submit);
  options.handleLine = [handler](const LineRef& line) {
    std::optional<Event> event = handler->handle(line.text);
    if (event) line.submit(std::move(*event));
  };
  options.openFailedFormat = kSuricataOpenFailedFormat;
  options.reopenFailedFormat = "suricata: reopening eve.json after rotation: {}";
  options.tracker = tracker;
  return options;
}

void RunSuricataEve(const std::string& evePath, const std::string& agentID,
                    const std::string& agentOS, const std::string& hostname, Batcher& batcher,
                    std::function<FilePosition()> getPosition,
                    std::function<void(const FilePosition&)> setPosition, const StopSignal& stop,
                    DeliveryTracker* tracker, size_t maxLineBytes, SourceStatus* status) {
  FollowOptions options = suricataFollowOptions(
      evePath, agentID, agentOS, hostname,
      [&batcher](Event& event, const std::function<bool()>& keepWaiting) {
        return batcher.SubmitOrGiveUp(event, keepWaiting);
      },
      std::move(getPosition), std::move(setPosition), tracker);
  options.maxLineBytes = maxLineBytes;
  options.status = status;
  FollowLog(options, stop);
}

}  // namespace agent
