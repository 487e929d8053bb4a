// Inventory server client: one request per connection, reply rows rendered
// as text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reply field keys whose values are lists (items separated by 0x02).
extern const std::array<std::string_view, 6> kListFields;

// Cuts text at every sep. Empty text gives no pieces; a separator at the very
// end adds no empty last piece; every other piece, empty ones included, is kept.
std::vector<std::string> split(std::string_view text, char sep);

// Appends the rendering of one reply row, chosen by the request verb, to out.
void print_row(const std::string& verb, const std::vector<std::string>& fields,
               std::string& out);

// Takes the output rendered so far and empties the text.
using OutputDrain = std::function<void(std::string& out)>;

// Interprets a whole reply to a request with the given verb: appends what
// goes to standard output to out and error lines to err. Returns the exit
// status (0 only for an "OK" reply). With a drain, out is handed over
// whenever it has grown past a few dozen KiB, so a huge reply is not held a
// second time as rendered text.
int interpret_reply(const std::string& verb, const std::string& reply,
                    std::string& out, std::string& err,
                    const OutputDrain& drain = {});

class Client {
 public:
  enum class Exchange {
    kDone,         // request sent, reply read up to the server's close
    kUnreachable,  // resolution, socket, connect or send failed (reported)
    kRecvFailed,   // receiving failed (reported)
  };

  Client(std::string host, uint16_t port);

  // Sends one request (its first field is the verb) on a new connection and
  // prints the outcome. Returns the exit status.
  int send(const std::vector<std::string>& request);

  // Writes line plus a newline and reads the whole reply into reply.
  Exchange transact(const std::string& line, std::string& reply);

 private:
  std::string host_;
  uint16_t port_;
};
