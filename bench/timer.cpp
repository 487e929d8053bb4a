// Timing loop for commands compared run by run, and when hyperfine is not
// installed. Runs every command WARMUP times, then RUNS times strictly
// interleaved, the order reversed every other time (A B, B A, A B, ...), so
// that drift in the machine's load touches all of them alike and the i-th
// runs of two commands are neighbours in time. Times each run with the
// monotonic clock and appends one line per run to OUT: the command's name
// and its wall time in seconds, in the order the commands were named.
// Usage: bench_timer RUNS WARMUP OUT NAME COMMAND [NAME COMMAND ...]
// COMMAND is split at blanks and run without a shell, its output discarded;
// a word "<FILE" feeds FILE to its standard input.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::string stdin_file = "/dev/null";
};

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs the command once and sets wall; false when it could not run or failed.
bool run_once(Command& c, double& wall) {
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
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  wall = now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 4) % 2 != 0) {
    std::fprintf(stderr, "usage: %s RUNS WARMUP OUT NAME COMMAND [NAME COMMAND ...]\n", argv[0]);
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
  std::ofstream out(argv[3], std::ios::app);
  double wall = 0;
  for (int i = 0; i < warmup; ++i)
    for (auto& c : commands) run_once(c, wall);
  std::vector<double> walls(commands.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < commands.size(); ++k) {
      const size_t at = i % 2 == 0 ? k : commands.size() - 1 - k;
      if (!run_once(commands[at], walls[at])) {
        std::fprintf(stderr, "%s: command failed: %s\n", argv[0], commands[at].name.c_str());
        return 1;
      }
    }
    for (size_t k = 0; k < commands.size(); ++k) {
      char line[512];
      std::snprintf(line, sizeof line, "%s %.9f\n", commands[k].name.c_str(), walls[k]);
      out << line;
    }
  }
  return out.good() ? 0 : 1;
}
