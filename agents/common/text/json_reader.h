// The agent's rules for reading JSON (the configuration file, the resume state file and
// each EVE line), on simdjson:
// - exactly one well-formed value, checked whole before anything is stored;
// - the top level must be an object; null stores nothing and is no error; anything else
//   is an error;
// - member names match keys without regard to letter case (ASCII, plus U+017F -> s and
//   U+212A -> k), while underscores and hyphens must match exactly; other members are
//   ignored at every level, whatever their values; of repeated keys the last wins;
// - null leaves a field unchanged, except that it empties a list and makes an optional
//   boolean absent;
// - texts take strings only, booleans true/false only, integers only numbers without
//   fraction or exponent within int64; lists of texts take arrays of strings (null
//   elements give empty texts);
// - a member of the wrong type is an error, but the other members are still stored and
//   the first error is reported at the end;
// - bytes that are not valid UTF-8 are read as U+FFFD, one per byte; so is an escaped
//   surrogate that is not half of a pair. Numbers beyond what simdjson holds (more than
//   64 bits, or a double's range) are errors only where a field takes them.
//
// Error texts name the member and the JSON types, never a member's value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace agent {

// The members of one JSON object and the fields they fill. Keys are lower case ASCII.
// It holds pointers to its targets (and nested objects' members): they must outlive it.
class JsonObjectSpec {
 public:
  JsonObjectSpec& text(std::string_view key, std::string* target);
  JsonObjectSpec& boolean(std::string_view key, bool* target);
  JsonObjectSpec& optionalBoolean(std::string_view key, std::optional<bool>* target);
  JsonObjectSpec& integer(std::string_view key, int64_t* target);
  JsonObjectSpec& textList(std::string_view key, std::vector<std::string>* target);
  JsonObjectSpec& object(std::string_view key, const JsonObjectSpec* nested);

  enum class Kind { Text, Boolean, OptionalBoolean, Integer, TextList, Object };
  struct Member {
    std::string key;
    Kind kind;
    void* target;
    const JsonObjectSpec* nested;
  };
  const std::vector<Member>& members() const { return members_; }

  // The member a JSON member of this name fills, or nullptr.
  const Member* find(std::string_view name) const;

 private:
  JsonObjectSpec& add(std::string_view key, Kind kind, void* target, const JsonObjectSpec* nested);

  std::vector<Member> members_;
};

// True when a member named `name` fills the key `key` (lower case).
bool jsonNameMatches(std::string_view name, std::string_view key);

// Reads JSON texts by the rules above. Keeps its parser's buffers between calls, so one
// reader per thread serves line after line without allocating; after a text larger than
// a mebibyte the buffers are given back.
class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Fills the targets of `members` from `text`. A syntax error stores nothing; a wrong-typed
  // member is skipped and reported (the first such error) after the rest are stored.
  Error read(std::string_view text, const JsonObjectSpec& members);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
