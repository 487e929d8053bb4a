// Runs a program as a child process with a time limit and captures what it
// writes.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct RunResult {
  int status = -1;         // exit status; 128 + signal number if killed
  bool timed_out = false;  // killed after the time limit
  std::string out;         // standard output
  std::string err;         // standard error
  long max_rss_kb = 0;     // peak resident set size of the child
};

struct RunOptions {
  // Environment entries ("KEY=VALUE") replacing the inherited ones with the
  // same key; "KEY" alone removes KEY.
  std::vector<std::string> env;
  std::string stdin_text;  // written to the child's standard input
  int timeout_ms = 30000;
  // Runs in the child after fork and before exec; returning false makes the
  // child exit with status 125 after writing the error to standard error.
  std::function<bool(std::string& error)> before_exec;
};

// Milliseconds of the monotonic clock, for bounded waits.
long long now_ms();

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// In a child after fork: makes in, out and err its standard input, output
// and error (a negative one leaves that descriptor as it is), runs
// before_exec when set, then executes argv[0] with argv and envp. Never
// returns: a before_exec that fails ends the child with status 125 and its
// error written to standard error, a failed exec with status 127 and
// "exec PATH: reason".
[[noreturn]] void exec_child(int in, int out, int err, char* const argv[], char* const envp[],
                             const std::function<bool(std::string& error)>& before_exec);

// Path of the rosterctl binary under test.
std::string rosterctl_path();

// Runs rosterctl with args (argv[0] is added).
RunResult run_rosterctl(const std::vector<std::string>& args, const RunOptions& options = {});

// True when tests that need root (mount namespaces) must not skip.
bool require_all_tests();
