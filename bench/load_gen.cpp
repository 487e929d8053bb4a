// Load generator for the server benchmarks in bench/run. Every request goes
// over a fresh TCP connection to 127.0.0.1, as rosterctl sends it: connect,
// send the line, read the reply until the server closes.
//
//   bench_load PORT setup SERVERS
//       ADD_SERVER bench-host-1 .. bench-host-SERVERS (ids 1.. on a new
//       database; the ids given back are printed).
//   bench_load PORT upsert CLIENTS SECONDS MAX_REQUESTS FIRST_SERVER SERVERS INSERT_EVERY TAG
//       CLIENTS threads upsert disks of 14 fields until SECONDS have passed
//       or MAX_REQUESTS were sent, whichever comes first. Client c works on
//       server FIRST_SERVER + c % SERVERS. Its requests 0, INSERT_EVERY, 2 x
//       INSERT_EVERY, ... carry a serial it has not sent before (an insert);
//       the others a serial it inserted earlier, chosen at random, with a new
//       disk_speed_mbps (an update). TAG goes into the serials, so that runs
//       on one database do not meet. Each reply is checked: OK, one row, END,
//       an insert's id new, an update's id the one its insert got.
//   bench_load PORT update CLIENTS SECONDS FIRST_SERVER SERVERS change|same TAG
//       like upsert, but each client first inserts 512 disks (not timed) and
//       then only updates them, one after another: with "change" every
//       update gives one key a new value (a change for the history), with
//       "same" none (nothing but updated changes, nothing recorded). Each
//       disk comes round again after seconds, as discovery comes back after
//       a day: its update time always advances, so its row is always
//       written (SQLite would skip writing a row the same to the byte).
//   bench_load PORT machine CLIENTS SECONDS FIRST_SERVER sync|upserts
//       a machine of 29 parts as discovery reports it, one per client on
//       server FIRST_SERVER + c, stored once before the clock starts; then,
//       unchanged, again and again: as one SYNC_MACHINE per request (its
//       reply must count 29 unchanged parts), or as 29 UPSERT_PARTs, one
//       per request (each must answer its part's id). parts_rate is the
//       parts per second either way.
//   bench_load PORT idle CONNS REQUESTS SERVER
//       REQUESTS pairs of a read (LIST_PART_TYPES) and an upsert on SERVER,
//       one request after another; then CONNS connections opened and held
//       (half of them having sent the start of a request without its line
//       feed), the same again while they are open, then a check that they
//       are all still open.
//   bench_load PORT null CLIENTS SECONDS MAX_REQUESTS
//       like upsert, but the reply expected is "OK\nEND\n" (the null server).
//   bench_load PORT tls CA CERT KEY full|resume upsert ...
//       upsert over TLS with rosterctl's own client code (the server
//       verified against CA, CERT and KEY presented): "full" makes a full
//       handshake on every connection, "resume" resumes the session the
//       client's previous connection got, as discover does.
//   bench_load --processes N PORT ...
//       the clients as threads of N processes (client c in process c % N),
//       started together, their figures added up.
//
// Output: one line of name=value pairs (rates in requests per second,
// latencies in microseconds, from before connect to the end of the reply).
// Exit status 1 when any request failed or a reply was wrong.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/tls.h"
#include "loopback.h"

namespace {

constexpr char kSep = '\x01';
constexpr char kList = '\x02';

using bench::now_ns;

uint16_t g_port = 0;

// The first error of the run, for the report.
std::mutex g_error_mu;
std::string g_first_error;
void note_error(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_error_mu);
  if (g_first_error.empty()) g_first_error = what;
}

// TLS settings of the run; no ca: plain TCP.
struct TlsRun {
  TlsOptions options;
  bool resume = false;
};
TlsRun g_tls;

// One client thread's TLS, rosterctl's own: its files read once, the
// session of its previous connection resumed in "resume" mode, dropped
// before each connection in "full" mode.
thread_local std::unique_ptr<ClientTls> t_tls;

