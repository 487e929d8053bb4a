// The two discovery commands: the tree summary, and the dry run or
// submission of every discovered part.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/client.h"
#include "discovery/discovery.h"
#include "main/cli.h"
#include "main/output.h"
#include "main/tree.h"

namespace {

constexpr char kDiscoverUsage[] = "usage: discover <server_id> [--type <type>] [--dry-run]\n";

extern "C" void drop_signal(int) {}

// A closed output must not stop a submission: writes to it fail and are
// dropped, and every part is still sent. A handler rather than SIG_IGN, so
// that the tools started meanwhile get the default action back.
void survive_closed_output() {
  struct sigaction action {};
  action.sa_handler = drop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

std::vector<DiscoveredPart> run_discovery(const std::string& type_filter) {
  Discovery discovery;
  return type_filter.empty() ? discovery.discover_all() : discovery.discover(type_filter);
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, 255) != 0) name[0] = '\0';
  return name;
}

// One part as the dry run lists it: a header line, then every field.
std::string dry_run_listing(const DiscoveredPart& part) {
  std::string out = "[dry-run] type: " + part.type;
  auto serial = part.fields.find("serial");
  if (serial != part.fields.end() && !serial->second.empty() && serial->second != "NULL")
    out += "  serial: " + serial->second;
  out += "\n";
  for (const auto& [key, value] : part.fields) out += "  " + key + ": " + value + "\n";
  return out;
}

std::vector<std::string> upsert_request(const DiscoveredPart& part, const std::string& server_id) {
  std::vector<std::string> request{"UPSERT_PART", part.type, server_id};
  for (const auto& [key, value] : part.fields) {
    request.push_back(key);
    request.push_back(value);
  }
  return request;
}

}  // namespace

int cmd_discover_only(const std::vector<std::string>& args) {
  std::string type_filter;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--type" && i + 1 < args.size()) {
      type_filter = args[++i];
      continue;
    }
    std::fprintf(stderr, "error: unknown discover-only option: %s\n", args[i].c_str());
    return 1;
  }
  const std::vector<DiscoveredPart> parts = run_discovery(type_filter);
  write_out(render_tree(host_name(), parts));
  return 0;
}

int cmd_discover(const std::vector<std::string>& args, const std::string& host, uint16_t port,
                 const TlsOptions& tls, int timeout_seconds) {
  if (args.empty()) {
    std::fputs(kDiscoverUsage, stderr);
    return 1;
  }
  const std::string& server_id = args[0];
  std::string type_filter;
  bool dry_run = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--type" && i + 1 < args.size()) {
      type_filter = args[++i];
    } else if (args[i] == "--dry-run") {
      dry_run = true;
    } else {
      std::fprintf(stderr, "error: unknown discover option: %s\n", args[i].c_str());
      return 1;
    }
  }
  survive_closed_output();
  // One client for every upsert: over TLS, the later connections resume
  // the first one's session.
  Client client(host, port, tls, timeout_seconds);
  const std::vector<DiscoveredPart> parts = run_discovery(type_filter);
  int submitted = 0;
  for (const DiscoveredPart& part : parts) {
    if (dry_run) {
      write_out(dry_run_listing(part));
    } else {
      if (client.send(upsert_request(part, server_id)) == 0) ++submitted;
      note_output_errors();
    }
  }
  std::string summary = "Discovered " + std::to_string(parts.size()) + " parts";
  if (!dry_run) summary += ", submitted " + std::to_string(submitted) + " to server";
  write_out(summary + "\n");
  // Parts found and none of them recorded: the run has failed.
  return !dry_run && !parts.empty() && submitted == 0 ? 1 : 0;
}
