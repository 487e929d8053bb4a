// Process entry: global options, the command table and dispatch.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "main/cli.h"
#include "main/output.h"
#include "version/version.h"

namespace {

constexpr char kHelp[] = R"HELP(NAME
       rosterctl — hwroster client and hardware discovery agent

SYNOPSIS
       rosterctl [--host HOST] [--port PORT] <command> [args...]
       rosterctl --help

DESCRIPTION
       rosterctl is a command-line client for the hwroster server.
       It manages servers and hardware parts in the inventory, and can run
       local hardware discovery to populate the inventory automatically.

       Hardware discovery reads from dmidecode (CPU and memory), /sys/block
       (disks), and /sys/class/net with lspci (NICs).  Root privileges are
       required for dmidecode.

GLOBAL OPTIONS
       --host HOST, -H HOST
              Connect to inventory server at HOST.  Default: 127.0.0.1

       --port PORT, -p PORT
              Connect to inventory server on PORT.  Default: 9876

       --help, -h
              Print this help and exit.

COMMANDS
   Server Management
       add-server <name> <hostname> <location> <description>
              Register a new server in the inventory.

       list-servers
              List all registered servers.

       edit-server <id> <field> <value>
              Update a field on an existing server.  FIELD is one of:
                name | hostname | location | description

       remove-server <id>
              Permanently delete a server and all its parts.

   Part Type Management
       add-part-type <name> <description>
              Define a new part type label (e.g. "gpu", "psu").

       list-part-types
              List all part type labels.

       edit-part-type <id> <field> <value>
              Update a part type.  FIELD is one of:  name | description

       remove-part-type <id>
              Delete a part type label.

   Part Management
       add-part <type> <server_id> [key=value ...]
              Add a new hardware part to a server.

       upsert-part <type> <server_id> [key=value ...]
              Insert or update a part, matching on serial number or natural
              key (locator for memory, socket for cpu, device_name for disk).

       edit-part <part_id> [key=value ...]
              Update fields on an existing part.

       remove-part <part_id>
              Delete a part by ID.

       list-parts <server_id> [--type <type>]
              List all parts for a server, optionally filtered by type.
              Parts that a sync retired are not listed.

       get-part <part_id>
              Show all fields of a single part (a retired one too).

   History
       history <server_id> [--since ID] [--limit N]
              Every recorded change of the server (0: of every server),
              oldest first, one line each:
                #ID TIME [PART_ID] TYPE KIND  key: old → new; ...
              --since ID     Only the changes after change ID.
              --limit N      At most N changes.

   Discovery
       discover <server_id> [--type <type>] [--dry-run] [--sync]
              Detect hardware on this machine and upsert it into the server
              inventory under server_id.

              --type TYPE    Only discover one part type (see PART TYPES).
              --dry-run      Print discovered parts without contacting server.
              --sync         Send the whole machine in one request: the
                             server matches every part, moves parts that
                             came from another machine and retires the
                             parts of the synced types that are gone. Only
                             the types whose tools all worked are synced;
                             each other one is named in a warning.

       discover-only [--type <type>]
              Detect hardware on this machine and print a tree summary.
              Does not contact the inventory server.  Useful for inspection
              and troubleshooting.

              --type TYPE    Only discover one part type.

PART TYPES
       memory_stick    A physical RAM module installed in a slot.
       memory_slot     A DIMM slot on the motherboard.
       cpu             A physical processor installed in a socket.
       cpu_slot        A CPU socket on the motherboard.
       disk            A storage device (HDD, SSD, NVMe, virtual disk).
       nic             A physical network interface card.

FIELD KEYS
       serial                Hardware serial number.
       name                  Human-readable name or kernel interface name.
       manufacturer          Manufacturer or vendor name.
       locator               DIMM slot locator string (memory_stick/memory_slot).
       socket_designation    CPU socket label, e.g. "Proc 1" (cpu/cpu_slot).
       device_name           Kernel device name, e.g. sda, nvme0n1 (disk).
       speed_mhz             Memory speed in MHz.
       size_mb               Memory module size in megabytes.
       allowed_speed_mhz     Maximum supported speed for a memory slot.
       allowed_size_mb       Maximum module size supported by a slot.
       speed_ghz             CPU clock speed in GHz.
       cores                 Number of physical CPU cores.
       threads               Number of logical CPU threads.
       disk_size_gb          Disk capacity in gigabytes.
       disk_type             Disk technology: ssd | hdd | nvme | virtual | ...
       connection_type       Interface type: SATA | NVMe | SAS | ethernet | ...
       connection_speed_mbps Link speed in megabits per second.
       mac_address           MAC address of a NIC.
       ip_addresses          0x02-separated list of CIDR addresses.
       dhcp                  "true" if the interface uses DHCP.

EXAMPLES
       Register this machine:
              rosterctl --host 10.0.0.1 add-server web01 web01.example.com \
                "rack 4" "Primary web server"