bool tls_exchange(const std::string& line, std::string& reply, std::string& error) {
  if (!t_tls) {
    t_tls = ClientTls::make(g_tls.options, error);
    if (!t_tls) return false;
  }
  const int fd = bench::connect_loopback(g_port);
  if (fd < 0) {
    error = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  if (!g_tls.resume) t_tls->forget_session();
  const int resumed_before = t_tls->resumed();
  thread_local ReplyText text;
  // The socket blocks with the time-outs of connect_loopback: a wait is
  // asked for only when one of them ran out.
  const auto timed_out = [](short) { return false; };
  const ClientTls::Result result = t_tls->exchange(fd, "127.0.0.1", line, text, timed_out, error);
  ::close(fd);
  if (result == ClientTls::Result::kTimedOut) error = "timed out";
  if (result != ClientTls::Result::kDone) return false;
  if (g_tls.resume && t_tls->connections() > 1 && t_tls->resumed() == resumed_before) {
    error = "the session was not resumed";
    return false;
  }
  if (!g_tls.resume && t_tls->resumed() != resumed_before) {
    error = "a session was resumed in a run of full handshakes";
    return false;
  }
  reply.assign(text.view());
  return true;
}

// One request on a fresh connection; reply gets everything up to the close.
bool send_request(const std::string& line, std::string& reply) {
  std::string error;
  if (!g_tls.options.enabled ? bench::exchange(g_port, line, reply, error)
                       : tls_exchange(line, reply, error))
    return true;
  note_error(error);
  return false;
}

void add_field(std::string& line, std::string_view key, std::string_view value) {
  line += kSep;
  line += key;
  line += kSep;
  line += value;
}

// UPSERT_PART of a disk with 14 fields, as discovery reports an NVMe disk.
std::string disk_upsert(int64_t server, std::string_view serial, int64_t index, int64_t speed) {
  const std::string dev = "nvme" + std::to_string(index) + "n1";
  std::string line = "UPSERT_PART";
  line += kSep;
  line += "disk";
  line += kSep;
  line += std::to_string(server);
  add_field(line, "age_years", "-1");
  add_field(line, "connection_speed_mbps", "3500");
  add_field(line, "connection_type", "nvme");
  add_field(line, "device_name", dev);
  add_field(line, "disk_size_gb", "960");
  add_field(line, "disk_speed_mbps", std::to_string(speed));
  add_field(line, "disk_type", "nvme");
  add_field(line, "manufacturer", "Samsung");
  add_field(line, "model", "SAMSUNG MZQL2960HCJR-00A07");
  add_field(line, "partition_ids",
            dev + "p1" + kList + dev + "p2" + kList + dev + "p3");
  add_field(line, "partition_sizes_gb", std::string("1") + kList + "64" + kList + "895");
  add_field(line, "serial", serial);
  add_field(line, "vm_hostnames", "");
  add_field(line, "vm_server_ids", "");
  line += '\n';
  return line;
}

std::string shown(const std::string& reply) {
  std::string out;
  for (char c : reply.substr(0, 120)) {
    if (c == '\n') out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20) out += '.';
    else out += c;
  }
  return out;
}

struct ClientStats {
  std::vector<uint32_t> latency_us;
  int64_t inserts = 0, updates = 0, errors = 0;
};

// One upserting client: its own server, serials tagged with the run. An
// update gives disk_speed_mbps the request's number, or with change false
// leaves it at 0.
class UpsertClient {
 public:
  UpsertClient(int64_t server, int client, int insert_every, const std::string& tag,
               bool change = true, bool cycle = false)
      : server_(server), insert_every_(insert_every), change_(change), cycle_(cycle),
        rng_(static_cast<uint32_t>(client) * 7919u + 1u),
        prefix_("BENCH-" + tag + "-" + std::to_string(client) + "-") {}

