#include "common/text/log_text.h"

#include <fmt/format.h>

namespace agent {

std::string redactUrl(std::string_view url) {
  std::string out;
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  out += url.substr(0, start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += "xxxxx";
    authority.remove_prefix(at);
  }
  out += authority;
  std::string_view rest = url.substr(end);
  const size_t fragment = rest.find('#');
  std::string_view beforeFragment = rest.substr(0, fragment);
  if (size_t query = beforeFragment.find('?'); query != std::string_view::npos) {
    out += beforeFragment.substr(0, query);
    out += "?xxxxx";
  } else {
    out += beforeFragment;
  }
  if (fragment != std::string_view::npos) out += "#xxxxx";
  return out;
}

std::string outsideText(std::string_view text, size_t maxBytes) {
  std::string out;
  const std::string_view kept = text.substr(0, maxBytes);
  out.reserve(kept.size());
  for (char c : kept) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  if (kept.size() < text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

std::optional<size_t> firstControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7f) return i;
  }
  return std::nullopt;
}

}  // namespace agent
