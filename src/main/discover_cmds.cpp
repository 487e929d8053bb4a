// The two discovery commands: the tree summary, and the dry run or
// submission of every discovered part, one upsert each or, with --sync, the
// whole machine in one request.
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

constexpr char kDiscoverUsage[] =
    "usage: discover <server_id> [--type <type>] [--dry-run] [--sync]\n";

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

bool contains(const std::vector<std::string>& list, const std::string& word) {
  for (const std::string& w : list)
    if (w == word) return true;
  return false;
}

// The types a sync covers: those whose sources all worked; each other one
// is named on standard error with its reason, so that a broken tool never
// retires a machine's parts.
std::vector<std::string> covered_types(const std::vector<SourceCheck>& checks) {
  std::vector<std::string> covered;
  for (const SourceCheck& c : checks) {
    if (c.worked)
      covered.push_back(c.type);
    else
      std::fprintf(stderr, "warning: not syncing %s: %s\n", c.type.c_str(), c.reason.c_str());
  }
  return covered;
}

// The SYNC_MACHINE request: the covered types and every part of them.
std::vector<std::string> sync_request(const std::vector<DiscoveredPart>& parts,
                                      const std::string& server_id,
                                      const std::vector<std::string>& covered) {
  std::string types;
  for (const std::string& t : covered) types += (types.empty() ? "" : ",") + t;
  std::vector<std::string> request{"SYNC_MACHINE", server_id, types, ""};
  size_t count = 0;
  for (const DiscoveredPart& part : parts) {
    if (!contains(covered, part.type)) continue;
    ++count;
    request.push_back(part.type);
    request.push_back(std::to_string(part.fields.size()));
    for (const auto& [key, value] : part.fields) {
      request.push_back(key);
      request.push_back(value);
    }
  }
  request[3] = std::to_string(count);
  return request;
}

// discover --sync: the run as one SYNC_MACHINE, or with --dry-run the
// request's covered types and parts.
int discover_sync(const std::string& server_id, const std::string& type_filter, bool dry_run,
                  Client& client) {
  std::vector<SourceCheck> checks;
  Discovery discovery;
  const std::vector<DiscoveredPart> parts =
      type_filter.empty() ? discovery.discover_all(checks) : discovery.discover(type_filter, checks);
  const std::vector<std::string> covered = covered_types(checks);
  const std::string found = "Discovered " + std::to_string(parts.size()) + " parts";
  if (covered.empty()) {
    std::fputs("error: no part type to sync: the sources of none worked\n", stderr);
    write_out(found + ", not synced\n");
    return 1;
  }
  if (dry_run) {
    std::string types;
    for (const std::string& t : covered) types += (types.empty() ? "" : ", ") + t;
    write_out("[dry-run] sync covers: " + types + "\n");
    for (const DiscoveredPart& part : parts)
      if (contains(covered, part.type)) write_out(dry_run_listing(part));
    write_out(found + "\n");
    return 0;
  }
  SyncCounts n;
  const int status = client.send(
      sync_request(parts, server_id, covered),
      [&n](std::string_view reply, const OutputSink& out, std::string& err) {
        return interpret_sync_reply(reply, out, err, n);
      });
  note_output_errors();
  if (status != 0) {
    write_out(found + ", not synced\n");
    return 1;
  }
  write_out(found + ", synced to server: " + std::to_string(n.added) + " added, " +
            std::to_string(n.updated) + " updated, " + std::to_string(n.unchanged) +
            " unchanged, " + std::to_string(n.moved) + " moved, " + std::to_string(n.retired) +
            " retired, " + std::to_string(n.revived) + " revived\n");
  return 0;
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
  bool dry_run = false, sync = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--type" && i + 1 < args.size()) {
      type_filter = args[++i];
    } else if (args[i] == "--dry-run") {
      dry_run = true;
    } else if (args[i] == "--sync") {
      sync = true;
    } else {
      std::fprintf(stderr, "error: unknown discover option: %s\n", args[i].c_str());
      return 1;
    }
  }
  survive_closed_output();
  // One client for every upsert: over TLS, the later connections resume
  // the first one's session.
  Client client(host, port, tls, timeout_seconds);
  if (sync) return discover_sync(server_id, type_filter, dry_run, client);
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
