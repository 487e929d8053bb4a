// A fake machine for end-to-end discovery tests: fake tools put first (and
// alone) on PATH, and fake trees mounted over /sys/class, /sys/devices
// (device links resolve into it), /run, /var/lib and /proc/cpuinfo inside a
// private mount namespace of the child only. The host is never changed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

class FakeMachine {
 public:
  FakeMachine();
  ~FakeMachine();
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  // True when mount namespaces can be made here; otherwise why says why.
  static bool available(std::string& why);

  // A fake tool: a /bin/sh script running body with the tool's arguments.
  // Every call is logged (see calls()).
  void tool(const std::string& name, const std::string& body);
  // A fake tool printing text byte for byte for any arguments.
  void tool_output(const std::string& name, const std::string& text);
  // A fake tool printing the text of the first case whose argument string
  // ("$*") equals the case's key; nothing for other arguments.
  void tool_cases(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& cases);
  // Takes a fake tool away again: the machine has no such program.
  void remove_tool(const std::string& name);
  // Makes a real program from the host (found in /usr/bin or /bin) callable.
  void link_real(const std::string& name);

  // Files, folders and links at absolute paths under the faked roots
  // (/sys/class, /sys/devices, /run, /var/lib, /proc/cpuinfo).
  void file(const std::string& path, const std::string& content);
  void dir(const std::string& path);
  void symlink(const std::string& path, const std::string& target);

  void hostname(const std::string& name) { hostname_ = name; }

  // Runs rosterctl with args on the fake machine.
  RunResult run(const std::vector<std::string>& args, RunOptions options = {});
  // Runs any program (argv[0] an absolute path) on the fake machine.
  RunResult run_program(const std::vector<std::string>& argv, RunOptions options = {});

  // One line per fake tool call: the name, then each argument as " [arg]".
  std::vector<std::string> calls() const;

  const std::string& bin_dir() const { return bin_; }
  // Where the fake tree of an absolute path lives on the host.
  std::string host_path(const std::string& path) const;

 private:
  std::string base_, bin_, root_, data_, log_;
  std::string hostname_ = "fakehost";
  int data_files_ = 0;
};

// Skips the current test (or fails it under ROSTERCTL_REQUIRE_ALL) when the
// fake machine cannot be made.
#define REQUIRE_FAKE_MACHINE()                      \
  do {                                              \
    std::string why_;                               \
    if (!FakeMachine::available(why_)) {            \
      if (require_all_tests()) FAIL() << why_;      \
      GTEST_SKIP() << why_;                         \
    }                                               \
  } while (0)

// Shell single-quoting, for building fake tool bodies.
std::string sh_quote(const std::string& text);
// Reads a whole file; empty if it cannot be read.
std::string read_file(const std::string& path);
