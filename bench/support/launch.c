/* Runs one program for the start-up benchmarks and prints its wall time in
 * seconds, its peak resident memory in KiB and its exit status.
 *
 * The benchmarks cannot measure the peak themselves: a child that a large
 * process starts with vfork (posix_spawn) is charged that process's memory
 * when it executes its program. This launcher is small and starts the program
 * with fork, so the peak it reports is the program's own.
 *
 *   bench_launch <standard input file> <program> [arguments...]
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_launch <input> <program> [arguments...]\n");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    const int input = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int none = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (input < 0 || none < 0 || dup2(input, 0) < 0 || dup2(none, 1) < 0 || dup2(none, 2) < 0) _exit(127);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%.9f %ld %d\n", seconds, usage.ru_maxrss, code);
  return 0;
}
