// Timing loop used when hyperfine is not installed. Runs every command
// WARMUP times, then RUNS times interleaved (A B A B ...) so that drift in
// the machine's load touches all of them alike, times each run with the
// monotonic clock and writes hyperfine's CSV summary (seconds):
//   command,mean,stddev,median,user,system,min,max
// Usage: bench_timer RUNS WARMUP CSV NAME COMMAND [NAME COMMAND ...]
// COMMAND is split at blanks and run without a shell, its output discarded;
// a last word "<FILE" feeds FILE to its standard input.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::string stdin_file = "/dev/null";
  std::vector<double> wall, user, sys;
};

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// Runs the command once; false when it could not run or failed.
bool run_once(Command& c, bool record) {
  std::vector<char*> args;
  for (auto& a : c.argv) args.push_back(a.data());
  args.push_back(nullptr);
  const double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(c.stdin_file.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0) _exit(126);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) return false;
  const double wall = now() - start;
  if (record) {
    c.wall.push_back(wall);
    c.user.push_back(seconds(ru.ru_utime));
    c.sys.push_back(seconds(ru.ru_stime));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 4) % 2 != 0) {
    std::fprintf(stderr, "usage: %s RUNS WARMUP CSV NAME COMMAND [NAME COMMAND ...]\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  std::vector<Command> commands;
  for (int i = 4; i + 1 < argc; i += 2) {
    Command c;
    c.name = argv[i];
    std::istringstream words(argv[i + 1]);
    for (std::string w; words >> w;) {
      if (w[0] == '<') c.stdin_file = w.substr(1);
      else c.argv.push_back(w);
    }
    if (c.argv.empty()) return 2;
    commands.push_back(std::move(c));
  }
  for (int i = 0; i < warmup; ++i)
    for (auto& c : commands) run_once(c, false);
  for (int i = 0; i < runs; ++i) {
    for (auto& c : commands) {
      if (!run_once(c, true)) {
        std::fprintf(stderr, "%s: command failed: %s\n", argv[0], c.name.c_str());
        return 1;
      }
    }
  }
  std::ofstream csv(argv[3], std::ios::trunc);
  csv << "command,mean,stddev,median,user,system,min,max\n";
  for (const auto& c : commands) {
    const double m = mean(c.wall);
    double var = 0;
    for (double x : c.wall) var += (x - m) * (x - m);
    const double sd = c.wall.size() > 1 ? std::sqrt(var / static_cast<double>(c.wall.size() - 1)) : 0;
    char line[512];
    std::snprintf(line, sizeof line, "%s,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f\n", c.name.c_str(), m,
                  sd, median(c.wall), mean(c.user), mean(c.sys),
                  *std::min_element(c.wall.begin(), c.wall.end()),
                  *std::max_element(c.wall.begin(), c.wall.end()));
    csv << line;
  }
  return 0;
}
