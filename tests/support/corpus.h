// The real dmidecode dumps kept beside the project, read in place: the
// folder is $ROSTERCTL_CORPUS or ../shared/corpus/dmi next to the source
// tree. Each dump is the preamble followed by structures of types 4, 16 and
// 17 as one full dmidecode run prints them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/fake_machine.h"
#include "support/process.h"

// The corpus folder, or empty text (with why set) when it is missing.
std::string corpus_dir(std::string& why);

// File names of every dump, sorted.
std::vector<std::string> corpus_files(const std::string& dir);

// One dump cut into what "dmidecode -t N" would print for each type N.
struct DmiDump {
  std::string preamble;                       // everything before the first "Handle" line
  std::map<std::string, std::string> types;   // "17" -> its structures, in dump order
  // The preamble followed by the structures of one type.
  std::string output_for(const std::string& type) const;
};
DmiDump split_dump(const std::string& text);

// Serves the dump as the fake machine's dmidecode for -t 4, -t 16 and -t 17.
void install_dump(FakeMachine& m, const DmiDump& dump);

// Skips the current test (or fails it under ROSTERCTL_REQUIRE_ALL) when the
// corpus is missing; otherwise sets dir to it.
#define REQUIRE_CORPUS(dir)                         \
  do {                                              \
    std::string why_;                               \
    dir = corpus_dir(why_);                         \
    if (dir.empty()) {                              \
      if (require_all_tests()) FAIL() << why_;      \
      GTEST_SKIP() << why_;                         \
    }                                               \
  } while (0)