  // Sends request number i; false when it failed.
  bool request(int64_t i, ClientStats& stats, std::string& reply) {
    return send(ids_.empty() || i % insert_every_ == 0, i, stats, reply);
  }
  // Inserts one more disk.
  bool insert_next(ClientStats& stats, std::string& reply) { return send(true, 0, stats, reply); }

 private:
  bool send(bool insert, int64_t i, ClientStats& stats, std::string& reply) {
    const size_t disk = insert  ? ids_.size()
                        : cycle_ ? static_cast<size_t>(i) % ids_.size()
                                 : std::uniform_int_distribution<size_t>(0, ids_.size() - 1)(rng_);
    const std::string line = disk_upsert(server_, prefix_ + std::to_string(disk),
                                         static_cast<int64_t>(disk), change_ ? i : 0);
    const int64_t start = now_ns();
    if (!send_request(line, reply)) return false;
    stats.latency_us.push_back(static_cast<uint32_t>((now_ns() - start) / 1000));
    const int64_t id = bench::part_id_of(reply);
    if (id == 0) {
      note_error("unexpected reply: " + shown(reply));
      return false;
    }
    if (insert) {
      if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) {
        note_error("an insert matched an existing part: id " + std::to_string(id));
        return false;
      }
      ids_.push_back(id);
      ++stats.inserts;
    } else {
      if (ids_[disk] != id) {
        note_error("an update of part " + std::to_string(ids_[disk]) + " answered part " +
                   std::to_string(id));
        return false;
      }
      ++stats.updates;
    }
    return true;
  }

  int64_t server_;
  int insert_every_;
  bool change_;
  bool cycle_;  // updates go round its disks in turn instead of at random
  std::mt19937 rng_;
  std::string prefix_;
  std::vector<int64_t> ids_;  // by disk index
};

// A machine of 29 parts as discovery reports them: 2 processors and their
// sockets, 8 modules in 12 slots, 2 disks, 2 network interfaces and a
// graphics adapter; serials of its own, by server.
struct MachinePart {
  std::string type;
  std::vector<std::pair<std::string, std::string>> fields;  // keys ascending
};

