#pragma once
// One context in the sidebar: its accent dot, its name, a status line with the
// health symbol, the status and the voice, and a spinner while the user's
// switch to it waits for the backend. The sidebar sets new inputs whenever its
// models change; the row keeps nothing else.
#include <optional>
#include <string>

#include <QWidget>

#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"
#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoPlatform/Time.h"

namespace talvo::kit {
class ActivityIndicator;
}

namespace talvo::mac {

class ElidingLabel;
class HealthDot;

/// The context's accent colour as a dot, centred in a column as wide as the
/// automatic pick's symbol so the names line up.
class AccentDot : public QWidget {
  Q_OBJECT
 public:
  explicit AccentDot(std::string name, QWidget* parent = nullptr);
  void setName(std::string name);
  QSize sizeHint() const override { return {12, 12}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string name_;
};

class ContextRow : public QWidget {
  Q_OBJECT
 public:
  ContextRow(kit::SlowAgentContext context, std::optional<platform::TimePoint> lastActivity, bool isSwitching,
             std::optional<runtime::HeadlessProgress> progress, QWidget* parent = nullptr);

  void set(kit::SlowAgentContext context, std::optional<platform::TimePoint> lastActivity, bool isSwitching,
           std::optional<runtime::HeadlessProgress> progress);

  const kit::SlowAgentContext& context() const { return context_; }
  QString statusDetail() const;
  QString subtitle() const;

  HealthDot* healthDot() const { return dot_; }
  ElidingLabel* nameLabel() const { return name_; }
  ElidingLabel* subtitleLabel() const { return subtitle_; }
  kit::ActivityIndicator* spinner() const { return spinner_; }

 private:
  void refresh();

  kit::SlowAgentContext context_;
  std::optional<platform::TimePoint> lastActivity_;
  bool isSwitching_ = false;
  std::optional<runtime::HeadlessProgress> progress_;

  AccentDot* accent_;
  ElidingLabel* name_;
  QWidget* statusLine_;
  HealthDot* dot_;
  ElidingLabel* subtitle_;
  kit::ActivityIndicator* spinner_;
};

}  // namespace talvo::mac
