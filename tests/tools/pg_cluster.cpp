// The PostgreSQL cluster of a ctest run (the fixture tests
// postgres_cluster_start and postgres_cluster_stop):
//   pg_cluster start INFO   creates and starts a cluster, writes where it is
//                           to INFO ("unavailable=REASON" when PostgreSQL is
//                           not installed) and leaves a guard that removes
//                           it if ctest ends without the cleanup;
//   pg_cluster stop INFO    stops and removes it, and INFO.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/fake_machine.h"
#include "support/pg_cluster.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pg_cluster start|stop INFO\n");
    return 2;
  }
  const std::string command = argv[1], info = argv[2];
  // What a run that was stopped hard may have left.
  {
    PgCluster old;
    old.adopt(read_file(info));
    old.destroy();
    unlink(info.c_str());
  }
  if (command == "stop") return 0;
  if (command != "start") {
    std::fprintf(stderr, "usage: pg_cluster start|stop INFO\n");
    return 2;
  }
  std::string why;
  if (PgCluster::find_bindir(why).empty()) {
    std::ofstream(info) << "unavailable=" << why << "\n";
    std::printf("PostgreSQL tests will skip: %s\n", why.c_str());
    return 0;
  }
  PgCluster cluster;
  if (!cluster.create(why)) {
    std::fprintf(stderr, "pg_cluster: %s\n", why.c_str());
    return 1;
  }
  const std::string tmp = info + ".tmp";
  std::ofstream(tmp) << cluster.describe();
  if (rename(tmp.c_str(), info.c_str()) != 0) return 1;
  cluster.guard(getppid());
  cluster.disown();
  std::printf("PostgreSQL test cluster in %s, port %d\n", cluster.dir().c_str(), cluster.port());
  return 0;
}
