/*
 * Copies the arguments before hide_secrets overwrites argv, then runs the server.
 */
#include "hwrosterd/hwrosterd.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  hide_secrets(argc, argv);
  return run_hwrosterd(args);
}
