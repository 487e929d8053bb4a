// Tree summary of discovered parts.
#include "main/tree.h"

#include <map>
#include <string_view>

#include "parts/parts.h"

namespace {

// The branch, pipe and gap prefixes are each four columns wide, so lines at one depth stay aligned
// whichever is used.
constexpr char kBranch[] = "├── ";
constexpr char kLastBranch[] = "└── ";
constexpr char kPipe[] = "│   ";
constexpr char kGap[] = "    ";
constexpr char kDetailIndent[] = "      ";

}  // namespace

std::string render_tree(const std::string& host, const std::vector<DiscoveredPart>& parts) {
  // The keys and pointers refer into parts, which must stay unchanged while the tree is built.
  std::map<std::string_view, std::vector<const DiscoveredPart*>> groups;
  for (const DiscoveredPart& p : parts) groups[p.type].push_back(&p);

  // Sections with parts are collected first because the last one needs a different branch. A type
  // missing from kPartSections is not shown.
  std::vector<const PartSection*> shown;
  for (const PartSection& s : kPartSections) {
    if (groups.count(s.type) != 0) shown.push_back(&s);
  }

  std::string out = host + "\n";
  for (size_t i = 0; i < shown.size(); ++i) {
    const bool last_section = i + 1 == shown.size();
    const auto& members = groups[shown[i]->type];
    out += last_section ? kLastBranch : kBranch;
    out += std::string(shown[i]->title) + " (" + std::to_string(members.size()) + ")\n";
    const std::string continuation = last_section ? kGap : kPipe;
    for (size_t j = 0; j < members.size(); ++j) {
      const bool last_part = j + 1 == members.size();
      const PartSummary r = summarize_part(shown[i]->type, members[j]->fields);
      out += continuation + (last_part ? kLastBranch : kBranch) + r.title + "\n";
      // Details sit under their part: a pipe continues to the next part, and blanks follow the
      // last one.
      const std::string prefix = continuation + (last_part ? kGap : kPipe) + kDetailIndent;
      for (const std::string& line : r.details) out += prefix + line + "\n";
    }
  }
  return out;
}