std::vector<MachinePart> bench_machine(int64_t server) {
  const std::string s = std::to_string(server);
  std::vector<MachinePart> parts;
  for (int i = 1; i <= 2; ++i) {
    const std::string socket = "CPU" + std::to_string(i);
    parts.push_back({"cpu", {{"bus_speed_mhz", "100"}, {"cache_l1_kb", "1280"}, {"cache_l2_kb", "20480"},
                             {"cache_l3_kb", "28160"}, {"cores", "20"}, {"manufacturer", "Intel(R) Corporation"},
                             {"max_speed_ghz", "4.000"}, {"name", "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz"},
                             {"socket_designation", socket}, {"socket_type", "Socket LGA3647-1"},
                             {"speed_ghz", "2.100"}, {"threads", "40"}, {"voltage_v", "1.6"}}});
    parts.push_back({"cpu_slot", {{"form_factor", "Socket LGA3647-1"}, {"installed_cpu_id", "NULL"},
                                  {"socket_designation", socket}}});
  }
  for (int i = 0; i < 12; ++i) {
    const std::string locator = std::string("DIMM_") + static_cast<char>('A' + i) + "1";
    if (i < 8)
      parts.push_back({"memory_stick", {{"bandwidth_mbps", "23464"}, {"data_width_bits", "64"},
                                        {"form_factor", "DIMM"}, {"locator", locator},
                                        {"manufacturer", "Samsung"}, {"memory_type", "DDR4"},
                                        {"other_info", "DDR4 DIMM"}, {"part_number", "M393A4K40CB2-CVF"},
                                        {"rank", "2"}, {"serial", "M" + s + "-" + std::to_string(i)},
                                        {"size_mb", "32768"}, {"speed_mhz", "2933"}}});
    parts.push_back({"memory_slot", {{"allowed_size_mb", "131072"}, {"allowed_speed_mhz", "2933"},
                                     {"installed_stick_id", "NULL"}, {"locator", locator}}});
  }
  for (int i = 0; i < 2; ++i) {
    const std::string dev = std::string("sd") + static_cast<char>('a' + i);
    parts.push_back({"disk", {{"age_years", "-1"}, {"connection_speed_mbps", "1200"}, {"connection_type", "sas"},
                              {"device_name", dev}, {"disk_size_gb", "7452"}, {"disk_speed_mbps", "0"},
                              {"disk_type", "hdd"}, {"manufacturer", "HGST"}, {"model", "HUH721008AL5200"},
                              {"partition_ids", dev + "1" + kList + dev + "2"},
                              {"partition_sizes_gb", std::string("1") + kList + "7451"},
                              {"serial", "D" + s + "-" + std::to_string(i)}, {"vm_hostnames", ""},
                              {"vm_server_ids", ""}}});
    parts.push_back({"nic", {{"age_years", "-1"}, {"connection_speed_mbps", "10000"},
                             {"connection_type", "ethernet"}, {"dhcp", "false"},
                             {"ip_addresses", "10.40.0." + std::to_string(server % 250) + "/24"},
                             {"mac_address", "3c:ec:ef:00:" + std::to_string(10 + i) + ":" +
                                                 std::to_string(10 + server % 89)},
                             {"manufacturer", "Intel Corporation"},
                             {"model", "Ethernet Controller X710 for 10GbE SFP+"},
                             {"name", "eno" + std::to_string(i + 1)}}});
  }
  parts.push_back({"gpu", {{"manufacturer", "ASPEED Technology, Inc."}, {"model", "ASPEED Graphics Family"},
                           {"serial", "0000:03:00.0"}}});
  return parts;
}

constexpr const char* kMachineTypes = "memory_stick,memory_slot,cpu,cpu_slot,disk,nic,gpu";

std::string sync_line(int64_t server, const std::vector<MachinePart>& parts) {
  std::string line = "SYNC_MACHINE";
  line += kSep + std::to_string(server) + kSep + kMachineTypes + kSep + std::to_string(parts.size());
  for (const MachinePart& p : parts) {
    line += kSep + p.type + kSep + std::to_string(p.fields.size());
    for (const auto& [k, v] : p.fields) add_field(line, k, v);
  }
  return line + '\n';
}

std::string upsert_line(int64_t server, const MachinePart& p) {
  std::string line = "UPSERT_PART";
  line += kSep + p.type + kSep + std::to_string(server);
  for (const auto& [k, v] : p.fields) add_field(line, k, v);
  return line + '\n';
}

// One machine's client: its 29 parts stored once, then sent unchanged.
class MachineClient {
 public:
  MachineClient(int64_t server, bool sync) : server_(server), sync_(sync) {
    const std::vector<MachinePart> parts = bench_machine(server);
    sync_line_ = sync_line(server, parts);
    for (const MachinePart& p : parts) upsert_lines_.push_back(upsert_line(server, p));
    std::string reply;
    if (!send_request(sync_line_, reply) || reply.compare(0, 3, "OK\n") != 0) {
      note_error("storing the machine failed: " + shown(reply));
      return;
    }
    // The parts' ids, in the order of the request.
    for (size_t at = reply.find('\n', 3) + 1; reply.compare(at, 4, "END\n") != 0;
         at = reply.find('\n', at) + 1)
      ids_.push_back(std::atoll(reply.c_str() + reply.find(kSep, at) + 1));
  }

