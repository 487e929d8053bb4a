// A fleet of machines for the fleet benchmark of bench/run (bench/fleet.sh):
// each machine is a server and the 29 parts a discovery of a two-socket
// machine reports (8 memory modules in 12 slots, 2 processors in 2 sockets,
// 2 disks, 2 network interfaces, a graphics adapter), with the field keys
// discovery produces, realistic values, and serials and MAC addresses of
// their own. Machine m is the same every time it is made.
//
//   bench_fleet PORT fill FIRST COUNT CLIENTS DAY IDS
//       Machines FIRST .. FIRST+COUNT-1 (from 1) over CLIENTS connections at
//       a time, as a fleet reports: each client takes the next machine and
//       sends its requests one after another, each on a new connection, as
//       rosterctl discover does. Day 1: ADD_SERVER, then an UPSERT_PART per
//       part (inserts); the server ids given back are appended to the file
//       IDS ("machine id" lines). Day 2: the same upserts again for the
//       servers of IDS (updates), one of which changes a key (a memory
//       module found at a lower speed: a change in the history). Every
//       reply is checked: day 1 a new part id for each part, day 2 the same
//       id as on day 1 (kept in IDS.parts).
//       Prints one line: machines=... upserts=... seconds=... rate=...
//       (upserts/s) p50_us=... p99_us=... errors=...
//   bench_fleet show M
//       What machine M holds, for the reads: name=, hostname=, serial= (its
//       first memory module's), mac= (its first interface's), disk_model=,
//       on lines of their own.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"

namespace {

constexpr char kSep = '\x01';
constexpr char kList = '\x02';
constexpr int kPartsPerMachine = 29;

// A well-mixed 32-bit value of x (the finaliser of a common hash).
uint32_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

std::string hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

// Serial-number text: letters and digits drawn from seed.
std::string alnum(uint64_t seed, int n) {
  static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < n; ++i) out += kChars[mix(seed * 131 + static_cast<uint64_t>(i)) % 34];
  return out;
}

std::string list(std::initializer_list<std::string> items) {
  std::string out;
  for (const std::string& i : items) {
    if (!out.empty()) out += kList;
    out += i;
  }
  return out;
}

using Fields = std::map<std::string, std::string>;  // byte order, as discovery sends them

struct Part {
  const char* type;
  Fields fields;
};

// Three kinds of machine, so that the fleet is not one model throughout.
struct Kind {
  const char *cpu, *cpu_maker, *socket, *cores, *threads, *speed, *max_speed, *l2, *l3;
  const char *stick_maker, *stick_part;
  const char *ssd_model, *ssd_prefix, *hdd_model, *hdd_maker, *hdd_prefix;
  const char *nic_model, *nic_maker, *nic_prefix;
  const char *gpu_model, *gpu_maker;
};
constexpr Kind kKinds[] = {
    {"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", "Intel(R) Corporation", "Socket LGA3647-1", "20",
     "40", "2.100", "4.000", "20480", "28160", "Samsung", "M393A4K40DB3-CWE",
     "SAMSUNG MZQL2960HCJR-00A07", "S64FNE0R", "HUH721008AL5200", "HGST", "7HK",
     "Ethernet Controller X710 for 10GbE SFP+", "Intel Corporation", "3c:ec:ef",
     "ASPEED Graphics Family", "ASPEED Technology, Inc."},
    {"AMD EPYC 7543 32-Core Processor", "Advanced Micro Devices, Inc.", "Socket SP3", "32", "64",
     "2.800", "3.700", "16384", "262144", "Micron", "36ASF4G72PZ-3G2R1",
     "Micron_7450_MTFDKCC960TFR", "2245", "ST8000NM000A-2KE101", "Seagate", "WSD",
     "BCM57416 NetXtreme-E Dual-Media 10G RDMA Ethernet Controller", "Broadcom Inc. and subsidiaries",
     "b0:26:28", "ASPEED Graphics Family", "ASPEED Technology, Inc."},
    {"Intel(R) Xeon(R) Silver 4314 CPU @ 2.40GHz", "Intel(R) Corporation", "Socket LGA4189", "16",
     "32", "2.400", "3.400", "20480", "24576", "SK Hynix", "HMA84GR7CJR4N-XN",
     "INTEL SSDPF2KX038T1", "PHAX", "WUH721816ALE6L4", "WDC", "2PG",
     "MT2892 Family [ConnectX-6 Dx]", "Mellanox Technologies", "0c:42:a1", "Matrox G200eW3",
     "Matrox Electronics Systems Ltd."},
};

