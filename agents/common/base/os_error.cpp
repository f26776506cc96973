#include "common/base/os_error.h"

#include <system_error>

#include <fmt/format.h>

namespace agent {

namespace {

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

}  // namespace

std::string errnoText(int err) {
  std::string text = std::generic_category().message(err);
  // "No such file" reads as part of a sentence; "RPC ..." keeps its capitals.
  if (!text.empty() && isUpper(text[0]) && (text.size() == 1 || !isUpper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error osError(std::string_view operation, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", operation, path, errnoText(err)));
}

}  // namespace agent