  bool request(int64_t i, ClientStats& stats, std::string& reply) {
    if (ids_.size() != upsert_lines_.size()) return false;
    const size_t part = static_cast<size_t>(i) % upsert_lines_.size();
    const int64_t start = now_ns();
    if (!send_request(sync_ ? sync_line_ : upsert_lines_[part], reply)) return false;
    stats.latency_us.push_back(static_cast<uint32_t>((now_ns() - start) / 1000));
    const bool ok = sync_ ? reply.compare(0, kUnchanged.size(), kUnchanged) == 0 &&
                                reply.compare(reply.size() - 4, 4, "END\n") == 0
                          : bench::part_id_of(reply) == ids_[part];
    if (!ok) note_error("unexpected reply: " + shown(reply));
    ++stats.updates;
    return ok;
  }

  static constexpr std::string_view kUnchanged =
      "OK\nsync\x01" "added\x01" "0\x01updated\x01" "0\x01unchanged\x01" "29\x01moved\x01" "0\x01"
      "retired\x01" "0\x01revived\x01" "0\n";

 private:
  int64_t server_;
  bool sync_;
  std::string sync_line_;
  std::vector<std::string> upsert_lines_;
  std::vector<int64_t> ids_;
};

void print_latencies(const char* prefix, std::vector<uint32_t>& all) {
  const uint32_t p50 = bench::percentile(all, 0.50);
  const uint32_t p99 = bench::percentile(all, 0.99);
  const uint32_t max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  std::printf(" %sp50_us=%u %sp99_us=%u %smax_us=%u", prefix, p50, prefix, p99, prefix, max);
}

// Client processes (--processes N): the clients run as threads of N
// processes, as a fleet's clients are processes of their own, rather than of
// one (whose threads share the TLS library's locks and caches).
int g_processes = 1;

// What the clients of one process did.
struct Totals {
  double elapsed = 0;
  int64_t inserts = 0, updates = 0, errors = 0;
  std::vector<uint32_t> latency_us;
};

