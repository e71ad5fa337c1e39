#pragma once
// Shared by the start-up benchmarks: runs a program to its end and keeps its
// wall time and peak memory; medians and paired ratios of such runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace talvo::bench {

struct Sample {
  double seconds = 0;
  long peakKilobytes = 0;
  int status = 0;
};

/// One run to its end with standard input from `input`; output is discarded.
inline Sample runOnce(const std::vector<std::string>& words, const std::string& input = "/dev/null") {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// One command's samples over all rounds of a benchmark.
struct Series {
  explicit Series(const char* name) : label(name) {}
  const char* label;
  std::vector<double> seconds;
  long peakKilobytes = 0;
  int failures = 0;
  void add(const Sample& sample) {
    seconds.push_back(sample.seconds);
    peakKilobytes = std::max(peakKilobytes, sample.peakKilobytes);
    if (sample.status != 0) ++failures;
  }
};

/// The median of the round-by-round ratios to the baseline, which ran in the
/// same rounds: a busy machine slows both alike.
inline double pairedRatio(const Series& series, const Series& baseline) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < series.seconds.size() && i < baseline.seconds.size(); ++i)
    ratios.push_back(series.seconds[i] / baseline.seconds[i]);
  return median(ratios);
}

inline void printRow(const Series& series, const Series& baseline) {
  std::printf("%-22s %9.2f ms %7.1f MB %10.2fx\n", series.label, median(series.seconds) * 1e3,
              series.peakKilobytes / 1024.0, pairedRatio(series, baseline));
}

inline void printHeader() { std::printf("%-22s %12s %10s %11s\n", "command", "median", "peak", "x tmux -V"); }

}  // namespace talvo::bench