// The parts of machine m, in the order discovery reports them.
std::vector<Part> machine_parts(int64_t m) {
  const Kind& k = kKinds[m % 3];
  const auto um = static_cast<uint64_t>(m);
  std::vector<Part> parts;
  for (int i = 0; i < 8; ++i) {
    const std::string slot = std::string("DIMM_") + char('A' + i) + "1";
    parts.push_back({"memory_stick",
                     {{"bandwidth_mbps", "51200"},
                      {"channel_config", "dual"},
                      {"data_width_bits", "64"},
                      {"form_factor", "DIMM"},
                      {"locator", slot},
                      {"manufacturer", k.stick_maker},
                      {"memory_type", "DDR4"},
                      {"other_info", "DDR4 DIMM"},
                      {"part_number", k.stick_part},
                      {"rank", "2"},
                      {"serial", hex(mix(um * 64 + static_cast<uint64_t>(i)), 8)},
                      {"size_mb", "32768"},
                      {"speed_mhz", "3200"}}});
  }
  for (int i = 0; i < 12; ++i) {
    parts.push_back({"memory_slot",
                     {{"allowed_size_mb", "262144"},
                      {"allowed_speed_mhz", "3200"},
                      {"installed_stick_id", "NULL"},
                      {"locator", std::string("DIMM_") + char('A' + i % 8) + std::to_string(1 + i / 8)}}});
  }
  for (int i = 1; i <= 2; ++i) {
    parts.push_back({"cpu",
                     {{"bus_speed_mhz", "100"},
                      {"cache_l1_kb", "1280"},
                      {"cache_l2_kb", k.l2},
                      {"cache_l3_kb", k.l3},
                      {"cores", k.cores},
                      {"manufacturer", k.cpu_maker},
                      {"max_speed_ghz", k.max_speed},
                      {"name", k.cpu},
                      {"socket_designation", "CPU" + std::to_string(i)},
                      {"socket_type", k.socket},
                      {"speed_ghz", k.speed},
                      {"threads", k.threads},
                      {"voltage_v", "1.6"}}});
  }
  for (int i = 1; i <= 2; ++i) {
    parts.push_back({"cpu_slot",
                     {{"form_factor", k.socket},
                      {"installed_cpu_id", "NULL"},
                      {"socket_designation", "CPU" + std::to_string(i)}}});
  }
  parts.push_back({"disk",
                   {{"age_years", "-1"},
                    {"connection_speed_mbps", "32000"},
                    {"connection_type", "nvme"},
                    {"device_name", "nvme0n1"},
                    {"disk_size_gb", "894.25"},
                    {"disk_speed_mbps", "0"},
                    {"disk_type", "nvme"},
                    {"manufacturer", "Unknown"},
                    {"model", k.ssd_model},
                    {"partition_ids", list({"nvme0n1p1", "nvme0n1p2", "nvme0n1p3"})},
                    {"partition_sizes_gb", list({"0.5", "1.0", "892.75"})},
                    {"serial", k.ssd_prefix + alnum(um * 4, 10)},
                    {"vm_hostnames", ""},
                    {"vm_server_ids", ""}}});
  parts.push_back({"disk",
                   {{"age_years", "-1"},
                    {"connection_speed_mbps", "12000"},
                    {"connection_type", "sas"},
                    {"device_name", "sda"},
                    {"disk_size_gb", "7452.04"},
                    {"disk_speed_mbps", "0"},
                    {"disk_type", "hdd"},
                    {"manufacturer", k.hdd_maker},
                    {"model", k.hdd_model},
                    {"partition_ids", list({"sda1"})},
                    {"partition_sizes_gb", list({"7452.03"})},
                    {"serial", k.hdd_prefix + alnum(um * 4 + 1, 6) + "N"},
                    {"vm_hostnames", ""},
                    {"vm_server_ids", ""}}});
  for (int i = 0; i < 2; ++i) {
    // 24 bits of a machine's interface, one to one for up to 8 million
    // interfaces: every MAC address is its own.
    const uint32_t n = static_cast<uint32_t>((um * 2 + static_cast<uint64_t>(i)) * 0x9E3779B1u) & 0xffffff;
    char mac[32];
    std::snprintf(mac, sizeof mac, "%s:%02x:%02x:%02x", k.nic_prefix, n >> 16, (n >> 8) & 0xff,
                  n & 0xff);
    const std::string ip = "10." + std::to_string(m / 65536 % 256) + "." +
                           std::to_string(m / 256 % 256) + "." + std::to_string(m % 256);
    parts.push_back({"nic",
                     {{"age_years", "-1"},
                      {"connection_speed_mbps", "10000"},
                      {"connection_type", "ethernet"},
                      {"dhcp", i == 0 ? "true" : "false"},
                      {"ip_addresses", i == 0 ? list({ip + "/16", "fe80::1:" + hex(n, 6) + "/64"}) : ""},
                      {"mac_address", mac},
                      {"manufacturer", k.nic_maker},
                      {"model", k.nic_model},
                      {"name", "eno" + std::to_string(i + 1)}}});
  }
  parts.push_back({"gpu",
                   {{"display_outputs", "VGA-1"},
                    {"manufacturer", k.gpu_maker},
                    {"model", k.gpu_model},
                    {"serial", "0000:03:00.0"},
                    {"vram_mb", "0"}}});
  return parts;
}

