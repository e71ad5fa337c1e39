/*
 * Builds ledger events and digests for the tests, with a fixed creation time so that time-based
 * results are repeatable.
 */
#pragma once
#include <chrono>
#include <string>

#include "TalvoKit/Backend/LedgerEvent.h"

namespace talvo::kit::testing {

inline LedgerEvent eventOf(const std::string& type, const platform::Json& payload,
                           const std::string& id = "evt-1") {
  // A JSON string becomes the raw payload text, which lets tests pass malformed JSON; other values
  // are serialised.
  return LedgerEvent(id, type, std::nullopt, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)),
                     payload.is_string() ? payload.get<std::string>() : platform::dumpJson(payload),
                     false, std::nullopt, true);
}

inline std::string hexDigest(char fill = 'a') { return std::string(64, fill); }

}  // namespace talvo::kit::testing
