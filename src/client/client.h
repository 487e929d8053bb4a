// Inventory server client: one request per connection, reply rows rendered
// as text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parts/parts.h"  // kListFields: reply field keys whose values are lists

// Cuts text at every sep. Empty text gives no pieces; a separator at the very
// end adds no empty last piece; every other piece, empty ones included, is kept.
std::vector<std::string> split(std::string_view text, char sep);

// Appends the rendering of one reply row, chosen by the request verb, to out.
void print_row(const std::string& verb, const std::vector<std::string>& fields,
               std::string& out);

// Receives rendered output in order, in blocks of up to 64 KiB; a single
// large piece of a row (a huge field) may come as one block of its own.
using OutputSink = std::function<void(std::string_view text)>;

// Interprets a whole reply to a request with the given verb: hands what goes
// to standard output to out and appends error lines to err. Returns the exit
// status (0 only for an "OK" reply). Rows are rendered from views of the
// reply, so memory stays within the reply and one block.
int interpret_reply(std::string_view verb, std::string_view reply,
                    const OutputSink& out, std::string& err);

// The same, with everything for standard output appended to out.
int interpret_reply(std::string_view verb, std::string_view reply,
                    std::string& out, std::string& err);

// The counts of a SYNC_MACHINE reply's first row.
struct SyncCounts {
  long long added = 0, updated = 0, unchanged = 0, moved = 0, retired = 0, revived = 0;
};

// A SYNC_MACHINE reply: counts from its first row, its part rows rendered
// as those of UPSERT_PART, and errors as interpret_reply reports them. An
// OK reply without its counts row is an unexpected response.
int interpret_sync_reply(std::string_view reply, const OutputSink& out, std::string& err,
                         SyncCounts& counts);
int interpret_sync_reply(std::string_view reply, std::string& out, std::string& err,
                         SyncCounts& counts);

// The bytes of a reply as they arrive, received straight into one block
// that grows by doubling. A large reply is kept in a mapping of its own
// advised for huge pages: touching megabytes of fresh memory page by page
// would cost more than receiving them.
class ReplyText {
 public:
  ReplyText() = default;
  ~ReplyText();
  ReplyText(const ReplyText&) = delete;
  ReplyText& operator=(const ReplyText&) = delete;

  std::string_view view() const { return {data_, size_}; }
  void clear() { size_ = 0; }
  // Room for at least min_room more bytes after the text, or nullptr when
  // memory ran out; room_size() tells how much there is.
  char* room(size_t min_room);
  size_t room_size() const { return capacity_ - size_; }
  // The first n bytes of the room now belong to the text.
  void grow(size_t n) { size_ += n; }

 private:
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  void* mapping_ = nullptr;  // when the block is a mapping: its start and length
  size_t mapping_size_ = 0;
};

// How a client speaks to the server: plain TCP unless enabled.
struct TlsOptions {
  bool enabled = false;  // --tls, or implied by any of the others
  std::string ca_file;   // --tls-ca: the authority to verify the server
                         // against (empty: the system's)
  std::string cert_file, key_file;  // --cert, --key: a client certificate
};

// Whether this build can speak TLS (-DROSTERCTL_TLS=ON links OpenSSL).
bool tls_supported();

class ClientTls;
class Deadline;

class Client {
 public:
  enum class Exchange {
    kDone,         // request sent, reply read up to the server's close
    kUnreachable,  // resolution, socket, connect or send failed (reported)
    kRecvFailed,   // receiving failed (reported)
    kTlsFailed,    // TLS failed: the one error line is written
    kTimedOut,     // the exchange was not over within the time-out
  };

  // With TLS enabled the client's files are read when the first request
  // is sent, before it connects. timeout_seconds: the longest an exchange
  // may take, from the start of name resolution to the end of the reply
  // (TLS handshake included); 0: no limit.
  Client(std::string host, uint16_t port, TlsOptions tls = {}, int timeout_seconds = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request (its first field is the verb) on a new connection and
  // prints the outcome. Returns the exit status. Output goes through
  // stdout's stream in large blocks, so a write error shows in its error
  // indicator like that of any other output.
  int send(const std::vector<std::string>& request);

  // The same, the reply read by interpret (as interpret_reply reads it)
  // instead of interpret_reply for the request's verb.
  using Interpreter =
      std::function<int(std::string_view reply, const OutputSink& out, std::string& err)>;
  int send(const std::vector<std::string>& request, const Interpreter& interpret);

  // Writes line plus a newline and reads the whole reply into reply.
  Exchange transact(const std::string& line, ReplyText& reply);

  // TLS connections made so far, and how many resumed the session of an
  // earlier one (a discover run: all but the first).
  int tls_connections() const;
  int tls_resumed() const;

 private:
  // The exchange on a connected socket, within the deadline (a socket with
  // one does not block).
  Exchange exchange(int fd, const std::string& line, ReplyText& reply, const Deadline& deadline);

  std::string host_;
  uint16_t port_;
  TlsOptions tls_options_;
  int timeout_seconds_;
  std::unique_ptr<ClientTls> tls_;
};
