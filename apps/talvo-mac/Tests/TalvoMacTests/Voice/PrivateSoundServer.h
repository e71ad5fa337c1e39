#pragma once
// A sound server of the test's own: PulseAudio on a private socket with null
// outputs (and, when asked, a microphone that hears the first output), pointed
// to by PULSE_SERVER while it lives. The machine needs no sound hardware.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>
#include <QStringList>

namespace talvo::mac::testing {

/// Points PULSE_SERVER somewhere for a while, then puts it back.
class PulseServerAddress {
 public:
  explicit PulseServerAddress(const std::string& address);
  ~PulseServerAddress();
  PulseServerAddress(const PulseServerAddress&) = delete;
  PulseServerAddress& operator=(const PulseServerAddress&) = delete;

 private:
  std::optional<std::string> saved_;
};

class PrivateSoundServer {
 public:
  struct Output {
    std::string name;
    /// Extra device properties, "key=value key=value".
    std::string properties;
  };

  /// The first output is the default; the microphone "talvo_microphone" hears it.
  PrivateSoundServer(const std::filesystem::path& directory, std::vector<Output> outputs, bool microphone);
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  /// Empty when the server runs; otherwise what went wrong, with its log.
  const std::string& failure() const { return failure_; }

  /// Stops the server (SIGSTOP): it keeps its socket and answers nobody
  /// until thawed. The destructor always thaws it first.
  void freeze();
  void thaw();

  /// Runs pactl against this server; empty on success, else its output.
  std::string pactl(const QStringList& arguments);
  /// Plays a sound file into an output and waits until it has been played.
  std::string play(const std::filesystem::path& file, const std::string& output);

 private:
  std::string run(const QString& program, const QStringList& arguments, int timeoutMs);
  std::string log() const;

  std::filesystem::path directory_;
  QProcess server_;
  std::optional<PulseServerAddress> address_;
  std::string failure_;
};

/// A spoken phrase as a WAVE file, made by espeak-ng; empty on failure.
std::filesystem::path spokenPhrase(const std::filesystem::path& directory);

}  // namespace talvo::mac::testing