std::string server_name(int64_t m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "node%06lld", static_cast<long long>(m));
  return buf;
}
std::string hostname(int64_t m) {
  return server_name(m) + ".dc" + std::to_string(m % 4 + 1) + ".example.com";
}

std::string add_server_line(int64_t m) {
  std::string line = "ADD_SERVER";
  for (const std::string& f :
       {server_name(m), hostname(m),
        "dc" + std::to_string(m % 4 + 1) + " row " + std::to_string(m / 40 % 30) + " rack " +
            std::to_string(m / 2 % 20) + " U" + std::to_string(m % 40 + 1),
        std::string("compute node")}) {
    line += kSep;
    line += f;
  }
  return line + "\n";
}

std::string upsert_line(int64_t server_id, const Part& p) {
  std::string line = "UPSERT_PART";
  line += kSep;
  line += p.type;
  line += kSep;
  line += std::to_string(server_id);
  for (const auto& [key, value] : p.fields) {
    line += kSep;
    line += key;
    line += kSep;
    line += value;
  }
  return line + "\n";
}

// The ids of the servers and parts made on day 1, kept between runs.
struct Ids {
  std::map<int64_t, int64_t> server;               // machine -> server id
  std::map<int64_t, std::vector<int64_t>> parts;  // machine -> part ids
};

Ids read_ids(const std::string& path) {
  Ids ids;
  std::ifstream in(path);
  for (long long m, id; in >> m >> id;) ids.server[m] = id;
  std::ifstream parts(path + ".parts");
  for (long long m; parts >> m;) {
    std::vector<int64_t>& v = ids.parts[m];
    for (int i = 0; i < kPartsPerMachine; ++i) {
      long long id = 0;
      parts >> id;
      v.push_back(id);
    }
  }
  return ids;
}

