/*
 * Sends log records to the systemd journal, or to a capture object while one is alive. Logger
 * builds a record and checks, under a process-wide mutex, whether a capture is current; if so the
 * record goes there alone and the journal sees nothing. Captures nest: the newest one receives,
 * and its destructor hands back to the one before.
 */
#include "TalvoPlatform/Log.h"

#include <sys/uio.h>
#include <syslog.h>

#include <array>

#include "TalvoPlatform/SystemdLibrary.h"

namespace talvo::platform {

namespace {

// The current capture is the top of a stack linked through previous_.
std::mutex& captureMutex() {
  // A function-local static is built on first use, so a log call made during static initialisation
  // finds the mutex ready.
  static std::mutex mutex;
  return mutex;
}
LogCapture* currentCapture = nullptr;

int priority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

void sendToJournal(const LogRecord& record) {
  const std::array<std::string, 4> fields{
      "MESSAGE=" + record.message,
      "PRIORITY=" + std::to_string(priority(record.level)),
      "TALVO_SUBSYSTEM=" + record.subsystem,
      "TALVO_CATEGORY=" + record.category,
  };
  std::array<iovec, 4> vectors{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The vectors point into fields, which must stay alive and unchanged until the send returns.
    vectors[i].iov_base = const_cast<char*>(fields[i].data());
    vectors[i].iov_len = fields[i].size();
  }
  // Without journald the record is dropped: logging must never fail a caller.
  if (const auto* systemd = SystemdLibrary::get()) {
    (void)systemd->journalSendv(vectors.data(), static_cast<int>(vectors.size()));
  }
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
  LogRecord record{subsystem_, category_, level, std::string(message)};
  {
    std::lock_guard lock(captureMutex());
    if (currentCapture != nullptr) {
      // The append happens with captureMutex still held: the destructor of LogCapture needs that
      // mutex too, so the capture cannot go away halfway. The order is captureMutex first, then
      // the capture's own mutex_; taking them the other way round elsewhere could deadlock.
      currentCapture->append(std::move(record));
      return;
    }
  }
  sendToJournal(record);
}

LogCapture::LogCapture() {
  std::lock_guard lock(captureMutex());
  previous_ = currentCapture;
  currentCapture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(captureMutex());
  if (currentCapture == this) {
    currentCapture = previous_;
    return;
  }
  // Destroyed out of order: unlink from the middle of the stack.
  for (LogCapture* capture = currentCapture; capture != nullptr; capture = capture->previous_) {
    // With captures A, B and C made in that order, destroying B links C straight to A.
    if (capture->previous_ == this) {
      capture->previous_ = previous_;
      return;
    }
  }
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages(std::string_view category) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& record : records_) {
    if (record.category == category) result.push_back(record.message);
  }
  return result;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void LogCapture::append(LogRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

}  // namespace talvo::platform
