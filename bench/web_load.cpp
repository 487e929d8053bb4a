// Load on hwrosterd's two listeners, for bench/run: CLIENTS threads, each
// opening a new connection for every request (as rosterctl does, and a
// browser that keeps none), sending it and reading the answer until the
// server closes. Every answer is checked ("HTTP/1.1 200" or "OK").
//   bench_web_load http PORT TARGET CLIENTS REQUESTS [SECONDS]
//   bench_web_load line PORT REQUEST_FILE CLIENTS REQUESTS [SECONDS]
//   bench_web_load fill PORT LINES_FILE CLIENTS
// http and line send the same request REQUESTS times in all (after one
// warm-up request per client), or as many as SECONDS allow when that comes
// first, and print one line:
//   requests N rps R p50_ms A p99_ms B bytes S
// (S: the size of one answer). fill sends every line of LINES_FILE once,
// its line feed included, and prints how many were answered OK.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

// One request on a new connection, answered with a reply that starts with
// expect.
bool answered(uint16_t port, const std::string& request, const std::string& expect,
              std::string& answer) {
  std::string error;
  return bench::exchange(port, request, answer, error) &&
         answer.compare(0, expect.size(), expect) == 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_web_load http PORT TARGET CLIENTS REQUESTS [SECONDS]\n"
               "       bench_web_load line PORT REQUEST_FILE CLIENTS REQUESTS [SECONDS]\n"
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
        if (answered(port, lines[i], "OK\n", answer)) ++ok;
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
  if ((argc != 6 && argc != 7) || (mode != "http" && mode != "line")) return usage();
  const long requests = std::atol(argv[5]);
  const int64_t time_limit_ns = argc == 7 ? static_cast<int64_t>(std::atof(argv[6]) * 1e9)
                                          : std::numeric_limits<int64_t>::max();
  const std::string request =
      mode == "http" ? "GET " + std::string(argv[3]) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                     : read_all(argv[3]);
  const std::string expect = mode == "http" ? "HTTP/1.1 200 " : "OK\n";

  // Per client: the latencies (ns) and the last answer.
  struct Client {
    std::vector<int64_t> latency_ns;
    std::string answer;
  };
  std::vector<Client> per_client(static_cast<size_t>(clients));
  std::atomic<bool> failed{false};
  const double wall = bench::run_clients_together(
      clients, requests, time_limit_ns, [&](int c) {
        Client& mine = per_client[static_cast<size_t>(c)];
        // A warm-up request each, then all start together.
        if (!answered(port, request, expect, mine.answer)) failed = true;
        return [&port, &request, &expect, &failed, &mine](int64_t) {
          const int64_t t0 = bench::now_ns();
          if (!answered(port, request, expect, mine.answer)) {
            failed = true;
            return false;
          }
          mine.latency_ns.push_back(bench::now_ns() - t0);
          return true;
        };
      });
  std::vector<int64_t> latencies;
  for (const Client& c : per_client)
    latencies.insert(latencies.end(), c.latency_ns.begin(), c.latency_ns.end());
  if (failed || latencies.empty()) {
    std::fprintf(stderr, "bench_web_load: a request failed or was not answered as expected\n");
    return 1;
  }
  auto ms_at = [&latencies](double p) {
    return static_cast<double>(bench::percentile(latencies, p)) / 1e6;
  };
  std::printf("requests %zu rps %.0f p50_ms %.3f p99_ms %.3f bytes %zu\n", latencies.size(),
              static_cast<double>(latencies.size()) / wall, ms_at(0.50), ms_at(0.99),
              per_client.back().answer.size());
  return 0;
}
