#include "opnsense/position_codec.h"

#include <charconv>

#include <fmt/format.h>

namespace agent {

std::optional<FileIdentity> parseKnownFile(const std::string& text, int64_t& fileEnd) {
  FileIdentity id;
  fileEnd = -1;
  const char* p = text.data();
  const char* end = p + text.size();
  auto field = [&](auto& value, int base, bool last) {
    auto [ptr, ec] = std::from_chars(p, end, value, base);
    if (ec != std::errc() || ptr == p) return false;
    p = ptr;
    if (last && p == end) return true;
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  if (!field(id.device, 10, false) || !field(id.inode, 10, false) ||
      !field(id.fingerprintBytes, 10, false) || !field(id.fingerprint, 16, true) ||
      (p != end && !field(fileEnd, 10, true)) || p != end ||
      id.fingerprintBytes > FileIdentity::kFingerprintBytes) {
    return std::nullopt;
  }
  return id;
}

std::string positionFileText(const FilePosition& position) {
  // Each member by name: one added to FilePosition must be given its place here.
  const auto& [offset, file, modified, stems, known, knownEnds] = position;
  (void)offset;  // written apart, as "<source>_offset"
  const FileIdentity& id = *file;
  std::string list;
  for (const std::string& stem : stems) {
    if (!list.empty()) list += ", ";
    list += "\"" + stem + "\"";  // plain ASCII without quotes or backslashes: see noteStem
  }
  std::string text = fmt::format(
      "{{\"device\": {}, \"inode\": {}, \"fingerprint_bytes\": {}, \"fingerprint\": "
      "\"{:016x}\", \"modified\": {}, \"stems\": [{}]",
      static_cast<int64_t>(id.device), static_cast<int64_t>(id.inode), id.fingerprintBytes,
      id.fingerprint, modified, list);
  if (known) {
    text += fmt::format(", \"known_count\": {}, \"known\": [", known->size());
    for (size_t i = 0; i < known->size(); ++i) {
      text += (i == 0 ? "\"" : ", \"") + describe((*known)[i]);
      if (knownEnds.size() == known->size()) text += fmt::format(":{}", knownEnds[i]);
      text += "\"";
    }
    text += "]";
  }
  return text + "}";
}

JsonObjectSpec PositionFields::members() {
  JsonObjectSpec members;
  members.integer("device", &device_)
      .integer("inode", &inode_)
      .integer("fingerprint_bytes", &fingerprintBytes_)
      .text("fingerprint", &fingerprint_)
      .integer("modified", &modified_)
      .textList("stems", &stems_)
      .integer("known_count", &knownCount_)
      .textList("known", &known_);
  return members;
}

void PositionFields::fill(FilePosition& position) const {
  // Each member by name: one added to FilePosition must be given its place here.
  auto& [offset, file, modified, stems, known, knownEnds] = position;
  (void)offset;  // read apart, from "<source>_offset"
  file = identity();
  if (!file) return;
  modified = modified_;
  stems = stems_;
  known = knownFiles(knownEnds);
}

std::optional<FileIdentity> PositionFields::identity() const {
  if (fingerprintBytes_ < 0 || fingerprintBytes_ > int64_t{FileIdentity::kFingerprintBytes} ||
      fingerprint_.size() != 16) {
    return std::nullopt;
  }
  FileIdentity id;
  const char* end = fingerprint_.data() + fingerprint_.size();
  auto [ptr, ec] = std::from_chars(fingerprint_.data(), end, id.fingerprint, 16);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // Device and inode numbers are written as the signed integers JSON readers hold.
  id.device = static_cast<uint64_t>(device_);
  id.inode = static_cast<uint64_t>(inode_);
  id.fingerprintBytes = static_cast<uint32_t>(fingerprintBytes_);
  return id;
}

// The files known, and where each was read to when all of them say it.
std::optional<std::vector<FileIdentity>> PositionFields::knownFiles(
    std::vector<int64_t>& ends) const {
  ends.clear();
  if (knownCount_ < 0) return std::nullopt;
  std::vector<FileIdentity> ids;
  bool allEnds = true;
  for (const std::string& text : known_) {
    int64_t fileEnd = -1;
    if (auto id = parseKnownFile(text, fileEnd)) {
      ids.push_back(*id);
      ends.push_back(fileEnd);
      allEnds = allEnds && fileEnd >= 0;
    }
  }
  if (!allEnds) ends.clear();
  return ids;
}

}  // namespace agent
