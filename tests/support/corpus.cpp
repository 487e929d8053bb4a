/*
 * Feeds recorded dmidecode output to the fake machine. A test takes the folder from corpus_dir and
 * a name from corpus_files, cuts the file's text with split_dump and passes the result to
 * install_dump. That registers one answer per type, each put together by output_for.
 */
#include "support/corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

std::string corpus_dir(std::string& why) {
  const char* env = std::getenv("ROSTERCTL_CORPUS");
  const std::string dir = env != nullptr && *env != '\0'
                              ? std::string(env)
                              : std::string(ROSTERCTL_SOURCE_DIR "/../shared/corpus/dmi");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    why = "dmidecode corpus not found at " + dir + " (set ROSTERCTL_CORPUS); skipped";
    return {};
  }
  return dir;
}

// The iterator's order is unspecified, hence the sort. It throws when dir cannot be opened, so
// check corpus_dir's result first.
std::vector<std::string> corpus_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".txt")
      names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string DmiDump::output_for(const std::string& type) const {
  auto it = types.find(type);
  return preamble + (it == types.end() ? std::string() : it->second);
}

// current points at the preamble, then at the map entry of the latest Handle line; std::map keeps
// its elements in place on insertion, so the pointer stays valid.
DmiDump split_dump(const std::string& text) {
  DmiDump dump;
  std::string* current = &dump.preamble;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // end lies past the line feed, so lines are copied whole; a last line without one runs to the
    // end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(pos, end - pos);
    pos = end;
    if (line.rfind("Handle ", 0) == 0) {
      // "Handle 0x0400, DMI type 4, 40 bytes"
      const size_t at = line.find("DMI type ");
      std::string type;
      if (at != std::string::npos) {
        const size_t begin = at + 9;
        type = line.substr(begin, line.find(',', begin) - begin);
      }
      // A Handle line without "DMI type " goes under the empty key, not into the structure before
      // it.
      current = &dump.types[type];
    }
    *current += line;
  }
  return dump;
}

void install_dump(FakeMachine& m, const DmiDump& dump) {
  m.tool_cases("dmidecode", {{"-t 17", dump.output_for("17")},
                             {"-t 16", dump.output_for("16")},
                             {"-t 4", dump.output_for("4")}});
}
