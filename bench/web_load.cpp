// Load on hwrosterd's two listeners, for bench/run: CLIENTS threads, each
// opening a new connection for every request (as rosterctl does, and a
// browser that keeps none), sending it and reading the answer until the
// server closes. Every answer is checked ("HTTP/1.1 200" or "OK").
//   bench_web_load http PORT TARGET CLIENTS REQUESTS
//   bench_web_load line PORT REQUEST_FILE CLIENTS REQUESTS
//   bench_web_load fill PORT LINES_FILE CLIENTS
// http and line send the same request REQUESTS times in all (after one
// warm-up request per client) and print one line:
//   requests N rps R p50_ms A p99_ms B bytes S
// (S: the size of one answer). fill sends every line of LINES_FILE once,
// its line feed included, and prints how many were answered OK.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One request on a new connection; the answer read to the close. False
// when the connection failed.
bool exchange(uint16_t port, const std::string& request, std::string& answer) {
  answer.clear();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  char buf[65536];
  while (ok) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    ok = n == 0;
    break;
  }
  close(fd);
  return ok;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_web_load http PORT TARGET CLIENTS REQUESTS\n"
               "       bench_web_load line PORT REQUEST_FILE CLIENTS REQUESTS\n"
               "       bench_web_load fill PORT LINES_FILE CLIENTS\n");
  return 2;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends every line once over clients connections at a time.
int fill(uint16_t port, const std::string& path, int clients) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  std::atomic<size_t> next{0}, ok{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::string answer;
      for (size_t i = next++; i < lines.size(); i = next++)
        if (exchange(port, lines[i], answer) && answer.compare(0, 3, "OK\n") == 0) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  std::printf("filled %zu of %zu\n", ok.load(), lines.size());
  return ok == lines.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string mode = argv[1];
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  const int clients = std::atoi(argv[4]);
  if (clients < 1) return usage();
  if (mode == "fill") return fill(port, argv[3], clients);
  if (argc != 6 || (mode != "http" && mode != "line")) return usage();
  const long requests = std::atol(argv[5]);
  const std::string request =
      mode == "http" ? "GET " + std::string(argv[3]) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                     : read_all(argv[3]);
  const std::string expect = mode == "http" ? "HTTP/1.1 200 " : "OK\n";

  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::vector<double> latencies;
  size_t answer_bytes = 0;
  std::vector<std::thread> threads;
  double start = 0;
  std::atomic<int> warm{0};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::string answer;
      // A warm-up request each, then all start together.
      if (!exchange(port, request, answer) || answer.compare(0, expect.size(), expect) != 0)
        failed = true;
      ++warm;
      while (warm.load() < clients) std::this_thread::yield();
      std::vector<double> mine;
      while (next++ < requests) {
        const double t0 = now();
        if (!exchange(port, request, answer) || answer.compare(0, expect.size(), expect) != 0) {
          failed = true;
          break;
        }
        mine.push_back(now() - t0);
      }
      std::lock_guard<std::mutex> lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      answer_bytes = answer.size();
    });
  }
  while (warm.load() < clients) std::this_thread::yield();
  start = now();
  for (auto& t : threads) t.join();
  const double wall = now() - start;
  if (failed || latencies.empty()) {
    std::fprintf(stderr, "bench_web_load: a request failed or was not answered as expected\n");
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&latencies](double q) {
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
  };
  std::printf("requests %zu rps %.0f p50_ms %.3f p99_ms %.3f bytes %zu\n", latencies.size(),
              static_cast<double>(latencies.size()) / wall, at(0.50) * 1000, at(0.99) * 1000,
              answer_bytes);
  return 0;
}