       Run full hardware discovery and submit to server 3:
              rosterctl --host 10.0.0.1 discover 3

       The same as one sync, retiring what is gone:
              rosterctl --host 10.0.0.1 discover 3 --sync

       What changed on server 3:
              rosterctl --host 10.0.0.1 history 3

       Preview discovery results locally without contacting the server:
              rosterctl discover-only

       Discover only disks:
              rosterctl discover-only --type disk

       List all parts for server 3:
              rosterctl --host 10.0.0.1 list-parts 3

       List only memory sticks for server 3:
              rosterctl --host 10.0.0.1 list-parts 3 --type memory_stick

NOTES
       Hardware discovery requires root privileges or the CAP_SYS_ADMIN
       capability for dmidecode access.  Run as root or via sudo.

       CPU "ID" fields from dmidecode (CPUID family/model/stepping) are not
       used as serial numbers because they are identical across processors of
       the same model.  Socket designation is used as the deduplication key.

       Memory slot blocks without a Locator field (sometimes emitted by HP
       ProLiant firmware) are silently skipped during discovery.

AUTHOR
       rosterctl is part of the hwroster project.
)HELP";

// The array's size counts the literal's closing NUL, which must not be printed.
void print_help() { write_out({kHelp, sizeof kHelp - 1}); }

// Tells run_server_command what to do with the arguments that follow a command's required ones.
enum class Shape {
  kFixed,      // exactly the listed arguments become fields
  kKeyValue,   // listed arguments, then key=value pairs
  kListParts,  // server id, then an optional --type
};

// One row for a command that becomes a single request: the word typed by the user, the arguments
// it requires and the verb that opens the request. Commands that need more than that are called by
// name at the end of dispatch.
struct Command {
  const char* word;
  // The least number of arguments after the word. They are copied into the request in the order
  // given, so the usage text must list them in the order the request needs.
  int args;
  const char* verb;
  Shape shape;
  const char* usage;  // without "usage: " and the newline
};

// Searched from the top by exact match. Rows that require no arguments leave usage empty, because
// the count check cannot fail for them. A new command that fits one of the shapes needs just a row
// here and its text in kHelp.
constexpr Command kCommands[] = {
    {"add-server", 4, "ADD_SERVER", Shape::kFixed,
     "add-server <name> <hostname> <location> <description>"},
    {"list-servers", 0, "LIST_SERVERS", Shape::kFixed, ""},
    {"edit-server", 3, "EDIT_SERVER", Shape::kFixed,
     "edit-server <id> <field> <value>"},
    {"remove-server", 1, "REMOVE_SERVER", Shape::kFixed, "remove-server <id>"},
    {"add-part-type", 2, "ADD_PART_TYPE", Shape::kFixed,
     "add-part-type <name> <description>"},
    {"list-part-types", 0, "LIST_PART_TYPES", Shape::kFixed, ""},
    {"edit-part-type", 3, "EDIT_PART_TYPE", Shape::kFixed,
     "edit-part-type <id> <field> <value>"},
    {"remove-part-type", 1, "REMOVE_PART_TYPE", Shape::kFixed,
     "remove-part-type <id>"},
    {"add-part", 2, "ADD_PART", Shape::kKeyValue,
     "add-part <type> <server_id> [key=value ...]"},
    {"upsert-part", 2, "UPSERT_PART", Shape::kKeyValue,
     "upsert-part <type> <server_id> [key=value ...]"},
    {"edit-part", 1, "EDIT_PART", Shape::kKeyValue,
     "edit-part <part_id> [key=value ...]"},
    {"remove-part", 1, "REMOVE_PART", Shape::kFixed, "remove-part <part_id>"},
    {"list-parts", 1, "LIST_PARTS", Shape::kListParts,
     "list-parts <server_id> [--type <type>]"},
    {"get-part", 1, "GET_PART", Shape::kFixed, "get-part <part_id>"},
};

