// Inventory server for the whole-process list-parts benchmark: answers every
// connection with the same LIST_PARTS reply until SIGTERM or SIGINT.
//   bench_server ROWS PORT_FILE REPLY_FILE
// The port is written to PORT_FILE once the server listens, and the reply
// bytes to REPLY_FILE so that a minimal client can be checked against them.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "reply_gen.h"
#include "support/test_server.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROWS PORT_FILE REPLY_FILE\n", argv[0]);
    return 2;
  }
  // Block the stop signals before the server thread starts, so that only
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string reply = list_parts_reply(std::strtoull(argv[1], nullptr, 10));
  std::ofstream(argv[3], std::ios::binary | std::ios::trunc) << reply;
  TestServer server;
  server.script({TestServer::Reply{reply}});
  const std::string port_file = argv[2];
  {
    std::ofstream(port_file + ".tmp", std::ios::trunc) << server.port() << "\n";
  }
  if (std::rename((port_file + ".tmp").c_str(), port_file.c_str()) != 0) return 1;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
