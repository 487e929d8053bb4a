/*
 * Runs the run_step tool on a fake machine and turns its printed lines into parts. A "part TYPE"
 * line opens a part, and the KEY=VALUE lines after it become its fields, with escaped bytes in the
 * values restored.
 */
#include "support/step_runner.h"

#include <sstream>
#include <utility>

namespace {

// Undoes run_step's \xHH escapes.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs both digits to be present: a\x0ab becomes a, line feed, b, while a cut-off \x4 at the
    // end is copied as it is.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      // Three here and one from the loop skip the four characters of the escape.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

StepResult run_step(FakeMachine& m, const std::string& type, RunOptions options) {
  StepResult result;
  result.run = m.run_program({ROSTERCTL_RUN_STEP, type}, std::move(options));
  result.parts = parse_step_output(result.run.out);
  return result;
}

std::vector<DiscoveredPart> parse_step_output(const std::string& out) {
  std::vector<DiscoveredPart> parts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Lines before the first part are ignored.
    if (line.rfind("part ", 0) == 0) {
      parts.push_back({line.substr(5), {}});
    } else if (!parts.empty()) {
      // The first equals sign splits, so a value may contain more of them. A line without one
      // becomes a key with an empty value.
      size_t eq = line.find('=');
      parts.back().fields[line.substr(0, eq)] =
          eq == std::string::npos ? "" : unescape(line.substr(eq + 1));
    }
  }
  return parts;
}

std::vector<std::string> field_of_each(const std::vector<DiscoveredPart>& parts,
                                       const std::string& key) {
  std::vector<std::string> values;
  for (const auto& p : parts) {
    auto it = p.fields.find(key);
    values.push_back(it == p.fields.end() ? "<none>" : it->second);
  }
  return values;
}