// Runs the clients first, first + every, ... below clients as threads until
// the deadline or their share of the request budget (one every-th); each
// thread's step(i, stats, reply) sends one request.
template <typename MakeStep, typename BeforeStart>
Totals run_threads(int first, int every, int clients, double seconds, int64_t max_requests,
                   MakeStep& make_step, BeforeStart before_start) {
  const int count = (clients - first + every - 1) / every;
  std::vector<ClientStats> stats(static_cast<size_t>(count));
  const int64_t share = max_requests / every + (first < max_requests % every ? 1 : 0);
  Totals t;
  t.elapsed = bench::run_clients_together(
      count, share, static_cast<int64_t>(seconds * 1e9),
      [&](int k) {
        ClientStats& s = stats[static_cast<size_t>(k)];
        s.latency_us.reserve(
            static_cast<size_t>(std::min<int64_t>(max_requests / clients + 16, 1 << 16)));
        return [&s, step = make_step(first + k * every), reply = std::string()](int64_t i) mutable {
          if (step(i, s, reply)) return true;
          ++s.errors;
          return false;
        };
      },
      before_start);
  for (auto& s : stats) {
    t.latency_us.insert(t.latency_us.end(), s.latency_us.begin(), s.latency_us.end());
    t.inserts += s.inserts;
    t.updates += s.updates;
    t.errors += s.errors;
  }
  return t;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The clients as g_processes processes, started together: each reports
// ready on its pipe, waits for the go, and sends its totals and first error
// back. False when a process failed to report.
template <typename MakeStep>
bool run_processes(int clients, double seconds, int64_t max_requests, MakeStep& make_step,
                   Totals& all) {
  int go[2];
  if (::pipe(go) != 0) return false;
  std::vector<int> from;
  std::vector<pid_t> pids;
  for (int k = 0; k < g_processes; ++k) {
    int out[2];
    if (::pipe(out) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      Totals t = run_threads(k, g_processes, clients, seconds, max_requests, make_step, [&] {
        char c = 'r';
        write_all(out[1], &c, 1);
        read_all(go[0], &c, 1);
      });
      const uint64_t head[5] = {static_cast<uint64_t>(t.inserts), static_cast<uint64_t>(t.updates),
                                static_cast<uint64_t>(t.errors), t.latency_us.size(),
                                g_first_error.size()};
      const bool ok = write_all(out[1], &t.elapsed, sizeof t.elapsed) &&
                      write_all(out[1], head, sizeof head) &&
                      write_all(out[1], t.latency_us.data(), t.latency_us.size() * sizeof(uint32_t)) &&
                      write_all(out[1], g_first_error.data(), g_first_error.size());
      std::fflush(stdout);
      ::_exit(ok ? 0 : 3);
    }
    ::close(out[1]);
    from.push_back(out[0]);
    pids.push_back(pid);
  }
  ::close(go[0]);
  bool ok = true;
  for (int fd : from) {
    char c;
    ok = ok && read_all(fd, &c, 1);
  }
  const std::string gos(static_cast<size_t>(g_processes), 'g');
  ok = ok && write_all(go[1], gos.data(), gos.size());
  ::close(go[1]);
  for (int fd : from) {
    double elapsed = 0;
    uint64_t head[5] = {};
    if (ok && read_all(fd, &elapsed, sizeof elapsed) && read_all(fd, head, sizeof head)) {
      all.elapsed = std::max(all.elapsed, elapsed);
      all.inserts += static_cast<int64_t>(head[0]);
      all.updates += static_cast<int64_t>(head[1]);
      all.errors += static_cast<int64_t>(head[2]);
      const size_t n = all.latency_us.size();
      all.latency_us.resize(n + head[3]);
      std::string error(head[4], '\0');
      ok = read_all(fd, all.latency_us.data() + n, head[3] * sizeof(uint32_t)) &&
           read_all(fd, error.data(), error.size());
      if (!error.empty()) note_error(error);
    } else {
      ok = false;
    }
    ::close(fd);
  }
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

// Runs CLIENTS clients until the deadline or the request budget, and prints
// what they did.
template <typename MakeStep>
int run_clients(int clients, double seconds, int64_t max_requests, MakeStep make_step,
                int parts_per_request = 1) {
  Totals all;
  if (g_processes <= 1) {
    all = run_threads(0, 1, clients, seconds, max_requests, make_step, [] {});
  } else if (!run_processes(clients, seconds, max_requests, make_step, all)) {
    std::fprintf(stderr, "bench_load: a client process failed\n");
    return 1;
  }
  const auto done = static_cast<int64_t>(all.latency_us.size());
  std::printf("clients=%d requests=%lld inserts=%lld updates=%lld errors=%lld seconds=%.3f rate=%.1f",
              clients, static_cast<long long>(done), static_cast<long long>(all.inserts),
              static_cast<long long>(all.updates), static_cast<long long>(all.errors), all.elapsed,
              static_cast<double>(done) / all.elapsed);
  if (g_processes > 1) std::printf(" processes=%d", g_processes);
  print_latencies("", all.latency_us);
  std::printf(" parts_rate=%.1f\n", static_cast<double>(done * parts_per_request) / all.elapsed);
  if (all.errors > 0) std::fprintf(stderr, "bench_load: %s\n", g_first_error.c_str());
  return all.errors > 0 ? 1 : 0;
}

int cmd_setup(int servers) {
  std::string reply;
  for (int i = 1; i <= servers; ++i) {
    std::string line = "ADD_SERVER";
    line += kSep;
    line += "bench-host-" + std::to_string(i);
    line += kSep;
    line += "bench-host-" + std::to_string(i) + ".example.com";
    line += kSep;
    line += "rack " + std::to_string(i % 8);
    line += kSep;
    line += "load generator";
    line += '\n';
    if (!send_request(line, reply) || reply.compare(0, 3, "OK\n") != 0) {
      std::fprintf(stderr, "bench_load: ADD_SERVER failed: %s %s\n", g_first_error.c_str(),
                   shown(reply).c_str());
      return 1;
    }
    std::printf("%lld\n", std::atoll(reply.c_str() + 3));
  }
  return 0;
}

// Holds CONNS connections open; every other one has sent part of a request.
std::vector<int> open_idle(int conns) {
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = bench::connect_loopback(g_port);
    if (fd < 0) {
      note_error(std::string("idle connect: ") + std::strerror(errno));
      break;
    }
    if (i % 2 == 1) {
      const char part[] = "UPSERT_PART\x01" "disk";
      if (::send(fd, part, sizeof part - 1, MSG_NOSIGNAL) < 0) note_error("idle send failed");
    }
    fds.push_back(fd);
  }
  return fds;
}

// The connections the server has neither answered nor closed.
int still_open(const std::vector<int>& fds) {
  int open = 0;
  for (int fd : fds) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  }
  return open;
}

