// The glue between the listener and the store: request lines become store
// jobs whose replies go back to their connections.
#include "server/server.h"

#include "server/listener.h"
#include "server/protocol.h"
#include "server/verbs.h"

namespace {

// A request whose reply goes back to its connection.
class ConnectionJob final : public RequestJob {
 public:
  ConnectionJob(Listener& listener, Ticket ticket) : listener_(listener), ticket_(ticket) {}
  void finish() override { listener_.post_reply(ticket_, std::move(reply)); }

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
// dropped.
bool submit_request(Store& store, std::unique_ptr<RequestJob> job, std::string&& line,
                    std::string_view peer, std::string& reply) {
  job->command.line = std::move(line);
  job->peer = peer;
  std::string why;
  if (!prepare(job->command, why)) {
    reply = err_reply(why);
    return false;
  }
  store.submit(std::move(job));
  return true;
}

}  // namespace

LineServer::LineServer(std::unique_ptr<Listener> listener, Store& store)
    : listener_(std::move(listener)), store_(store) {}
LineServer::~LineServer() = default;

std::unique_ptr<LineServer> LineServer::open(const Endpoint& at, const std::string& at_text,
                                             const ListenerSettings& settings, Store& store,
                                             std::string& error) {
  std::unique_ptr<Listener> listener = Listener::open(at, at_text, settings, error);
  if (!listener) return nullptr;
  return std::unique_ptr<LineServer>(new LineServer(std::move(listener), store));
}

std::string LineServer::address() const { return listener_->address(); }

void LineServer::run(int signal_fd) {
  Listener& l = *listener_;
  Store& st = store_;
  Listener::Handler handler = [&l, &st](std::string&& line, std::string_view peer, Ticket ticket,
                                        std::string& reply) {
    return !submit_request(st, std::make_unique<ConnectionJob>(l, ticket), std::move(line), peer,
                           reply);
  };
  listener_->run(handler, signal_fd);
}

std::string answer_request(Store& store, std::string_view received) {
  // The reply is the ERR line of a refused request or the job's.
  std::string out;
  submit_request(store, std::make_unique<CapturedJob>(out), std::string(request_line(received)),
                 kLocalPeer, out);
  return out;
}
