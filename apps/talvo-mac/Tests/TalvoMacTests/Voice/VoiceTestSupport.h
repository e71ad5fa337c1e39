#pragma once
// Helpers of the voice device tests.
#include <chrono>
#include <functional>

#include <QByteArray>

namespace talvo::mac::testing {

/// Runs the event loop until `done` holds; false when `limit` passed first.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

/// The clip with a stretch of its middle zeroed: it opens and decodes, up to there.
QByteArray brokenInTheMiddle(QByteArray clip);

}  // namespace talvo::mac::testing
