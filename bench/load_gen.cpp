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
//   bench_load PORT idle CONNS REQUESTS SERVER
//       REQUESTS pairs of a read (LIST_PART_TYPES) and an upsert on SERVER,
//       one request after another; then CONNS connections opened and held
//       (half of them having sent the start of a request without its line
//       feed), the same again while they are open, then a check that they
//       are all still open.
//   bench_load PORT null CLIENTS SECONDS MAX_REQUESTS
//       like upsert, but the reply expected is "OK\nEND\n" (the null server).
//   bench_load PORT tls CA CERT KEY full|resume upsert ...
//       upsert over TLS, as rosterctl speaks it (OpenSSL, the server
//       verified against CA, CERT and KEY presented): "full" makes a full
//       handshake on every connection, "resume" resumes the session the
//       client's previous connection got, as discover does.
//
// Output: one line of name=value pairs (rates in requests per second,
// latencies in microseconds, from before connect to the end of the reply).
// Exit status 1 when any request failed or a reply was wrong.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
  std::string ca, cert, key;
  bool resume = false;
};
TlsRun g_tls;

// One client thread's TLS: its context and the session to resume.
struct ThreadTls {
  SSL_CTX* ctx = nullptr;
  SSL_SESSION* session = nullptr;
  ~ThreadTls() {
    if (session) SSL_SESSION_free(session);
    if (ctx) SSL_CTX_free(ctx);
  }
};
thread_local ThreadTls t_tls;

int keep_session(SSL* ssl, SSL_SESSION* s) {
  (void)ssl;
  if (!g_tls.resume) return 0;
  if (t_tls.session) SSL_SESSION_free(t_tls.session);
  t_tls.session = s;
  return 1;
}

