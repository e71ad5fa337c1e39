#pragma once
// What the Claude Code account model and its views need of the host manager:
// its resolved tools, its busy flags and error text, tool resolution and the
// Claude Code installer. The app wires the host manager in through this.
#include <optional>
#include <string>

#include <QObject>

#include <QCoro/QCoroTask>

#include "TalvoMac/Host/HostTools.h"

namespace talvo::mac {

class ClaudeAccountHost : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual std::optional<HostTools> tools() const = 0;
  virtual bool isRunning() const = 0;
  virtual bool isResolving() const = 0;
  virtual std::optional<std::string> lastError() const = 0;
  /// Finds the tools; without `force`, only when none are known.
  virtual QCoro::Task<void> resolveTools(bool force) = 0;
  /// Runs Claude Code's installer (failure text in lastError), then resolves the tools again.
  virtual QCoro::Task<void> installClaude() = 0;

 Q_SIGNALS:
  /// Any of the above changed.
  void changed();
};

}  // namespace talvo::mac
