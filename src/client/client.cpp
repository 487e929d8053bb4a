// One request, one TCP connection: frame the fields, exchange, interpret.
#include "client/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "client/deadline.h"
#include "client/render.h"
#ifdef ROSTERCTL_TLS
#include "client/tls.h"
#endif

namespace {

// Rendered output is handed on in blocks of this size.
constexpr size_t kBlockBytes = 64 * 1024;
// The reply is received straight into its buffer, which starts this large
// and doubles whenever less than a quarter of this start size (16 KiB) is
// free; from the second size on, it is a mapping of huge pages.
constexpr size_t kReplyStartBytes = 64 * 1024;
constexpr size_t kReplyMappedBytes = 128 * 1024;
constexpr size_t kHugePage = 2 * 1024 * 1024;

constexpr std::string_view kSilentOk[] = {
    "EDIT_SERVER",      "REMOVE_SERVER", "EDIT_PART_TYPE",
    "REMOVE_PART_TYPE", "EDIT_PART",     "REMOVE_PART",
};
constexpr std::string_view kListVerbs[] = {"LIST_SERVERS", "LIST_PARTS", "LIST_PART_TYPES",
                                           "LIST_CHANGES"};

template <size_t N>
bool contains(const std::string_view (&set)[N], std::string_view word) {
  for (std::string_view w : set)
    if (w == word) return true;
  return false;
}

// The system error report: prefix, ": ", the text of err.
void report_errno(const char* prefix, int err) {
  std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(err));
}

class AddrList {
 public:
  explicit AddrList(addrinfo* list) : list_(list) {}
  ~AddrList() { reset(); }
  AddrList(const AddrList&) = delete;
  AddrList& operator=(const AddrList&) = delete;
  const addrinfo* get() const { return list_; }
  void reset() {
    if (list_ != nullptr) freeaddrinfo(list_);
    list_ = nullptr;
  }

 private:
  addrinfo* list_;
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// How a step of the exchange ended.
enum class Step { kDone, kFailed, kTimedOut };

// A socket with a deadline does not block: each step waits in poll() for
// what is left of the time.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

Step connect_to(int fd, const addrinfo* to, const Deadline& deadline) {
  int rc;
  do {
    rc = ::connect(fd, to->ai_addr, to->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Step::kDone;
  if (errno != EINPROGRESS) return Step::kFailed;
  if (!wait_ready(fd, POLLOUT, deadline)) return Step::kTimedOut;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Step::kFailed;
  errno = err;
  return err == 0 ? Step::kDone : Step::kFailed;
}

Step send_all(int fd, const std::string& data, const Deadline& deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL: a peer that has gone away is a send error, not SIGPIPE.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return Step::kTimedOut;
        continue;
      }
      return Step::kFailed;
    }
    off += static_cast<size_t>(n);
  }
  return Step::kDone;
}

// Splits the reply into lines the way a line reader would: the text after
// the last newline is a line when not empty; one trailing CR is dropped.
// Lines are views into the reply, which can be very large: a row is not
// copied before it is rendered.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    line = text_.substr(pos_, end - pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  pieces.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), sep)) + 1);
  Pieces cut(text, sep);
  for (std::string_view piece; cut.next(piece);) pieces.emplace_back(piece);
  return pieces;
}

namespace {

// The status line decides; then every row up to "END" is rendered into out
// and the closing note follows.
int interpret(std::string_view verb, std::string_view reply, Output& out, std::string& err) {
  LineReader lines(reply);
  std::string_view line;
  if (!lines.next(line)) {
    err += "error: empty response from server\n";
    return 1;
  }
  if (line != "OK") {
    if (line.size() > 2 && line.substr(0, 3) == "ERR") {
      err += "server error: ";
      if (line.size() >= 5) err += line.substr(4);
    } else {
      err += "error: unexpected response: ";
      err += line;
    }
    err += "\n";
    return 1;
  }
  const Layout layout = layout_for(verb);
  size_t rows = 0;
  while (lines.next(line) && line != "END") {
    render_row(layout, line, reply.data() + reply.size(), out);
    ++rows;
  }
  if (contains(kSilentOk, verb))
    out.put("Done.\n");
  else if (rows == 0 && contains(kListVerbs, verb))
    out.put("(none)\n");
  out.flush();
  return 0;
}

}  // namespace

int interpret_reply(std::string_view verb, std::string_view reply,
                    const OutputSink& sink, std::string& err) {
  const auto block = std::make_unique_for_overwrite<char[]>(kBlockBytes);
  Output out(block.get(), kBlockBytes, sink);
  return interpret(verb, reply, out, err);
}

int interpret_reply(std::string_view verb, std::string_view reply,
                    std::string& out, std::string& err) {
  const OutputSink append = [&out](std::string_view text) { out.append(text); };
  return interpret_reply(verb, reply, append, err);
}

