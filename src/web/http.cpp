#include "web/web.h"

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log/log.h"
#include "metrics/metrics.h"
#include "net/net.h"
#include "store/store.h"
#include "tls/tls.h"

namespace {

constexpr int kReapEveryMs = 100;  // deadlines are checked this often

// Every answer carries these.
constexpr std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"Content-Security-Policy", "default-src 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};

// One TCP connection (MHD's socket context).
struct Conn {
  int fd = -1;
  // When the peer must have sent its request head or taken its answer;
  // 0 while the answer is being made.
  std::atomic<int64_t> deadline{0};
  bool reaped = false;  // under Impl::mu
  std::string target;   // the raw request target of the current request
};

// One request (MHD's request context).
struct Call {
  Conn* conn = nullptr;
  bool waiting = false;  // a job reads for it; the connection is suspended
  bool ready = false;    // the job is done: the answer is made
  WebResponse answer;
};

// The TLS context of the web view's HTTPS: GnuTLS asks for the server's
// certificate through a callback without a pointer of its own, and one
// process serves one web view.
std::atomic<const TlsContext*> g_https{nullptr};

int https_certificate(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*,
                      int, gnutls_pcert_st** pcert, unsigned int* pcert_length,
                      gnutls_privkey_t* key) {
  const TlsContext* tls = g_https.load();
  if (tls == nullptr) return -1;
  tls->certificate(pcert, pcert_length, key);
  return 0;
}

// With client certificates: whether the connection's client presented a
// good one (the check of the line protocol's, against the files as last
// loaded). Refusals are logged with the peer.
bool client_allowed(const TlsContext& tls, MHD_Connection* connection, std::string& why) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  std::string identity;
  if (info != nullptr && info->tls_session != nullptr &&
      check_client_certificate(*tls.current(), static_cast<gnutls_session_t>(info->tls_session),
                               identity, why))
    return true;
  if (info == nullptr || info->tls_session == nullptr) why = "no TLS session";
  const MHD_ConnectionInfo* peer =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  log_line(LogLevel::kWarning, "refused http request from %s: %s",
           peer && peer->client_addr ? endpoint_text(peer->client_addr).c_str() : "a peer",
           why.c_str());
  return false;
}

Conn* conn_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Conn*>(info->socket_context) : nullptr;
}

void free_body(void* body) { delete static_cast<std::string*>(body); }

}  // namespace

// The reads of one request, and its answer made on the store's reader:
// one queue serves every request in turn there, where an event thread would
// render the pages of its own connections one after another.
class PageJob final : public WebJob {
 public:
  PageJob(HttpServer::Impl& impl, MHD_Connection* connection, Call& call)
      : impl_(impl), connection_(connection), call_(call) {}
  void finish() override;

 private:
  HttpServer::Impl& impl_;
  MHD_Connection* connection_;
  Call& call_;
};

struct HttpServer::Impl {
  HttpSettings settings;
  Store* store = nullptr;
  int listen_fd = -1;
  MHD_Daemon* daemon = nullptr;

  std::mutex mu;
  std::condition_variable changed;      // jobs and requests ended
  std::condition_variable reaper_wake;  // stopped
  std::set<Conn*> conns;
  int jobs = 0;      // submitted and not finished
  int running = 0;   // of those, on the store (the others are pending)
  std::deque<std::unique_ptr<Job>> pending;
  int requests = 0;  // heads read and answers not yet sent
  std::atomic<bool> stopping{false};  // set under mu
  bool stopped = false;
  std::thread reaper;
  std::string client_ca;  // HTTPS: the authority's certificates, for MHD

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  int64_t deadline() const { return monotonic_ms() + settings.request_timeout_ms; }