// One LIST_PART_TYPES: a read, which waits for no sync or checkpoint, so
// its latency is the listener's and the reader's alone.
bool read_request(ClientStats& stats, std::string& reply) {
  static const std::string line = "LIST_PART_TYPES\n";
  const int64_t start = now_ns();
  if (!send_request(line, reply)) return false;
  stats.latency_us.push_back(static_cast<uint32_t>((now_ns() - start) / 1000));
  if (reply.compare(0, 3, "OK\n") != 0 || reply.size() < 7 ||
      reply.compare(reply.size() - 4, 4, "END\n") != 0) {
    note_error("unexpected reply: " + shown(reply));
    return false;
  }
  return true;
}

int cmd_idle(int conns, int requests, int64_t server) {
  UpsertClient client(server, 0, 4, "idle-" + std::to_string(::getpid()));
  ClientStats reads[2], upserts[2];  // without, with the idle connections
  std::string reply;
  std::vector<int> fds;
  int open_before = 0;
  for (int phase = 0; phase < 2; ++phase) {
    if (phase == 1) {
      fds = open_idle(conns);
      // Let the server accept them all before the first measured request.
      ::usleep(300000);
      open_before = still_open(fds);
    }
    for (int i = 0; i < requests; ++i) {
      if (!read_request(reads[phase], reply)) ++reads[phase].errors;
      if (!client.request(phase * requests + i, upserts[phase], reply)) ++upserts[phase].errors;
    }
  }
  const int open_after = still_open(fds);
  for (int fd : fds) ::close(fd);

  int64_t errors = 0;
  for (int phase = 0; phase < 2; ++phase) errors += reads[phase].errors + upserts[phase].errors;
  std::printf("idle=%d idle_open_before=%d idle_open_after=%d requests=%d errors=%lld", conns,
              open_before, open_after, requests, static_cast<long long>(errors));
  print_latencies("read_without_", reads[0].latency_us);
  print_latencies("read_with_", reads[1].latency_us);
  print_latencies("upsert_without_", upserts[0].latency_us);
  print_latencies("upsert_with_", upserts[1].latency_us);
  std::printf("\n");
  if (errors > 0) std::fprintf(stderr, "bench_load: %s\n", g_first_error.c_str());
  if (open_after != conns)
    std::fprintf(stderr, "bench_load: only %d of %d idle connections stayed open\n", open_after,
                 conns);
  return errors > 0 || open_after != conns ? 1 : 0;
}

