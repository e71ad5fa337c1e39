#include "TalvoMac/Host/ClaudeAuthStatus.h"

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

std::optional<std::string> textField(const runtime::Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  std::string text = found->get<std::string>();
  if (platform::trimWhitespace(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<ClaudeAuthStatus> ClaudeAuthStatus::parse(std::string_view output) {
  const std::optional<runtime::Json> object = runtime::claudeAuthStatusObject(output);
  if (!object || !object->is_object()) return std::nullopt;
  ClaudeAuthStatus status;
  const auto loggedIn = object->find("loggedIn");
  status.loggedIn = loggedIn != object->end() && loggedIn->is_boolean() && loggedIn->get<bool>();
  status.authMethod = textField(*object, "authMethod");
  status.email = textField(*object, "email");
  status.subscriptionType = textField(*object, "subscriptionType");
  status.planTier = textField(*object, "planTier");
  // Read untrimmed: a date with surrounding spaces is no date.
  if (const auto expiry = textField(*object, "loginExpiresAt")) status.loginExpiresAt = platform::parseIso8601(*expiry);
  return status;
}

std::optional<std::string> ClaudeAuthStatus::planName() const {
  const std::optional<std::string>& source = planTier ? planTier : subscriptionType;
  if (!source) return std::nullopt;
  std::string label;
  std::size_t start = 0;
  while (start <= source->size()) {
    const std::size_t end = std::min(source->find('_', start), source->size());
    if (end > start) {
      const std::string_view word = std::string_view(*source).substr(start, end - start);
      const std::string first = platform::graphemePrefix(word, 1);
      if (!label.empty()) label += ' ';
      label += platform::toUpper(first);
      label += word.substr(first.size());
    }
    start = end + 1;
  }
  return label;
}

}  // namespace talvo::mac
