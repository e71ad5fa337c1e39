#pragma once
// Shared by the start-up benchmarks: runs a program to its end and keeps its
// wall time and peak memory; medians and paired ratios of such runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

/// A run under way: the launcher's process and the pipe of its report.
struct Started {
  pid_t pid = -1;
  int report = -1;
  std::string program;
};

/// Starts one run with standard input from `input`; output is discarded. It
/// goes through the small launcher (TALVO_BENCH_LAUNCH), whose numbers are
/// the program's own.
inline Started startOnce(const std::vector<std::string>& words, const std::string& input = "/dev/null") {
  std::vector<std::string> copy{TALVO_BENCH_LAUNCH, input};
  copy.insert(copy.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 1);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  return {pid, report[0], words.front()};
}

/// Waits for a started run to end and reads its numbers.
inline Sample finishRun(const Started& run) {
  std::string line;
  char buffer[256];
  for (ssize_t count; (count = ::read(run.report, buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(count));
  ::close(run.report);
  int status = 0;
  while (::waitpid(run.pid, &status, 0) < 0) {
  }
  Sample sample;
  if (std::sscanf(line.c_str(), "%lf %ld %d", &sample.seconds, &sample.peakKilobytes, &sample.status) != 3) {
    std::fprintf(stderr, "the launcher reported nothing for %s\n", run.program.c_str());
    std::exit(2);
  }
  return sample;
}

/// One run to its end.
inline Sample runOnce(const std::vector<std::string>& words, const std::string& input = "/dev/null") {
  return finishRun(startOnce(words, input));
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
