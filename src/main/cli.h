// Front end: options, command table, key=value arguments and the two
// discovery commands. Exposed to the front end's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/client.h"

// The whole command line; returns the exit status.
int run_cli(int argc, char** argv);

// Appends one key field and one value field per distinct key of the
// key=value arguments argv[start..argc). Repeated keys are joined with 0x02.
// Returns false, with the request unchanged, after reporting a malformed
// argument.
bool parse_kv_args(int argc, char** argv, int start,
                   std::vector<std::string>& request);

int cmd_discover_only(const std::vector<std::string>& args);
// timeout_seconds: each upsert's time-out (0: none).
int cmd_discover(const std::vector<std::string>& args, const std::string& host,
                 uint16_t port, const TlsOptions& tls, int timeout_seconds);
// timeout_seconds: each request's time-out (0: none).
int cmd_history(const std::vector<std::string>& args, const std::string& host, uint16_t port,
                const TlsOptions& tls, int timeout_seconds);