int fill(uint16_t port, int64_t first, int64_t count, int clients, int day,
         const std::string& ids_path) {
  Ids ids;
  if (day == 2) ids = read_ids(ids_path);
  std::mutex mu;  // the ids files, the first error
  std::ofstream server_out, parts_out;
  if (day == 1) {
    server_out.open(ids_path, std::ios::app);
    parts_out.open(ids_path + ".parts", std::ios::app);
  }
  std::string first_error;
  std::atomic<int64_t> next{first};
  std::atomic<int64_t> errors{0};
  std::vector<std::vector<uint32_t>> latency(static_cast<size_t>(clients));
  const int64_t start = bench::now_ns();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<uint32_t>& lat = latency[static_cast<size_t>(c)];
      std::string reply, error;
      auto fail = [&](const std::string& what) {
        ++errors;
        std::lock_guard<std::mutex> lock(mu);
        if (first_error.empty()) first_error = what;
      };
      for (int64_t m = next++; m < first + count; m = next++) {
        int64_t server_id = 0;
        if (day == 1) {
          if (!bench::exchange(port, add_server_line(m), reply, error) ||
              reply.compare(0, 3, "OK\n") != 0) {
            fail("ADD_SERVER " + server_name(m) + ": " + error + reply.substr(0, 80));
            continue;
          }
          server_id = std::atoll(reply.c_str() + 3);
        } else {
          auto it = ids.server.find(m);
          if (it == ids.server.end()) {
            fail("no server id for machine " + std::to_string(m) + " in " + ids_path);
            continue;
          }
          server_id = it->second;
        }
        std::vector<Part> parts = machine_parts(m);
        if (day == 2) parts[static_cast<size_t>(m % 8)].fields["speed_mhz"] = "2933";
        std::vector<int64_t> part_ids;
        for (size_t i = 0; i < parts.size(); ++i) {
          const std::string line = upsert_line(server_id, parts[i]);
          const int64_t t0 = bench::now_ns();
          if (!bench::exchange(port, line, reply, error)) {
            fail("UPSERT_PART: " + error);
            continue;
          }
          lat.push_back(static_cast<uint32_t>((bench::now_ns() - t0) / 1000));
          const int64_t id = bench::part_id_of(reply);
          if (id == 0) fail("unexpected reply: " + reply.substr(0, 80));
          if (day == 2) {
            const auto known = ids.parts.find(m);
            if (known != ids.parts.end() && known->second.size() == parts.size() &&
                known->second[i] != id)
              fail("day 2 answered part " + std::to_string(id) + " for part " +
                   std::to_string(known->second[i]) + " of machine " + std::to_string(m));
          }
          part_ids.push_back(id);
        }
        if (day == 1) {
          std::lock_guard<std::mutex> lock(mu);
          server_out << m << ' ' << server_id << '\n';
          parts_out << m;
          for (int64_t id : part_ids) parts_out << ' ' << id;
          parts_out << '\n';
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = static_cast<double>(bench::now_ns() - start) / 1e9;
  std::vector<uint32_t> all;
  for (auto& l : latency) all.insert(all.end(), l.begin(), l.end());
  const size_t upserts = all.size();
  const uint32_t p50 = bench::percentile(all, 0.50), p99 = bench::percentile(all, 0.99);
  std::printf("machines=%lld upserts=%zu seconds=%.3f rate=%.1f p50_us=%u p99_us=%u errors=%lld\n",
              static_cast<long long>(count), upserts, seconds,
              static_cast<double>(upserts) / seconds, p50, p99,
              static_cast<long long>(errors.load()));
  if (errors > 0) std::fprintf(stderr, "bench_fleet: %s\n", first_error.c_str());
  return errors > 0 ? 1 : 0;
}

int show(int64_t m) {
  const std::vector<Part> parts = machine_parts(m);
  auto first = [&parts](std::string_view type, const char* key) {
    for (const Part& p : parts)
      if (p.type == type) return p.fields.at(key);
    return std::string();
  };
  std::printf("name=%s\nhostname=%s\nserial=%s\nmac=%s\ndisk_model=%s\n", server_name(m).c_str(),
              hostname(m).c_str(), first("memory_stick", "serial").c_str(),
              first("nic", "mac_address").c_str(), parts[parts.size() - 4].fields.at("model").c_str());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_fleet PORT fill FIRST COUNT CLIENTS DAY IDS\n"
               "       bench_fleet show M\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "show") return show(std::atoll(argv[2]));
  if (argc != 8 || std::string_view(argv[2]) != "fill") return usage();
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int64_t first = std::atoll(argv[3]), count = std::atoll(argv[4]);
  const int clients = std::atoi(argv[5]), day = std::atoi(argv[6]);
  if (first < 1 || count < 1 || clients < 1 || (day != 1 && day != 2)) return usage();
  static_assert(kPartsPerMachine == 29);
  if (machine_parts(1).size() != kPartsPerMachine) return 2;
  return fill(port, first, count, clients, day, argv[7]);
}
