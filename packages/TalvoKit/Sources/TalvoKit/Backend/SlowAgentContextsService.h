#pragma once
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/SlowAgentContext.h"

namespace talvo::kit {

/// The context calls the context picker needs, so that the backend can be
/// replaced behind it. TalvoAPI is the implementation.
class SlowAgentContextsService {
 public:
  virtual ~SlowAgentContextsService() = default;

  virtual QCoro::Task<SlowAgentContextsResponse> fetchContexts() const = 0;
  virtual QCoro::Task<SlowAgentContextsResponse> setActiveContext(std::string name) const = 0;
  virtual QCoro::Task<void> clearContext(std::string name, bool skipWrapUp) const = 0;
  virtual QCoro::Task<SlowAgentContextsResponse> deleteContext(std::string name) const = 0;
  virtual QCoro::Task<SlowAgentContextsResponse> setContextVoice(std::string name,
                                                                 std::optional<std::string> voice) const = 0;
  virtual QCoro::Task<std::vector<TTSVoice>> fetchVoices() const = 0;
};

}  // namespace talvo::kit
