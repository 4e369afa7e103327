// plugin_rusage OUT PROGRAM [ARG...]: runs PROGRAM and writes to OUT, as /usr/bin/time -f
// "%e %U %S %M" does, its wall seconds, user and system CPU seconds and peak resident KiB, but to
// the microsecond (bench/scale.py puts it before every plugin process that Terraform starts).
// Exits as PROGRAM did; ignores SIGINT and SIGQUIT while it waits, as time does.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: plugin_rusage OUT PROGRAM [ARG...]\n");
    return 2;
  }
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (FILE* f = std::fopen(argv[1], "w")) {
    std::fprintf(f, "%.6f %.6f %.6f %ld\n", double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9,
                 double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6,
                 double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6, ru.ru_maxrss);
    std::fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
