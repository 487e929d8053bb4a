/*
 * Writes a reply as text: a status line, one row per index from 0 up, and the end line. part_row
 * derives the varying fields from the index alone, with no clock or random source, so a given row
 * count yields the same bytes on every call. Fields are parted by one control byte and the items
 * inside a list value by another, so a list stays a single field.
 */
#include "reply_gen.h"

#include <initializer_list>

namespace {

constexpr char kField = '\x01';
constexpr char kItem = '\x02';

// The separator comes first, so the row must already hold its type. An empty value still takes up
// a field, which keeps later keys and values paired.
void add(std::string& row, const std::string& value) {
  row += kField;
  row += value;
}

void add_pair(std::string& row, const std::string& key, const std::string& value) {
  add(row, key);
  add(row, value);
}

// A separator is added once out has text, so the first item must not be empty or its place is
// lost.
std::string list(std::initializer_list<std::string> items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += kItem;
    out += item;
  }
  return out;
}

// One part row: type, id, server id, serial, updated, then key/value pairs.
std::string part_row(size_t i) {
  const std::string n = std::to_string(i);
  // Server ids run from 1 to 40 and repeat: i = 0 and i = 40 both give 1.
  const std::string server = std::to_string(1 + i % 40);
  const std::string updated = std::to_string(1700000000 + i * 37);
  std::string row;
  switch (i % 3) {
    case 0:
      row = "memory_stick";
      add(row, n);
      add(row, server);
      add(row, "S" + std::to_string(10000000 + i));
      add(row, updated);
      add_pair(row, "form_factor", "DIMM");
      add_pair(row, "locator", "DIMM_" + std::to_string(i % 16));
      add_pair(row, "manufacturer", "ExampleMem");
      add_pair(row, "memory_type", "DDR4");
      add_pair(row, "part_number", "EM4-32G-3200");
      add_pair(row, "size_mb", "32768");
      add_pair(row, "speed_mhz", "3200");
      break;
    case 1:
      row = "disk";
      add(row, n);
      add(row, server);
      // Some disks lack a serial or a time: i = 7 gets the text NULL, i = 22 gets 0 as updated,
      // and i = 1 has WD-900001 and a real time.
      add(row, i % 7 == 0 ? "NULL" : "WD-" + std::to_string(900000 + i));
      add(row, i % 11 == 0 ? "0" : updated);
      add_pair(row, "connection_type", "sata");
      add_pair(row, "device_name", "sd" + std::string(1, static_cast<char>('a' + i % 26)));
      add_pair(row, "disk_size_gb", "931");
      add_pair(row, "disk_type", "hdd");
      add_pair(row, "model", "EXAMPLE-HDD-1T");
      add_pair(row, "partition_ids", list({"sda1", "sda2", "sda3"}));
      add_pair(row, "partition_sizes_gb", list({"1", "100", "830"}));
      add_pair(row, "vm_hostnames", "");
      break;
    default:
      row = "nic";
      add(row, n);
      add(row, server);
      add(row, "NULL");
      add(row, updated);
      add_pair(row, "connection_speed_mbps", "10000");
      add_pair(row, "dhcp", "false");
      // The remainder keeps the octet within 0 to 249: i = 251 gives 1 there, while the second
      // address carries the full index.
      add_pair(row, "ip_addresses",
               list({"10.0." + std::to_string(i % 250) + ".7/24", "2001:db8::" + n + "/64"}));
      add_pair(row, "mac_address", "3c:ec:ef:00:12:34");
      add_pair(row, "model", "Example Ethernet Controller 10G X550T");
      add_pair(row, "name", "eno" + std::to_string(1 + i % 4));
      break;
  }
  return row;
}

}  // namespace

// Zero rows leave the status line directly followed by END.
std::string list_parts_reply(size_t rows) {
  std::string reply = "OK\n";
  for (size_t i = 0; i < rows; ++i) {
    reply += part_row(i);
    reply += '\n';
  }
  reply += "END\n";
  return reply;
}