int interpret_sync_reply(std::string_view reply, const OutputSink& out, std::string& err,
                         SyncCounts& counts) {
  // The status line as interpret_reply reads it; errors are its to report.
  auto line_at = [reply](size_t at, size_t& end) {
    end = reply.find('\n', at);
    std::string_view line = at >= reply.size() ? std::string_view()
                                               : reply.substr(at, end == std::string_view::npos
                                                                      ? end
                                                                      : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  size_t end = 0;
  if (reply.empty() || line_at(0, end) != "OK")
    return interpret_reply("SYNC_MACHINE", reply, out, err);
  std::string_view row = end == std::string_view::npos ? std::string_view() : line_at(end + 1, end);
  const std::vector<std::string> f = split(row, '\x01');
  const std::pair<const char*, long long*> names[] = {
      {"added", &counts.added},   {"updated", &counts.updated}, {"unchanged", &counts.unchanged},
      {"moved", &counts.moved},   {"retired", &counts.retired}, {"revived", &counts.revived}};
  bool well_formed = f.size() == 13 && f[0] == "sync";
  for (size_t i = 0; well_formed && i < std::size(names); ++i) {
    char* stop = nullptr;
    const std::string& n = f[2 * i + 2];
    *names[i].second = std::strtoll(n.c_str(), &stop, 10);
    well_formed = f[2 * i + 1] == names[i].first && !n.empty() && *stop == '\0';
  }
  if (!well_formed) {
    err += "error: unexpected response: OK without the sync counts (";
    err += row;
    err += ")\n";
    return 1;
  }
  // The rest is the part rows of an OK reply.
  std::string parts = "OK\n";
  if (end != std::string_view::npos) parts += reply.substr(end + 1);
  return interpret_reply("UPSERT_PART", parts, out, err);
}

int interpret_sync_reply(std::string_view reply, std::string& out, std::string& err,
                         SyncCounts& counts) {
  const OutputSink append = [&out](std::string_view text) { out.append(text); };
  return interpret_sync_reply(reply, append, err, counts);
}

ReplyText::~ReplyText() { release(); }

void ReplyText::release() {
  if (mapping_ != nullptr)
    ::munmap(mapping_, mapping_size_);
  else
    std::free(data_);
  data_ = nullptr;
  mapping_ = nullptr;
  capacity_ = mapping_size_ = 0;
}

char* ReplyText::room(size_t min_room) {
  if (capacity_ - size_ >= min_room) return data_ + size_;
  size_t capacity = std::max(capacity_ == 0 ? kReplyStartBytes : capacity_ * 2, size_ + min_room);
  if (capacity < kReplyMappedBytes) {
    // Small: realloc, which moves the pages of a large block rather than
    // copying them.
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return nullptr;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return data_ + size_;
  }
  // Large: a mapping of whole huge pages, aligned to one, so that the
  // kernel can back it with huge pages; the text so far is copied over.
  capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  const size_t length = capacity + kHugePage;
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapping);
  char* aligned = reinterpret_cast<char*>((start + kHugePage - 1) / kHugePage * kHugePage);
#ifdef MADV_HUGEPAGE
  ::madvise(aligned, capacity, MADV_HUGEPAGE);  // a hint: without it, small pages
#endif
  if (size_ > 0) std::memcpy(aligned, data_, size_);
  const size_t size = size_;
  release();
  data_ = aligned;
  size_ = size;
  capacity_ = capacity;
  mapping_ = mapping;
  mapping_size_ = length;
  return data_ + size_;
}

Client::Client(std::string host, uint16_t port, TlsOptions tls, int timeout_seconds)
    : host_(std::move(host)),
      port_(port),
      tls_options_(std::move(tls)),
      timeout_seconds_(timeout_seconds) {}

#ifdef ROSTERCTL_TLS
Client::~Client() = default;
bool tls_supported() { return true; }
int Client::tls_connections() const { return tls_ ? tls_->connections() : 0; }
int Client::tls_resumed() const { return tls_ ? tls_->resumed() : 0; }
#else
// Without TLS the pointer is never set.
class ClientTls {};
Client::~Client() = default;
bool tls_supported() { return false; }
int Client::tls_connections() const { return 0; }
int Client::tls_resumed() const { return 0; }
#endif

Client::Exchange Client::transact(const std::string& line, ReplyText& reply) {
#ifdef ROSTERCTL_TLS
  // The client's files are read once, before the first connection.
  if (tls_options_.enabled && !tls_) {
    std::string error;
    tls_ = ClientTls::make(tls_options_, error);
    if (!tls_) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return Exchange::kTlsFailed;
    }
  }
#endif
  // The time-out counts from here: reading the TLS files is not waiting
  // for the server.
  const Deadline deadline(timeout_seconds_);
  const std::string port = std::to_string(port_);
  addrinfo* found = nullptr;
  switch (resolve(host_, port, deadline, &found)) {
    case Resolved::kFound: break;
    case Resolved::kTimedOut: return Exchange::kTimedOut;
    case Resolved::kFailed:
      std::fprintf(stderr, "error: cannot resolve %s\n", host_.c_str());
      return Exchange::kUnreachable;
  }
  AddrList addresses(found);
  // Only the first address is tried.
  const addrinfo* first = addresses.get();
  Socket sock(::socket(first->ai_family, first->ai_socktype, first->ai_protocol));
  if (sock.get() < 0) {
    int err = errno;
    addresses.reset();
    report_errno("socket", err);
    return Exchange::kUnreachable;
  }
  if (!deadline.none()) fcntl(sock.get(), F_SETFL, fcntl(sock.get(), F_GETFL) | O_NONBLOCK);
  const Step connected = connect_to(sock.get(), first, deadline);
  if (connected != Step::kDone) {
    int err = errno;
    addresses.reset();
    if (connected == Step::kTimedOut) return Exchange::kTimedOut;
    report_errno("connect", err);
    return Exchange::kUnreachable;
  }
  addresses.reset();
  return exchange(sock.get(), line, reply, deadline);
}