std::string tls_error(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

bool tls_exchange(const std::string& line, std::string& reply, std::string& error) {
  if (t_tls.ctx == nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    t_tls.ctx = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");  // rosterctl's (client/tls.cpp)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, g_tls.ca.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, g_tls.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, g_tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      error = tls_error("tls files");
      return false;
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_session);
  }
  const int fd = bench::connect_loopback(g_port);
  if (fd < 0) {
    error = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;  // as rosterctl does
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(t_tls.ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  if (g_tls.resume && t_tls.session) SSL_set_session(ssl, t_tls.session);
  bool ok = SSL_connect(ssl) == 1;
  if (!ok) error = tls_error("handshake");
  if (ok && g_tls.resume && t_tls.session && !SSL_session_reused(ssl)) {
    error = "the session was not resumed";
    ok = false;
  }
  if (ok && SSL_write(ssl, line.data(), static_cast<int>(line.size())) <= 0) {
    error = tls_error("write");
    ok = false;
  }
  reply.clear();
  char buf[16384];
  while (ok) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (SSL_get_error(ssl, n) != SSL_ERROR_ZERO_RETURN) {
      error = tls_error("read");
      ok = false;
    }
    break;
  }
  if (ok) SSL_shutdown(ssl);  // a session ended without it cannot be resumed
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

// One request on a fresh connection; reply gets everything up to the close.
bool exchange(const std::string& line, std::string& reply) {
  std::string error;
  if (g_tls.ca.empty() ? bench::exchange(g_port, line, reply, error)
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

// One upserting client: its own server, serials tagged with the run.
class UpsertClient {
 public:
  UpsertClient(int64_t server, int client, int insert_every, const std::string& tag)
      : server_(server), insert_every_(insert_every), rng_(static_cast<uint32_t>(client) * 7919u + 1u),
        prefix_("BENCH-" + tag + "-" + std::to_string(client) + "-") {}

  // Sends request number i; false when it failed.
  bool request(int64_t i, ClientStats& stats, std::string& reply) {
    const bool insert = ids_.empty() || i % insert_every_ == 0;
    const size_t disk = insert ? ids_.size() : std::uniform_int_distribution<size_t>(0, ids_.size() - 1)(rng_);
    const std::string line =
        disk_upsert(server_, prefix_ + std::to_string(disk), static_cast<int64_t>(disk), i);
    const int64_t start = now_ns();
    if (!exchange(line, reply)) return false;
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

 private:
  int64_t server_;
  int insert_every_;
  std::mt19937 rng_;
  std::string prefix_;
  std::vector<int64_t> ids_;  // by disk index
};

void print_latencies(const char* prefix, std::vector<uint32_t>& all) {
  const uint32_t p50 = bench::percentile(all, 0.50);
  const uint32_t p99 = bench::percentile(all, 0.99);
  const uint32_t max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  std::printf(" %sp50_us=%u %sp99_us=%u %smax_us=%u", prefix, p50, prefix, p99, prefix, max);
}

// Runs CLIENTS threads until the deadline or the request budget; each
// thread's step(i, stats, reply) sends one request.
template <typename MakeStep>
int run_clients(int clients, double seconds, int64_t max_requests, MakeStep make_step) {
  std::vector<ClientStats> stats(static_cast<size_t>(clients));
  const double elapsed = bench::run_clients_together(
      clients, max_requests, static_cast<int64_t>(seconds * 1e9), [&](int c) {
        ClientStats& s = stats[static_cast<size_t>(c)];
        s.latency_us.reserve(
            static_cast<size_t>(std::min<int64_t>(max_requests / clients + 16, 1 << 16)));
        return [&s, step = make_step(c), reply = std::string()](int64_t i) mutable {
          if (step(i, s, reply)) return true;
          ++s.errors;
          return false;
        };
      });

  std::vector<uint32_t> all;
  int64_t inserts = 0, updates = 0, errors = 0;
  for (auto& s : stats) {
    all.insert(all.end(), s.latency_us.begin(), s.latency_us.end());
    inserts += s.inserts;
    updates += s.updates;
    errors += s.errors;
  }
  const auto done = static_cast<int64_t>(all.size());
  std::printf("clients=%d requests=%lld inserts=%lld updates=%lld errors=%lld seconds=%.3f rate=%.1f",
              clients, static_cast<long long>(done), static_cast<long long>(inserts),
              static_cast<long long>(updates), static_cast<long long>(errors), elapsed,
              static_cast<double>(done) / elapsed);
  print_latencies("", all);
  std::printf("\n");
  if (errors > 0) std::fprintf(stderr, "bench_load: %s\n", g_first_error.c_str());
  return errors > 0 ? 1 : 0;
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
    if (!exchange(line, reply) || reply.compare(0, 3, "OK\n") != 0) {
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
  if (!exchange(line, reply)) return false;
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
               "usage: %s PORT setup SERVERS\n"
               "       %s PORT upsert CLIENTS SECONDS MAX_REQUESTS FIRST_SERVER SERVERS INSERT_EVERY TAG\n"
               "       %s PORT idle CONNS REQUESTS SERVER\n"
               "       %s PORT null CLIENTS SECONDS MAX_REQUESTS\n"
               "       %s PORT tls CA CERT KEY full|resume upsert ...\n",
               argv0, argv0, argv0, argv0, argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage(argv[0]);
  g_port = static_cast<uint16_t>(std::atoi(argv[1]));
  std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write()
  if (std::string(argv[2]) == "tls") {
    if (argc < 9) return usage(argv[0]);
    g_tls = {argv[3], argv[4], argv[5], std::string(argv[6]) == "resume"};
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
  if (cmd == "idle" && argc == 6)
    return cmd_idle(std::atoi(argv[3]), std::atoi(argv[4]), std::atoll(argv[5]));
  if (cmd == "null" && argc == 6) {
    const std::string line = disk_upsert(1, "BENCH-null", 0, 0);
    return run_clients(std::atoi(argv[3]), std::atof(argv[4]), std::atoll(argv[5]), [&](int) {
      return [&line](int64_t, ClientStats& s, std::string& reply) {
        const int64_t start = now_ns();
        if (!exchange(line, reply)) return false;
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