  // Connections past their deadline are shut down, which ends them in the
  // event loop as if the peer had gone. The connection's descriptor stays
  // open until MHD has said it closed (under mu), so it is never another's.
  void reap() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopped) {
      reaper_wake.wait_for(lock, std::chrono::milliseconds(kReapEveryMs));
      const int64_t now = monotonic_ms();
      for (Conn* c : conns) {
        const int64_t d = c->deadline.load();
        if (d == 0 || now < d || c->reaped) continue;
        if (settings.metrics) settings.metrics->http.timed_out.add();
        ::shutdown(c->fd, SHUT_RDWR);
        c->reaped = true;
      }
    }
  }

  MHD_Result answer(MHD_Connection* connection, Call& call, WebResponse&& r) {
    auto* body = new std::string(std::move(r.body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), free_body, body);
    if (response == nullptr) {
      delete body;
      return MHD_NO;
    }
    const std::string type(r.content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    for (const auto& [name, value] : kSecurityHeaders) MHD_add_response_header(response, name, value);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL,
                            r.cacheable ? "max-age=3600" : "no-cache");
    if (r.allow_header) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (call.conn) call.conn->deadline = deadline();
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  // MHD calls this when the request head is complete, again when its body
  // is (GET and HEAD have none), and again after a resume. An answer queued
  // at the first call ends the connection after it: only refusals are.
  MHD_Result on_request(MHD_Connection* connection, const char* method, size_t* upload_size,
                        void** req_cls) {
    auto* call = static_cast<Call*>(*req_cls);
    if (call == nullptr) {
      call = new Call;
      *req_cls = call;
      call->conn = conn_of(connection);
      {
        std::lock_guard<std::mutex> lock(mu);
        ++requests;
      }
      const std::string_view m = method;
      if (settings.tls != nullptr && settings.tls->client_auth()) {
        std::string why;
        if (!client_allowed(*settings.tls, connection, why)) {
          return answer(connection, *call,
                        web_error(403, call->conn && is_api_target(call->conn->target),
                                  "a client certificate from this site's authority is needed: " +
                                      why));
        }
      }
      if (m != "GET" && m != "HEAD") {
        WebRoute route;
        WebResponse response;
        route_request(m, call->conn ? call->conn->target : "", route, response);
        return answer(connection, *call, std::move(response));
      }
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if ((length != nullptr && std::string_view(length) != "0") ||
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                      MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) {
        return answer(connection, *call,
                      web_error(400, call->conn && is_api_target(call->conn->target),
                                "a request of this view has no body"));
      }
      return MHD_YES;
    }
    if (*upload_size != 0) {  // a body after all: the answer is queued already
      *upload_size = 0;
      return MHD_YES;
    }
    if (call->waiting) {
      if (!call->ready) return MHD_YES;
      call->waiting = false;
      return answer(connection, *call, std::move(call->answer));
    }
    WebRoute route;
    WebResponse response;
    if (!route_request(method, call->conn ? call->conn->target : "", route, response))
      return answer(connection, *call, std::move(response));
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) {
        return answer(connection, *call,
                      web_error(503, route.json, "the server is stopping"));
      }
      ++jobs;
    }
    auto job = std::make_unique<PageJob>(*this, connection, *call);
    job->route = std::move(route);
    call->waiting = true;
    if (call->conn) call->conn->deadline = 0;  // the job is bounded; the peer waits
    MHD_suspend_connection(connection);
    submit(std::move(job));
    return MHD_YES;
  }

  // Runs a job on the store, or queues it while max_jobs of them run there,
  // so that some of the store's readers are always left to the line
  // protocol.
  void submit(std::unique_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (running >= settings.max_jobs) {
        pending.push_back(std::move(job));
        return;
      }
      ++running;
    }
    store->submit(std::move(job));
  }

  // A job has finished on the store: the next one waiting takes its place.
  void job_done() {
    std::unique_ptr<Job> next;
    {
      std::lock_guard<std::mutex> lock(mu);
      --jobs;
      if (pending.empty()) {
        --running;
      } else {
        next = std::move(pending.front());
        pending.pop_front();
      }
    }
    changed.notify_all();
    if (next) store->submit(std::move(next));
  }

  void on_completed(MHD_Connection*, void** req_cls) {
    auto* call = static_cast<Call*>(*req_cls);
    if (call == nullptr) return;
    *req_cls = nullptr;
    if (call->conn) call->conn->deadline = deadline();  // for the next request
    delete call;
    {
      std::lock_guard<std::mutex> lock(mu);
      --requests;
    }
    changed.notify_all();
  }

  void on_connection(MHD_Connection* connection, void** socket_context,
                     MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* c = new Conn;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      c->fd = info ? info->connect_fd : -1;
      c->deadline = deadline();
      *socket_context = c;
      if (settings.metrics) {
        settings.metrics->http.accepted.add();
        settings.metrics->http.open.add(1);
      }
      std::lock_guard<std::mutex> lock(mu);
      conns.insert(c);
      return;
    }
    auto* c = static_cast<Conn*>(*socket_context);
    if (c == nullptr) return;
    if (settings.metrics) settings.metrics->http.open.add(-1);
    {
      std::lock_guard<std::mutex> lock(mu);
      conns.erase(c);
    }
    *socket_context = nullptr;
    delete c;
  }

  MHD_Result on_accept(const sockaddr* peer) {
    if (peer_allowed(settings.allow, peer, "http ")) return MHD_YES;
    if (settings.metrics) settings.metrics->http.refused.add();
    return MHD_NO;
  }
};

