/*
 * Passes the process arguments to run_cli and exits with its status.
 */
#include "main/cli.h"

int main(int argc, char** argv) { return run_cli(argc, argv); }
