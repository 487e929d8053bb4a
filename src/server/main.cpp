/*
 * Hands the arguments after the program name to run_hwrosterd, whose result becomes the exit
 * status.
 */
#include "server/server.h"

int main(int argc, char** argv) { return run_hwrosterd({argv + 1, argv + argc}); }
