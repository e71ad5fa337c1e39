/*
 * Decodes a control reply strictly; the braced values fill the struct by position, so "ok" must
 * come first.
 */
#include "TalvoHostRuntime/Hosts/HeadlessControlReply.h"

namespace talvo::runtime {

HeadlessControlReply HeadlessControlReply::fromJson(const platform::Json& json) {
  const auto& object = platform::strict::object(json, "control reply");
  return {platform::strict::requiredBool(object, "ok"), platform::strict::requiredString(object, "message")};
}

}  // namespace talvo::runtime
