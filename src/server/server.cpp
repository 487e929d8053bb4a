// The glue between the listener and the store: request lines become store
// jobs whose replies go back to their connections.
#include "server/server.h"

#include "server/listener.h"
#include "server/protocol.h"
#include "server/roles.h"
#include "server/verbs.h"

namespace {

// A request whose reply goes back to its connection.
class ConnectionJob final : public RequestJob {
 public:
  ConnectionJob(Listener& listener, Ticket ticket) : listener_(listener), ticket_(ticket) {}
  void finish() override {
    RequestNote note;
    note.verb = static_cast<int>(command.verb);
    note.touched = touched;
    listener_.post_reply(ticket_, std::move(reply), note);
  }

 private:
  Listener& listener_;
  Ticket ticket_;
};

// A request whose reply is kept for the caller.
class CapturedJob final : public RequestJob {
 public:
  explicit CapturedJob(std::string& out) : out_(out) {}
  void finish() override { out_ = std::move(reply); }

 private:
  std::string& out_;
};

// Checks a request line and submits it as job. False when it fails the
// checks that need no database: reply holds its ERR line, and the job is
// dropped. verb: the request's verb, or -1 when it names none.
bool submit_request(Store& store, std::unique_ptr<RequestJob> job, std::string&& line,
                    Caller&& caller, std::string& reply, int& verb) {
  job->command.line = std::move(line);
  job->command.caller = std::move(caller);
  std::string why;
  const bool ok = prepare(job->command, why);
  verb = job->command.named ? static_cast<int>(job->command.verb) : -1;
  if (!ok) {
    reply = err_reply(why);
    return false;
  }
  store.submit(std::move(job));
  return true;
}

}  // namespace

LineServer::LineServer(std::unique_ptr<Listener> listener, const Access& access, Store& store)
    : listener_(std::move(listener)), access_(access), store_(store) {}
LineServer::~LineServer() = default;

std::unique_ptr<LineServer> LineServer::open(const Endpoint& at, const std::string& at_text,
                                             const LineSettings& settings,
                                             const Access& access, Store& store,
                                             std::string& error) {
  std::unique_ptr<Listener> listener = Listener::open(at, at_text, settings, access.tls, error);
  if (!listener) return nullptr;
  return std::unique_ptr<LineServer>(new LineServer(std::move(listener), access, store));
}

std::string LineServer::address() const { return listener_->address(); }

void LineServer::run(int signal_fd, const std::function<void()>& on_hangup,
                     const std::function<void()>& stopping) {
  Listener& l = *listener_;
  Store& st = store_;
  const std::vector<std::string>& admins = access_.admins;
  Listener::Handler handler = [&l, &st, &admins](std::string&& line, const std::string& identity,
                                                 std::string_view peer, Ticket ticket,
                                                 std::string& reply, RequestNote& note) {
    Caller caller{role_of(identity, admins), identity, std::string(peer)};
    return !submit_request(st, std::make_unique<ConnectionJob>(l, ticket), std::move(line),
                           std::move(caller), reply, note.verb);
  };
  listener_->run(handler, signal_fd, on_hangup, stopping);
}

std::vector<std::string> line_verbs() {
  std::vector<std::string> names;
  for (size_t v = 0; v < kVerbCount; ++v) names.emplace_back(verb_name(static_cast<Verb>(v)));
  return names;
}

std::string answer_request(Store& store, std::string_view received) {
  // The reply is the ERR line of a refused request or the job's.
  std::string out;
  int verb = -1;
  submit_request(store, std::make_unique<CapturedJob>(out), std::string(request_line(received)),
                 Caller{.role = Role::kEveryone, .identity = {}, .peer = std::string(kLocalPeer)},
                 out, verb);
  return out;
}
