/*
 * Turns the bytes of a RIFF WAVE file into format fields and 16-bit samples, stopping at the first
 * thing that doesn't fit. Chunks are walked from the front: the format must come before the data,
 * unknown chunks are skipped, and the data chunk ends the walk. Callers check valid first; when it
 * is false, problem says why, and fields read before that point stay filled.
 */
#include "Voice/WaveFile.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace talvo::mac::testing {

namespace {

// Reads little-endian from the highest byte down: 80 3E gives 0x3E80, which is 16000. The unsigned
// cast keeps bytes from 0x80 up from spreading their sign into the higher bits.
std::uint32_t le(const QByteArray& bytes, qsizetype at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

WaveFile WaveFile::parse(const QByteArray& bytes) {
  WaveFile wave;
  // 44 bytes are the smallest usual header: 12 for RIFF, 24 for the format chunk and 8 for the
  // head of the data chunk.
  if (bytes.size() < 44 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") {
    wave.problem = "not RIFF WAVE";
    return wave;
  }
  // The stated size leaves out the first 8 bytes, so a file of 32044 bytes must say 32036.
  if (le(bytes, 4, 4) != static_cast<std::uint32_t>(bytes.size() - 8)) {
    wave.problem = "RIFF size " + std::to_string(le(bytes, 4, 4)) + " for " + std::to_string(bytes.size()) + " bytes";
    return wave;
  }
  qsizetype at = 12;
  bool haveFormat = false;
  while (at + 8 <= bytes.size()) {
    const QByteArray id = bytes.mid(at, 4);
    const std::uint32_t size = le(bytes, at + 4, 4);
    const qsizetype body = at + 8;
    if (body + static_cast<qsizetype>(size) > bytes.size()) {
      wave.problem = "chunk " + id.toStdString() + " runs past the end";
      return wave;
    }
    if (id == "fmt ") {
      wave.format = static_cast<int>(le(bytes, body, 2));
      wave.channels = static_cast<int>(le(bytes, body + 2, 2));
      wave.sampleRate = le(bytes, body + 4, 4);
      wave.byteRate = le(bytes, body + 8, 4);
      wave.bitsPerSample = static_cast<int>(le(bytes, body + 14, 2));
      haveFormat = true;
    } else if (id == "data") {
      if (!haveFormat || wave.bitsPerSample != 16) {
        wave.problem = "data before a 16-bit format";
        return wave;
      }
      wave.samples.resize(size / 2);
      std::memcpy(wave.samples.data(), bytes.constData() + body, wave.samples.size() * 2);
      wave.valid = true;
      return wave;
    }
    // Chunks start at even offsets: a body at 20 with size 3 is followed by a pad byte, and the
    // next chunk is at 24.
    at = body + static_cast<qsizetype>(size) + (size & 1);
  }
  wave.problem = "no data chunk";
  return wave;
}

WaveFile WaveFile::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened gives no bytes, which parse() reports as not RIFF WAVE.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

double WaveFile::rms() const {
  if (samples.empty()) return 0;
  double sum = 0;
  // Dividing by 32768 maps the lowest sample, -32768, to exactly -1.
  for (const std::int16_t s : samples) sum += (s / 32768.0) * (s / 32768.0);
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace talvo::mac::testing