// Port text: optional white space and "+", then decimal digits up to 65535;
// whatever follows the digits is ignored.
bool parse_port(const char* text, uint16_t& port) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // A minus sign is not skipped, so "-1" fails at the digit test below instead of wrapping round
  // to a large number.
  if (*p == '+') ++p;
  // At least one digit is required: "" and "+" fail here, and port keeps its earlier value.
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  unsigned long value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    // Tested after each digit, so value never passes 65535 * 10 + 9 and cannot overflow however
    // long the text is. "65536" gets to 6553 * 10 + 6 and is refused, "80abc" gives 80, and 0 is
    // accepted.
    if (value > 65535) return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// One day. The error message in dispatch prints this constant, so the two stay in step.
constexpr int kMaxTimeout = 86400;

// Time-out text: a whole number of seconds from 1 to kMaxTimeout, digits
// only.
bool parse_timeout(const char* text, int& seconds) {
  int value = 0;
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    value = value * 10 + (*p - '0');
    // Tested inside the loop so that value stays at or below 86400 * 10 + 9 = 864009: a long run
    // of digits is refused before the int can overflow.
    if (value > kMaxTimeout) return false;
  }
  // Zero has to be refused, because in Connection it stands for no time-out. Leading zeros are
  // fine: "030" gives 30, while "000" ends here.
  if (value == 0) return false;
  seconds = value;
  return true;
}

// Where and how the inventory server is reached.
struct Connection {
  // The default host and port are also stated in kHelp; change them together.
  std::string host = "127.0.0.1";
  uint16_t port = 9876;
  TlsOptions tls;
  int timeout_seconds = 0;  // none
};

// argv[first] is the command word; its arguments follow it.
int run_server_command(const Command& cmd, int argc, char** argv, int first,
                       const Connection& to) {
  // Counts the arguments after the command word. For "rosterctl remove-part 7", argc is 3 and
  // first is 1, which gives 1.
  const int given = argc - first - 1;
  if (given < cmd.args) {
    std::fprintf(stderr, "usage: %s\n", cmd.usage);
    return 1;
  }
  // The verb is the first field, followed by the required arguments as typed; their contents are
  // not checked here.
  std::vector<std::string> request{cmd.verb};
  for (int i = 1; i <= cmd.args; ++i) request.emplace_back(argv[first + i]);
  // Index of the first argument past the required ones. For "rosterctl add-part disk 3 serial=X",
  // first is 1 and args is 2, so rest is 4, the place of "serial=X". With nothing left over it
  // equals argc.
  const int rest = first + 1 + cmd.args;
  if (cmd.shape == Shape::kKeyValue) {
    // parse_kv_args has already reported the malformed argument, so the command ends here without
    // a second message and before a Client is made.
    if (!parse_kv_args(argc, argv, rest, request)) return 1;
  } else if (cmd.shape == Shape::kListParts) {
    std::string type;
    for (int i = rest; i < argc; ++i) {
      // The bound check keeps the null pointer at argv[argc] out of type, and ++i steps over the
      // value so that it is not read as an option itself. If --type is repeated, the last one
      // counts.
      if (std::strcmp(argv[i], "--type") == 0 && i + 1 < argc) type = argv[++i];
    }
    // Without a type the field is left out, not sent empty.
    if (!type.empty()) request.push_back(type);
  }
  Client client(to.host, to.port, to.tls, to.timeout_seconds);
  return client.send(request);
}