void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--processes N] PORT setup SERVERS\n"
               "       %s PORT upsert CLIENTS SECONDS MAX_REQUESTS FIRST_SERVER SERVERS INSERT_EVERY TAG\n"
               "       %s PORT update CLIENTS SECONDS FIRST_SERVER SERVERS change|same TAG\n"
               "       %s PORT machine CLIENTS SECONDS FIRST_SERVER sync|upserts\n"
               "       %s PORT idle CONNS REQUESTS SERVER\n"
               "       %s PORT null CLIENTS SECONDS MAX_REQUESTS\n"
               "       %s PORT tls CA CERT KEY full|resume upsert ...\n",
               argv0, argv0, argv0, argv0, argv0, argv0, argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--processes") {
    g_processes = std::max(1, std::atoi(argv[2]));
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc < 4) return usage(argv[0]);
  g_port = static_cast<uint16_t>(std::atoi(argv[1]));
  std::signal(SIGPIPE, SIG_IGN);
  if (std::string(argv[2]) == "tls") {
    if (argc < 9) return usage(argv[0]);
    g_tls.options = {true, argv[3], argv[4], argv[5]};
    g_tls.resume = std::string(argv[6]) == "resume";
    // The rest as if without "tls CA CERT KEY MODE".
    for (int i = 7; i < argc; ++i) argv[i - 5] = argv[i];
    argc -= 5;
  }
  const std::string cmd = argv[2];
  raise_descriptor_limit();
  if (cmd == "setup" && argc == 4) return cmd_setup(std::atoi(argv[3]));
  if (cmd == "upsert" && argc == 10) {
    const int clients = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const int64_t max_requests = std::atoll(argv[5]);
    const int64_t first_server = std::atoll(argv[6]);
    const int servers = std::max(1, std::atoi(argv[7]));
    const int insert_every = std::max(1, std::atoi(argv[8]));
    const std::string tag = argv[9];
    return run_clients(clients, seconds, max_requests, [&](int c) {
      auto client =
          std::make_shared<UpsertClient>(first_server + c % servers, c, insert_every, tag);
      return [client](int64_t i, ClientStats& s, std::string& reply) {
        return client->request(i, s, reply);
      };
    });
  }
  if (cmd == "update" && argc == 9) {
    const int clients = std::atoi(argv[3]);
    const int64_t first_server = std::atoll(argv[5]);
    const int servers = std::max(1, std::atoi(argv[6]));
    const bool change = std::string(argv[7]) == "change";
    const std::string tag = argv[7] + std::string("-") + argv[8];
    constexpr int kDisks = 512;
    return run_clients(clients, std::atof(argv[4]), INT64_MAX, [&](int c) {
      auto client = std::make_shared<UpsertClient>(first_server + c % servers, c, INT32_MAX, tag,
                                                   change, true);
      // The disks inserted before the clock starts: request 0 inserts.
      ClientStats untimed;
      std::string reply;
      for (int d = 0; d < kDisks; ++d) client->insert_next(untimed, reply);
      return [client](int64_t i, ClientStats& s, std::string& reply) {
        return client->request(i + 1, s, reply);
      };
    });
  }
  if (cmd == "machine" && argc == 7) {
    const bool sync = std::string(argv[6]) == "sync";
    const int64_t first_server = std::atoll(argv[5]);
    return run_clients(
        std::atoi(argv[3]), std::atof(argv[4]), INT64_MAX,
        [&](int c) {
          auto client = std::make_shared<MachineClient>(first_server + c, sync);
          return [client](int64_t i, ClientStats& s, std::string& reply) {
            return client->request(i, s, reply);
          };
        },
        sync ? 29 : 1);
  }
  if (cmd == "idle" && argc == 6)
    return cmd_idle(std::atoi(argv[3]), std::atoi(argv[4]), std::atoll(argv[5]));
  if (cmd == "null" && argc == 6) {
    const std::string line = disk_upsert(1, "BENCH-null", 0, 0);
    return run_clients(std::atoi(argv[3]), std::atof(argv[4]), std::atoll(argv[5]), [&](int) {
      return [&line](int64_t, ClientStats& s, std::string& reply) {
        const int64_t start = now_ns();
        if (!send_request(line, reply)) return false;
        s.latency_us.push_back(static_cast<uint32_t>((now_ns() - start) / 1000));
        if (reply != "OK\nEND\n") {
          note_error("unexpected reply: " + shown(reply));
          return false;
        }
        return true;
      };
    });
  }
  return usage(argv[0]);
}
