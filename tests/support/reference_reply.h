// A plain rendering of replies, written for clarity and not for speed: every
// line and field copied out, strings joined with +, dates through gmtime and
// strftime. The client's renderer is checked against it (unit tests and the
// reply fuzz target), so it shares no code with the client.
#pragma once

#include <string>
#include <vector>

// The rendering of one row, split into fields, for the verb.
std::string reference_row(const std::string& verb, const std::vector<std::string>& fields);

// The exit status of a whole reply; standard output and error in out and err.
int reference_reply(const std::string& verb, const std::string& reply, std::string& out,
                    std::string& err);

// The same for a SYNC_MACHINE reply, its six counts in counts.
int reference_sync_reply(const std::string& reply, std::string& out, std::string& err,
                         long long (&counts)[6]);