// Reads global options up to the first word that is not one, checks them as a whole, then runs the
// command named by that word. Everything after the command word belongs to the command, so a
// --port placed there does not change the connection. The result is the exit status before
// finish_output has looked at standard output.
int dispatch(int argc, char** argv) {
  // A bare call prints the same help as --help but returns 1, since no command was run.
  if (argc <= 1) {
    print_help();
    return 1;
  }
  Connection to;
  int i = 1;
  while (i < argc) {
    const std::string word = argv[i];
    // The one option without a value, so it moves on by one word and skips the step of two at the
    // end of the loop.
    if (word == "--tls") {
      to.tls.enabled = true;
      i += 1;
      continue;
    }
    // Each names a file and implies --tls.
    std::string* file = word == "--tls-ca" ? &to.tls.ca_file
                        : word == "--cert" ? &to.tls.cert_file
                        : word == "--key"  ? &to.tls.key_file
                                           : nullptr;
    // Each option from here on needs a value, and the bound check makes sure that argv[i + 1] is a
    // real argument.
    if (file != nullptr && i + 1 < argc) {
      *file = argv[i + 1];
      to.tls.enabled = true;
    } else if ((word == "--host" || word == "-H") && i + 1 < argc) {
      to.host = argv[i + 1];
    } else if ((word == "--port" || word == "-p") && i + 1 < argc) {
      // Checked as soon as it is read, so a bad port is reported even if --help follows it.
      if (!parse_port(argv[i + 1], to.port)) {
        std::fprintf(stderr,
                     "error: invalid port '%s' (expected a number from 0 to "
                     "65535)\n",
                     argv[i + 1]);
        return 1;
      }
    } else if (word == "--timeout" && i + 1 < argc) {
      if (!parse_timeout(argv[i + 1], to.timeout_seconds)) {
        std::fprintf(stderr,
                     "error: invalid timeout '%s' (expected a whole number of "
                     "seconds from 1 to %d)\n",
                     argv[i + 1], kMaxTimeout);
        return 1;
      }
    } else {
      // Either the command word or an option whose value is missing. Both are looked up as a
      // command below, so "rosterctl --host" ends with "unknown command '--host'".
      break;
    }
    i += 2;
  }
  // Options were given but no command, as in "rosterctl --tls".
  if (i >= argc) {
    print_help();
    return 1;
  }
  // This check and the next wait for the end of the loop because options may come in any order.
  // They run before the command word is examined, so they apply to --help and --version too.
  if (to.tls.enabled && !tls_supported()) {
    std::fputs("error: this rosterctl was built without TLS (-DROSTERCTL_TLS=OFF)\n", stderr);
    return 1;
  }
  // True when exactly one of the two is given: with --cert alone it compares false with true.
  if (to.tls.cert_file.empty() != to.tls.key_file.empty()) {
    std::fputs("error: --cert and --key go together: give both or neither\n", stderr);
    return 1;
  }
  const std::string word = argv[i];
  // Seen here only in the command's place, after any global options. A --help after a command word
  // is passed to that command as an ordinary argument.
  if (word == "--help" || word == "-h") {
    print_help();
    return 0;
  }
  if (word == "--version") {
    write_out(version_line("rosterctl") + "\n");
    return 0;
  }
  for (const Command& cmd : kCommands) {
    // i is the index of the command word, from which run_server_command counts its arguments.
    if (word == cmd.word) return run_server_command(cmd, argc, argv, i, to);
  }
  // Holds just the words after the command, so for discover and history args[0] is the server id.
  // If nothing follows, both iterators are equal and args is empty.
  std::vector<std::string> args(argv + i + 1, argv + argc);
  // Gets no connection settings because it contacts no server; a --host given before it is still
  // parsed but has no effect.
  if (word == "discover-only") return cmd_discover_only(args);
  if (word == "discover") return cmd_discover(args, to.host, to.port, to.tls, to.timeout_seconds);
  if (word == "history") return cmd_history(args, to.host, to.port, to.tls, to.timeout_seconds);
  // The message goes to standard error, the help after it to standard output.
  std::fprintf(stderr, "error: unknown command '%s'\n\n", argv[i]);
  print_help();
  return 1;
}

}  // namespace

int run_cli(int argc, char** argv) {
  // Has to come before dispatch, which may open sockets and files: once one of those has taken a
  // low number, it is too late to reserve it.
  open_standard_descriptors();
  // dispatch must be finished first, since output still held in the stdio buffer can fail as late
  // as the final flush. A full disk then turns a status of 0 into 1.
  return finish_output(dispatch(argc, argv));
}
