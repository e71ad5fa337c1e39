#pragma once
// Reads a 16-bit PCM WAVE file the way a strict consumer would.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <QByteArray>

namespace talvo::mac::testing {

struct WaveFile {
  bool valid = false;
  std::string problem;
  int format = 0;
  int channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint32_t byteRate = 0;
  int bitsPerSample = 0;
  std::vector<std::int16_t> samples;

  static WaveFile parse(const QByteArray& bytes);
  static WaveFile read(const std::filesystem::path& path);

  /// Root mean square of the samples, full scale 1.
  double rms() const;
};

}  // namespace talvo::mac::testing
