#pragma once
// The stop token of the background job running on this thread, so that a
// blocking call deep inside it (the keyring, systemctl) ends once the app
// quits without every layer in between passing the token on.
#include <stop_token>

namespace talvo::mac {

/// The current job's token; one that never stops outside a job.
std::stop_token currentJobStop();

/// Makes `stop` the current job's token on this thread for its lifetime.
class JobStopScope {
 public:
  explicit JobStopScope(std::stop_token stop);
  ~JobStopScope();
  JobStopScope(const JobStopScope&) = delete;
  JobStopScope& operator=(const JobStopScope&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace talvo::mac
