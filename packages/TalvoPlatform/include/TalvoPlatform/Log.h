#pragma once
// Logging goes to journald, never to standard output or error. Tests install
// a capture sink to read what was logged.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::platform {

enum class LogLevel { debug, info, notice, error, fault };

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::info;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

class Logger {
 public:
  Logger(std::string subsystem, std::string category);
  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view m) const { log(LogLevel::debug, m); }
  void info(std::string_view m) const { log(LogLevel::info, m); }
  void notice(std::string_view m) const { log(LogLevel::notice, m); }
  void error(std::string_view m) const { log(LogLevel::error, m); }
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

/// While alive, every log record goes to this capture instead of journald.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<LogRecord> records() const;
  /// Messages of one category, in order.
  std::vector<std::string> messages(std::string_view category) const;
  void clear();

 private:
  friend class Logger;
  void append(LogRecord record);
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogCapture* previous_ = nullptr;
};

}  // namespace talvo::platform
