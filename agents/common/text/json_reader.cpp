#include "common/text/json_reader.h"

#include <simdjson.h>

#include <fmt/format.h>
#include "common/text/ascii.h"
#include "common/text/utf8.h"

namespace agent {

namespace {

namespace dom = simdjson::dom;

// Buffers grown past this by one large text are given back after it.
constexpr size_t kKeepBytes = size_t{1} << 20;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at text[i], or -1.
long escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The length of the JSON number at text[i], or 0 when none starts there; `integer`
// tells whether it has neither fraction nor exponent.
size_t numberLength(std::string_view text, size_t i, bool& integer) {
  size_t j = i;
  if (j < text.size() && text[j] == '-') ++j;
  size_t digits = j;
  while (j < text.size() && isDigit(text[j])) ++j;
  if (j == digits || (text[digits] == '0' && j - digits > 1)) return 0;
  integer = true;
  if (j < text.size() && text[j] == '.') {
    size_t k = ++j;
    while (j < text.size() && isDigit(text[j])) ++j;
    if (j == k) return 0;
    integer = false;
  }
  if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
    ++j;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    size_t k = j;
    while (j < text.size() && isDigit(text[j])) ++j;
    if (j == k) return 0;
    integer = false;
  }
  return j - i;
}

// Whether simdjson keeps the integer token as int64 or uint64.
bool integerFits(std::string_view token) {
  bool negative = token[0] == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

// Rewrites, keeping the structure, what simdjson refuses but the reading rules accept:
// bytes that are not valid UTF-8 (U+FFFD each), escaped surrogates that are not half of
// a pair (\ufffd), and numbers beyond simdjson's range. Floats become 0.5 and oversized
// integers the largest uint64, so every field still sees the type it would have seen.
// Returns false when there was nothing to rewrite.
bool repair(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + in.size() / 8 + 16);
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = bytes + in.size();
  bool changed = false;
  bool inString = false;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = bytes[i];
    if (c >= 0x80) {
      if (size_t n = utf8SequenceLength(bytes + i, end)) {
        out.append(in.substr(i, n));
        i += n;
      } else {
        out += kUtf8Replacement;
        ++i;
        changed = true;
      }
      continue;
    }
    if (inString) {
      if (c == '"') inString = false;
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      long unit = escapedUnit(in, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        long low = escapedUnit(in, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(in.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
          changed = true;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
        changed = true;
      } else if (unit >= 0) {
        out.append(in.substr(i, 6));
        i += 6;
      } else {
        // Any other escape: the backslash and the character it escapes.
        out += '\\';
        ++i;
        if (i < in.size() && bytes[i] < 0x80) out += in[i++];
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || isDigit(static_cast<char>(c))) {
      bool integer = false;
      if (size_t n = numberLength(in, i, integer)) {
        std::string_view token = in.substr(i, n);
        if (!integer) {
          out += "0.5";
          changed = true;
        } else if (!integerFits(token)) {
          out += "18446744073709551615";
          changed = true;
        } else {
          out.append(token);
        }
        i += n;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  return changed;
}

std::string_view typeName(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "number";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

std::string_view kindName(JsonObjectSpec::Kind kind) {
  switch (kind) {
    case JsonObjectSpec::Kind::Text:
      return "text";
    case JsonObjectSpec::Kind::Boolean:
    case JsonObjectSpec::Kind::OptionalBoolean:
      return "boolean";
    case JsonObjectSpec::Kind::Integer:
      return "integer";
    case JsonObjectSpec::Kind::TextList:
      return "text list";
    case JsonObjectSpec::Kind::Object:
      return "object";
  }
  return "";
}

// Where a member sits, for error texts: the keys from the top down, joined by dots.
struct MemberPath {
  const MemberPath* parent;
  std::string_view key;

  std::string text() const {
    std::string s = parent ? parent->text() + "." : std::string();
    s += key;
    return s;
  }
};

// Stores an object's members into their targets, keeping the first error.
class Storer {
 public:
  Error take() { return std::move(first_); }

  void object(dom::object obj, const JsonObjectSpec& members, const MemberPath* parent) {
    for (dom::key_value_pair field : obj) {
      const JsonObjectSpec::Member* m = members.find(field.key);
      if (m == nullptr) continue;
      MemberPath path{parent, m->key};
      member(*m, field.value, path);
    }
  }

 private:
  void fail(const MemberPath& path, std::string_view what) {
    if (first_) return;
    first_ = Error::New(fmt::format("json: {} {}", what, path.text()));
  }

  void wrongType(const JsonObjectSpec::Member& m, dom::element_type type, const MemberPath& path) {
    fail(path, fmt::format("cannot read {} into {} member", typeName(type), kindName(m.kind)));
  }

  void member(const JsonObjectSpec::Member& m, dom::element value, const MemberPath& path) {
    dom::element_type type = value.type();
    if (type == dom::element_type::NULL_VALUE) {
      if (m.kind == JsonObjectSpec::Kind::OptionalBoolean) {
        static_cast<std::optional<bool>*>(m.target)->reset();
      } else if (m.kind == JsonObjectSpec::Kind::TextList) {
        static_cast<std::vector<std::string>*>(m.target)->clear();
      }
      return;
    }
    switch (m.kind) {
      case JsonObjectSpec::Kind::Text:
        if (type != dom::element_type::STRING) return wrongType(m, type, path);
        static_cast<std::string*>(m.target)->assign(value.get_string().value_unsafe());
        return;
      case JsonObjectSpec::Kind::Boolean:
        if (type != dom::element_type::BOOL) return wrongType(m, type, path);
        *static_cast<bool*>(m.target) = value.get_bool().value_unsafe();
        return;
      case JsonObjectSpec::Kind::OptionalBoolean:
        if (type != dom::element_type::BOOL) return wrongType(m, type, path);
        *static_cast<std::optional<bool>*>(m.target) = value.get_bool().value_unsafe();
        return;
      case JsonObjectSpec::Kind::Integer:
        if (type == dom::element_type::INT64) {
          *static_cast<int64_t*>(m.target) = value.get_int64().value_unsafe();
        } else if (type == dom::element_type::UINT64) {
          fail(path, "number out of range for integer member");
        } else if (type == dom::element_type::DOUBLE) {
          fail(path, "cannot read number with fraction or exponent into integer member");
        } else {
          wrongType(m, type, path);
        }
        return;
      case JsonObjectSpec::Kind::TextList:
        if (type != dom::element_type::ARRAY) return wrongType(m, type, path);
        list(value.get_array().value_unsafe(), *static_cast<std::vector<std::string>*>(m.target),
             path);
        return;
      case JsonObjectSpec::Kind::Object:
        if (type != dom::element_type::OBJECT) return wrongType(m, type, path);
        object(value.get_object().value_unsafe(), *m.nested, &path);
        return;
    }
  }

  void list(dom::array arr, std::vector<std::string>& target, const MemberPath& path) {
    target.clear();
    for (dom::element e : arr) {
      dom::element_type type = e.type();
      if (type == dom::element_type::STRING) {
        target.emplace_back(e.get_string().value_unsafe());
        continue;
      }
      target.emplace_back();
      if (type != dom::element_type::NULL_VALUE) {
        fail(path, fmt::format("cannot read {} into element of text list member", typeName(type)));
      }
    }
  }

  Error first_;
};

Error syntaxError(simdjson::error_code code) {
  if (code == simdjson::EMPTY) return Error::New("json: unexpected end of JSON input");
  return Error::New(fmt::format("json: malformed JSON: {}", simdjson::error_message(code)));
}

}  // namespace

JsonObjectSpec& JsonObjectSpec::add(std::string_view key, Kind kind, void* target,
                                    const JsonObjectSpec* nested) {
  members_.push_back(Member{std::string(key), kind, target, nested});
  return *this;
}

JsonObjectSpec& JsonObjectSpec::text(std::string_view key, std::string* target) {
  return add(key, Kind::Text, target, nullptr);
}
JsonObjectSpec& JsonObjectSpec::boolean(std::string_view key, bool* target) {
  return add(key, Kind::Boolean, target, nullptr);
}
JsonObjectSpec& JsonObjectSpec::optionalBoolean(std::string_view key, std::optional<bool>* target) {
  return add(key, Kind::OptionalBoolean, target, nullptr);
}
JsonObjectSpec& JsonObjectSpec::integer(std::string_view key, int64_t* target) {
  return add(key, Kind::Integer, target, nullptr);
}
JsonObjectSpec& JsonObjectSpec::textList(std::string_view key, std::vector<std::string>* target) {
  return add(key, Kind::TextList, target, nullptr);
}
JsonObjectSpec& JsonObjectSpec::object(std::string_view key, const JsonObjectSpec* nested) {
  return add(key, Kind::Object, nullptr, nested);
}

const JsonObjectSpec::Member* JsonObjectSpec::find(std::string_view name) const {
  // Called for every member of every EVE line: most names match nothing, and a name of
  // ASCII only can match no key of another length.
  bool ascii = true;
  for (char c : name) ascii &= static_cast<unsigned char>(c) < 0x80;
  for (const Member& m : members_) {
    if (m.key.size() == name.size()) {
      if (!name.empty() && asciiLower(name[0]) != asciiLower(m.key[0])) continue;
      if (asciiEqualFold(name, m.key)) return &m;
    } else if (!ascii && jsonNameMatches(name, m.key)) {
      return &m;
    }
  }
  return nullptr;
}

bool jsonNameMatches(std::string_view name, std::string_view key) {
  // A folded name is never shorter than its key: the two non-ASCII letters that fold onto
  // ASCII take two and three bytes.
  if (name.size() < key.size()) return false;
  if (name.size() == key.size()) return asciiEqualFold(name, key);
  size_t i = 0, j = 0;
  while (i < name.size() && j < key.size()) {
    char want = asciiLower(key[j]);
    std::string_view rest = name.substr(i);
    if (rest.starts_with("\xC5\xBF")) {  // U+017F LATIN SMALL LETTER LONG S
      if (want != 's') return false;
      i += 2;
    } else if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      if (want != 'k') return false;
      i += 3;
    } else {
      if (asciiLower(name[i]) != want) return false;
      ++i;
    }
    ++j;
  }
  return i == name.size() && j == key.size();
}

struct JsonReader::Impl {
  dom::parser parser;
  std::string repaired;
};

JsonReader::JsonReader() : impl_(std::make_unique<Impl>()) {}
JsonReader::~JsonReader() = default;

Error JsonReader::read(std::string_view text, const JsonObjectSpec& members) {
  Impl& im = *impl_;
  dom::element root;
  simdjson::error_code code = im.parser.parse(text.data(), text.size(), true).get(root);
  // Valid texts pay nothing for this: only a refused one is looked at again.
  if (code != simdjson::SUCCESS && code != simdjson::EMPTY && repair(text, im.repaired)) {
    code = im.parser.parse(im.repaired.data(), im.repaired.size(), true).get(root);
  }

  Error result;
  if (code != simdjson::SUCCESS) {
    result = syntaxError(code);
  } else if (root.type() == dom::element_type::OBJECT) {
    Storer storer;
    storer.object(root.get_object().value_unsafe(), members, nullptr);
    result = storer.take();
  } else if (root.type() != dom::element_type::NULL_VALUE) {
    result = Error::New(fmt::format("json: cannot read {} into an object", typeName(root.type())));
  }

  if (text.size() > kKeepBytes) {
    im.parser = dom::parser();
    im.repaired = std::string();
  }
  return result;
}

}  // namespace agent
