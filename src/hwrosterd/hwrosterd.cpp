// Start-up and shutdown: settings, descriptor limit, database, listeners,
// signals.
#include "hwrosterd/hwrosterd.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include "hwrosterd/notify.h"
#include "hwrosterd/options.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "server/server.h"
#include "store/store.h"
#include "tls/tls.h"
#include "version/version.h"
#include "web/web.h"

namespace {

constexpr int kReaders = 4;
// Blocks from this size up (a listing's reply, megabytes for a large
// server) are mapped for themselves and go back to the system when freed.
// Otherwise the C library raises its own threshold after the first such
// free and keeps the memory in each thread's arena: a few listings on the
// reader threads held over 60 MiB (bench/run).
constexpr int kMmapThresholdBytes = 256 * 1024;
// Descriptors besides the connections: standard streams, the listener,
// epoll, eventfd, signalfd, with room to spare, and the database's: a
// socket for each PostgreSQL connection, or for each SQLite connection the
// database, its WAL and shared-memory files.
rlim_t spare_descriptors(const Settings& s, bool pg) {
  return 16 + (pg ? static_cast<rlim_t>(s.db_connections) : 3 * (kReaders + 1));
}

StoreOptions store_options(const Settings& s) {
  StoreOptions o;
  o.readers = kReaders;
  o.connections = s.db_connections;
  return o;
}

// Raises the soft limit on open files as far as max_connections on each of
// the listeners needs (up to the hard limit); with a lower hard limit, fewer
// connections are served.
void fit_descriptor_limit(int& max_connections, int listeners, rlim_t spare) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t need = static_cast<rlim_t>(max_connections) * static_cast<rlim_t>(listeners) + spare;
  if (lim.rlim_cur >= need) return;
  rlim_t hard = lim.rlim_max;
  lim.rlim_cur = hard == RLIM_INFINITY || hard >= need ? need : hard;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur >= need) return;
  int fit = lim.rlim_cur > spare ? static_cast<int>((lim.rlim_cur - spare) / static_cast<rlim_t>(listeners)) : 1;
  if (fit < 1) fit = 1;
  log_line(LogLevel::kWarning,
           "the open file limit (%llu) is too low for --max-connections %d: "
           "serving at most %d connections at once",
           static_cast<unsigned long long>(lim.rlim_cur), max_connections, fit);
  max_connections = fit;
}

}  // namespace

int run_hwrosterd(const std::vector<std::string>& args) {
  OptionsResult opts = parse_options(args);
  if (!opts.ok) {
    log_line(LogLevel::kError, "%s", opts.error.c_str());
    return 1;
  }
  const Settings& s = opts.settings;
  if (s.help) {
    std::fputs(kHwrosterdHelp, stdout);
    return 0;
  }
  if (s.version) {
    std::printf("%s\n", version_line("hwrosterd").c_str());
    return 0;
  }
  const bool pg = is_postgres_uri(s.db);

  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);

  std::string error;
  std::unique_ptr<TlsContext> tls;
  if (!s.tls_cert.empty()) {
    if (std::string warning = key_file_warning(s.tls_key); !warning.empty())
      log_line(LogLevel::kWarning, "%s", warning.c_str());
    tls = TlsContext::load({s.tls_cert, s.tls_key, s.tls_client_ca, s.tls_crl}, error);
    if (!tls) {
      log_line(LogLevel::kError, "%s", error.c_str());
      return 1;
    }
  }

  // Signals arrive through a descriptor in the event loop; every thread
  // started from here on inherits the mask.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    log_line(LogLevel::kError, "signalfd: %s", std::strerror(errno));
    return 1;
  }

  LineSettings ls;
  ls.request_timeout_ms = s.request_timeout * 1000;
  ls.max_connections = s.max_connections;
  ls.allow = s.allow;
  ls.log_writes = s.log_writes;
  HttpSettings hs;
  // The web view's reads may take all but one of the store's readers or
  // database connections.
  hs.max_jobs = pg ? std::max(1, s.db_connections - 1) : kReaders - 1;
  const rlim_t spare =
      spare_descriptors(s, pg) + (s.http ? static_cast<rlim_t>(http_spare_descriptors(hs)) : 0);
  fit_descriptor_limit(ls.max_connections, s.http ? 2 : 1, spare);
  static_cast<ListenerSettings&>(hs) = static_cast<const ListenerSettings&>(ls);

  // The counters are kept when something can read them: /metrics, on the
  // web view's listener.
  std::unique_ptr<Metrics> metrics;
  if (s.http) metrics = std::make_unique<Metrics>(line_verbs(), build_info());
  ls.metrics = metrics.get();
  hs.metrics = metrics.get();

  hs.tls = tls.get();
  StoreOptions so = store_options(s);
  if (metrics) so.commit_groups = &metrics->commit_group_writes;
  std::unique_ptr<Store> store = open_store(s.db, so, error);
  if (!store) {
    log_line(LogLevel::kError, "%s", error.c_str());
    return 1;
  }
  const Access access{tls.get(), s.admins};
  std::unique_ptr<LineServer> listener =
      LineServer::open(s.listen, s.listen_text, ls, access, *store, error);
  if (!listener) {
    log_line(LogLevel::kError, "%s", error.c_str());
    return 1;
  }

  std::unique_ptr<HttpServer> http;
  if (s.http) {
    http = HttpServer::open(*s.http, s.http_text, hs, *store, error);
    if (!http) {
      log_line(LogLevel::kError, "%s", error.c_str());
      return 1;
    }
  }

  // Old changes go in the background.
  std::unique_ptr<HistoryRetention> retention;
  if (s.history_days > 0) retention = std::make_unique<HistoryRetention>(*store, s.history_days);

  const std::string address = listener->address();
  const StoreWorkers workers = store_workers(s.db, so);
  log_line(LogLevel::kInfo,
           "%s serving %s on %s (schema version %d, %d %s, at most %d connections%s)",
           version_line("hwrosterd").c_str(), shown_db(s.db).c_str(), address.c_str(),
           kSchemaVersion, workers.count, workers.what, ls.max_connections,
           !tls ? "" : tls->client_auth() ? ", TLS with client certificates" : ", TLS");
  std::printf("listening on %s\n", address.c_str());
  if (http) {
    const std::string web = http->address();
    log_line(LogLevel::kInfo, "serving the web view on %s (read only%s)", web.c_str(),
             tls ? ", HTTPS" : "");
    std::printf("http listening on %s\n", web.c_str());
  }
  std::fflush(stdout);
  // Both listeners are open and said so: the service manager may start what
  // waits for the server.
  notify_service("READY=1");

  // SIGHUP: new connections get the files as they are now; those open keep
  // what they started with.
  const std::function<void()> reload = [&tls] {
    if (!tls) {
      log_line(LogLevel::kWarning, "SIGHUP: no TLS files to load again");
      return;
    }
    std::string why;
    if (tls->reload(why))
      log_line(LogLevel::kInfo, "loaded the TLS files again");
    else
      log_line(LogLevel::kError, "loading the TLS files again failed, keeping the ones in use: %s",
               why.c_str());
  };
  listener->run(signal_fd, reload, [] { notify_service("STOPPING=1"); });

  // The web view's reads and the retention's deletes run on the store: they
  // stop first.
  if (http) http->stop();
  retention.reset();
  store->stop();
  store.reset();  // closes the database
  listener.reset();
  ::close(signal_fd);
  log_line(LogLevel::kInfo, "stopped");
  return 0;
}

BuildInfo build_info() { return {std::string(project_version()), std::string(build_commit())}; }

void hide_secrets(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) hide_uri_secrets(argv[i]);
}