Client::Exchange Client::exchange(int fd, const std::string& line, ReplyText& reply,
                                  const Deadline& deadline) {
#ifdef ROSTERCTL_TLS
  if (tls_options_.enabled) {
    // Without a deadline the socket blocks and nothing is waited for
    // beside the calls.
    const ClientTls::WaitReady wait = [fd, &deadline](short events) {
      return wait_ready(fd, events, deadline);
    };
    std::string error;
    switch (tls_->exchange(fd, host_, line + "\n", reply, wait, error)) {
      case ClientTls::Result::kDone: return Exchange::kDone;
      case ClientTls::Result::kTimedOut: return Exchange::kTimedOut;
      default: break;
    }
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return Exchange::kTlsFailed;
  }
#endif
  switch (send_all(fd, line + "\n", deadline)) {
    case Step::kDone: break;
    case Step::kTimedOut: return Exchange::kTimedOut;
    case Step::kFailed:
      report_errno("send", errno);
      return Exchange::kUnreachable;
  }

  reply.clear();
  for (;;) {
    // A reply still coming when the time is up is too late, however fast
    // its bytes arrive.
    if (deadline.left_ms() == 0) return Exchange::kTimedOut;
    char* room = reply.room(kReplyStartBytes / 4);
    if (room == nullptr) {
      report_errno("recv", ENOMEM);
      return Exchange::kRecvFailed;
    }
    ssize_t n = ::recv(fd, room, reply.room_size(), 0);
    if (n > 0) {
      reply.grow(static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (would_block()) {
      if (!wait_ready(fd, POLLIN, deadline)) return Exchange::kTimedOut;
    } else if (errno != EINTR) {
      report_errno("recv", errno);
      return Exchange::kRecvFailed;
    }
  }
  return Exchange::kDone;
}

int Client::send(const std::vector<std::string>& request) {
  if (request.empty()) return send(request, nullptr);
  const std::string verb = request[0];
  return send(request, [&verb](std::string_view reply, const OutputSink& out, std::string& err) {
    return interpret_reply(verb, reply, out, err);
  });
}

int Client::send(const std::vector<std::string>& request, const Interpreter& interpret) {
  if (request.empty()) {
    std::fputs("error: empty command\n", stderr);
    return 1;
  }
  // The wire has no escaping: 0x01 would split a field and a newline would
  // end the request line early, so such a field would change the request.
  for (size_t i = 0; i < request.size(); ++i) {
    if (request[i].find_first_of("\x01\n") != std::string::npos) {
      std::fprintf(stderr,
                   "error: request field %zu contains a line feed or 0x01 "
                   "byte; nothing sent\n",
                   i + 1);
      return 1;
    }
  }
  std::string line = request[0];
  for (size_t i = 1; i < request.size(); ++i) {
    line += '\x01';
    line += request[i];
  }

  ReplyText reply;
  switch (transact(line, reply)) {
    case Exchange::kUnreachable:
      std::fprintf(stderr, "error: could not reach server at %s:%u\n",
                   host_.c_str(), static_cast<unsigned>(port_));
      return 1;
    case Exchange::kRecvFailed:
    case Exchange::kTlsFailed:
      return 1;
    case Exchange::kTimedOut:
      std::fprintf(stderr, "error: server at %s:%u did not answer within %d s\n",
                   host_.c_str(), static_cast<unsigned>(port_), timeout_seconds_);
      return 1;
    case Exchange::kDone:
      break;
  }
  // The whole reply has arrived; rows go out in blocks as they are
  // rendered. Writing through stdout keeps its order with other output, and
  // leaves a write error in stdout's error indicator.
  const OutputSink to_stdout = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
  };
  std::string err;
  int status = interpret(reply.view(), to_stdout, err);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}
