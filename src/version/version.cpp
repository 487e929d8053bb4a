/*
 * Hands out the version and commit macros as views and joins them into one line, dropping the
 * parenthesised commit when empty.
 */
#include "version/version.h"

#include "version/commit.h"  // generated at build time: ROSTERCTL_COMMIT

std::string_view project_version() { return ROSTERCTL_VERSION; }

std::string_view build_commit() { return ROSTERCTL_COMMIT; }

std::string version_line(std::string_view program) {
  std::string line(program);
  line.append(" ").append(project_version());
  if (!build_commit().empty()) line.append(" (").append(build_commit()).append(")");
  return line;
}