// The call is not touched once the connection is resumed.
void PageJob::finish() {
  call_.answer = render_web(route, data, impl_.settings.metrics);
  call_.ready = true;
  MHD_resume_connection(connection_);
  impl_.job_done();
}

namespace {

HttpServer::Impl& impl_of(void* cls) { return *static_cast<HttpServer::Impl*>(cls); }

MHD_Result access_cb(void* cls, MHD_Connection* connection, const char*, const char* method,
                     const char*, const char*, size_t* upload_size, void** req_cls) {
  return impl_of(cls).on_request(connection, method, upload_size, req_cls);
}

void completed_cb(void* cls, MHD_Connection* connection, void** req_cls,
                  MHD_RequestTerminationCode) {
  impl_of(cls).on_completed(connection, req_cls);
}

void connection_cb(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  impl_of(cls).on_connection(connection, socket_context, code);
}

MHD_Result accept_cb(void* cls, const sockaddr* addr, socklen_t) {
  return impl_of(cls).on_accept(addr);
}

// The raw target, before MHD cuts and decodes it: routes read it as sent.
void* uri_cb(void*, const char* uri, MHD_Connection* connection) {
  if (Conn* c = conn_of(connection)) c->target = uri ? uri : "";
  return nullptr;
}

void log_cb(void*, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  log_line(LogLevel::kWarning, "http: %s", text.c_str());
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

int http_spare_descriptors(const HttpSettings& settings) {
  // The listening socket, and an epoll set and an event descriptor for each
  // thread and for the daemon.
  return 1 + 2 * (settings.threads + 1);
}

std::unique_ptr<HttpServer> HttpServer::open(const Endpoint& at, const std::string& at_text,
                                             const HttpSettings& settings, Store& store,
                                             std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->store = &store;
  impl->listen_fd = listen_socket(at, at_text, error);
  if (impl->listen_fd < 0) return nullptr;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ERROR_LOG;
  if (at.addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  // HTTPS: the certificate (and after a reload the new one) through the
  // callback; with client certificates, MHD asks each client for one and
  // names the authority.
  std::vector<MHD_OptionItem> https = {};
  if (settings.tls != nullptr) {
    flags |= MHD_USE_TLS;
    g_https = settings.tls;
    impl->client_ca = settings.tls->client_ca_pem();
    https.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0,
                     reinterpret_cast<void*>(&https_certificate)});
    https.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                     const_cast<char*>(TlsContext::kPriorities)});
    if (settings.tls->client_auth())
      https.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, impl->client_ca.data()});
  }
  https.push_back({MHD_OPTION_END, 0, nullptr});
  Impl* self = impl.get();
  impl->daemon = MHD_start_daemon(
      flags, 0, accept_cb, self, access_cb, self,
      MHD_OPTION_EXTERNAL_LOGGER, log_cb, nullptr,
      MHD_OPTION_LISTEN_SOCKET, impl->listen_fd,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(settings.threads),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(settings.max_connections),
      // A second more than ours: the reaper closes (and counts) a connection
      // past its time; the library's own limit is only a backstop.
      MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>((settings.request_timeout_ms + 999) / 1000 + 1),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes,
      MHD_OPTION_NOTIFY_CONNECTION, connection_cb, self,
      MHD_OPTION_NOTIFY_COMPLETED, completed_cb, self,
      MHD_OPTION_URI_LOG_CALLBACK, uri_cb, self,
      MHD_OPTION_ARRAY, https.data(),
      MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    error = "cannot serve http on " + at_text + ": the HTTP library did not start";
    return nullptr;
  }
  impl->reaper = std::thread([self] { self->reap(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::address() const { return socket_address(impl_->listen_fd); }

void HttpServer::stop() {
  Impl& s = *impl_;
  if (s.daemon == nullptr) return;
  std::unique_lock<std::mutex> lock(s.mu);
  s.stopping = true;
  lock.unlock();
  MHD_quiesce_daemon(s.daemon);
  lock.lock();
  // A suspended connection must be resumed before the daemon stops, and
  // every job ends in finish(), which resumes it.
  s.changed.wait(lock, [&s] { return s.jobs == 0; });
  // Answers on their way get as long as any reply.
  s.changed.wait_for(lock, std::chrono::milliseconds(s.settings.request_timeout_ms),
                     [&s] { return s.requests == 0; });
  lock.unlock();
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  lock.lock();
  s.stopped = true;
  lock.unlock();
  s.reaper_wake.notify_all();
  s.reaper.join();
}
