#!/bin/sh
# Builds the seed corpora into the build folder, then runs each fuzz target
# for a bounded time. A finding (crash, leak, sanitizer report, timeout,
# failed check) makes the script fail; its input is kept as an artifact.
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
#
# BUILD_DIR is a build configured with -DROSTERCTL_FUZZ=ON and built with
# --target fuzz_targets. Without TARGET names every target runs, one after
# another. The dmidecode dumps are read in place from $ROSTERCTL_CORPUS (or
# ../shared/corpus/dmi beside the source tree) when present.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2
targets=$*
if [ -z "$targets" ]; then
  for f in "$build"/fuzz/fuzz_*; do
    [ -f "$f" ] && [ -x "$f" ] && targets="$targets ${f##*/}"
  done
fi

corpus=${ROSTERCTL_CORPUS:-$src/../shared/corpus/dmi}
[ -d "$corpus" ] || corpus=""

seeds=$build/fuzz/seeds
work=$build/fuzz/corpus
logs=$build/fuzz/logs
artifacts=$build/fuzz/artifacts
mkdir -p "$seeds" "$work" "$logs" "$artifacts"

# seed TARGET NAME PRINTF-FORMAT: one seed file written with printf.
seed() {
  mkdir -p "$seeds/$1"
  # shellcheck disable=SC2059
  printf "$3" >"$seeds/$1/$2"
}

# Replies: first byte is the verb index (high bit: one split row instead).
seed fuzz_reply list_servers '\001OK\n3\001alpha\001alpha-host\001rack 4\001first\nEND\n'
seed fuzz_reply list_types '\005OK\r\n2\001gpu\001Graphics card\r\nEND\r\n'
seed fuzz_reply get_part '\015OK\nnic\00117\0013\001NULL\0010\001mac_address\001aa:bb\001ip_addresses\00110.0.0.1\00210.0.0.2\nEND\n'
seed fuzz_reply list_parts '\014OK\ndisk\0014\0013\001S1\00186400\001partition_ids\001a\002b\002\nx\nEND\ntrailing\n'
seed fuzz_reply edit_done '\002OK\na\001b\n'
seed fuzz_reply server_error '\001ERR no such server\n'
seed fuzz_reply unexpected '\001OK \nEND\n'
seed fuzz_reply row_part '\215disk\0011\0012\001\001-99999999999999\001k\001v\001vm_hostnames\001\002'
seed fuzz_reply row_server '\201a\001b\001c\001d\001e\001f'
seed fuzz_reply changes '\016OK\nchange\0011\0011700000000\0011\0010\001\001added\001ADD_SERVER\001127.0.0.1\001name\001\001web01\001description\001\001\nchange\0012\0011700000060\0011\0017\001disk\001changed\001SYNC_MACHINE\001::1\001device_name\001sda\001sdb\nchange\0013\001x\0010\0010\001\001removed\001REMOVE_PART_TYPE\001local\001name\001psu\001\nEND\n'
seed fuzz_reply sync '\017OK\nsync\001added\0011\001updated\0010\001unchanged\0010\001moved\0010\001retired\0012\001revived\0010\ndisk\0017\0011\001S1\0011700000000\001device_name\001sda\nEND\n'
seed fuzz_reply sync_bad '\017OK\nsync\001added\001-\nEND\n'
seed fuzz_reply row_change '\216change\0019\0011\0012\0013\001disk\001moved\001SYNC_MACHINE\00110.0.0.5\001server_id\0011'
# Argument vectors: first byte is the start index, arguments end at NUL.
seed fuzz_kv_args repeats '\001x\000serial=A\000serial=B\000a=1\000b=2\000a=3'
seed fuzz_kv_args odd '\000name=\000=x\000k=v=w\000Serial=A'
seed fuzz_kv_args bad '\000a=1\000--type\000b=2'

# Server requests, one per line, against a fresh database.
seed fuzz_request inventory 'ADD_SERVER\001web01\001web01.example.com\001rack 4\001Primary\nADD_PART_TYPE\001psu\001Power supply\nUPSERT_PART\001disk\0011\001device_name\001sda\001serial\001S1\001partition_ids\001a\002b\nUPSERT_PART\001disk\0011\001device_name\001sdb\001serial\001S1\nLIST_PARTS\0011\nGET_PART\0011\nLIST_SERVERS\nLIST_PART_TYPES\n'
seed fuzz_request matching 'ADD_SERVER\001s\001h\001l\001d\nUPSERT_PART\001memory_stick\0011\001locator\001A1\001serial\00100000000\nUPSERT_PART\001memory_stick\0011\001locator\001A2\001serial\00100000000\nUPSERT_PART\001gpu\0011\001model\001A100\nUPSERT_PART\001gpu\0011\001model\001A100\001serial\001NULL\nEDIT_PART\0011\001locator\001B1\001serial\001\nLIST_PARTS\0011\001memory_stick\n'
seed fuzz_request edits 'ADD_SERVER\001s\001h\001l\001d\r\nEDIT_SERVER\0011\001location\001\nADD_PART\001nic\0011\001name\001eth0\nEDIT_PART_TYPE\0016\001name\001port\nREMOVE_PART_TYPE\0016\nREMOVE_PART\0011\nREMOVE_PART_TYPE\0016\nREMOVE_SERVER\0011\nGET_PART\0019223372036854775807\nGET_PART\0019223372036854775808\n'
seed fuzz_request sync 'ADD_SERVER\001a\001h\001l\001d\nADD_SERVER\001b\001h\001l\001d\nSYNC_MACHINE\0011\001disk,memory_stick\0013\001disk\0012\001serial\001S1\001device_name\001sda\001memory_stick\0012\001locator\001A1\001serial\00100000000\001memory_stick\0012\001locator\001A1\001serial\00100000000\nSYNC_MACHINE\0012\001disk\0011\001disk\0012\001serial\001S1\001device_name\001sdb\nSYNC_MACHINE\0011\001memory_stick,disk\0011\001memory_stick\0011\001locator\001A1\nSYNC_MACHINE\0011\001disk\0011\001disk\0011\001serial\001S1\nEDIT_PART\0012\001tag\001x\nREMOVE_PART\0013\nLIST_CHANGES\0010\0010\00110000\nLIST_CHANGES\0011\0013\0012\n'
seed fuzz_request sync_errors 'ADD_SERVER\001a\001h\001l\001d\nSYNC_MACHINE\0011\001disk,,nic\0010\nSYNC_MACHINE\0011\001disk,disk\0010\nSYNC_MACHINE\0011\001disk\0012\001disk\0010\nSYNC_MACHINE\0011\001disk\0011\001gpu\0010\nSYNC_MACHINE\0011\001disk\0011\001disk\0019999999999999999999\nSYNC_MACHINE\0011\001psu\0010\nLIST_CHANGES\0011\0010\0010\nLIST_CHANGES\001x\001y\001z\n'
seed fuzz_request errors 'FOO\n\nLIST_SERVERS\001\nADD_PART\001disk\0011\001k\nADD_PART\001disk\001x\nEDIT_SERVER\0011\001colour\001red\n'

# Web view targets after the requests that fill the database.
seed fuzz_web machine 'ADD_SERVER\001web<b>01\001web01.example.com\001rack "4"\001Primary\nADD_PART_TYPE\001psu\001Power supply\nUPSERT_PART\001disk\0011\001device_name\001sda\001serial\001S1\001partition_ids\001a\002b\nUPSERT_PART\001nic\0011\001name\001eth0\001mac_address\001aa:bb\001ip_addresses\00110.0.0.1/24\002fe80::1/64\nADD_PART\001psu\0011\001watts\001\377750\n/\n/servers/1\n/parts/2\n/parts/3\n/search?q=S1\n/search?q=%%3Cb\n/?sort=-count-8&page=1\n/?sort=updated\n'
seed fuzz_web history 'ADD_SERVER\001web<b>01\001h\001l\001d\nSYNC_MACHINE\0011\001disk,memory_stick\0012\001disk\0012\001serial\001S<i>1\001device_name\001sda\001memory_stick\0011\001locator\001A&1\nSYNC_MACHINE\0011\001disk\0010\nEDIT_PART\0012\001note\001"x"\002y\n/servers/1\n/servers/1/history\n/servers/1/history?before=3\n/parts/1\n/api/changes?server=1&since=1&limit=2\n/api/servers/1\n/search?q=S\nREMOVE_SERVER\0011\n/servers/1/history\n'
seed fuzz_web metrics 'ADD_PART_TYPE\001p"s\\\\u\377\001d\nADD_SERVER\001s\001h\001l\001d\nADD_PART\001disk\0011\001device_name\001sda\n/metrics\n/metrics?x=1\n'
seed fuzz_web errors '/servers/0\n/parts/99\n/nowhere\n/?page=2\n/?sort=x\n/search?q=%%zz\n/style.css\n/api\n/servers/1?x=1&x=2\n'

# Common names of a client certificate, cut at NUL bytes.
seed fuzz_identity one 'web01'
seed fuzz_identity two 'web01\000db01'
seed fuzz_identity control 'web\00101\000'

# /proc/cpuinfo for the processor fallback that shares the dmidecode target.
seed fuzz_dmi cpuinfo 'processor\t: 0\nphysical id\t: 0\nmodel name\t: Example CPU @ 3.00GHz\ncpu MHz\t\t: 2999.998\ncpu cores\t: 4\nsiblings\t: 8\n\nprocessor\t: 1\nphysical id\t: 1\ncpu cores\t: x\n'
# A field line named like the record-type key, with an empty value.
seed fuzz_dmi type_key_field '\t__type__: '
# Listings the tests build for their fake tools.
if [ -x "$build/fuzz/write_seeds" ]; then
  "$build/fuzz/write_seeds" "$seeds"
fi

status=0
for t in $targets; do
  dirs="$seeds/$t"
  flags=""
  case $t in
    # Seeds and mutants are cut to 16 KiB for a useful rate of executions
    # (the whole dumps are read by the corpus tests).
    fuzz_dmi)
      [ -n "$corpus" ] && dirs="$dirs $corpus"
      flags="-max_len=16384"
      ;;
  esac
  mkdir -p "$work/$t" "$seeds/$t"
  echo "fuzz: $t for ${seconds}s"
  # shellcheck disable=SC2086
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 $flags \
      -close_fd_mask=3 -artifact_prefix="$artifacts/$t-" "$work/$t" $dirs \
      >"$logs/$t.log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$logs/$t.log" || true
  else
    echo "fuzz: $t found a fault (log: $logs/$t.log)" >&2
    tail -n 60 "$logs/$t.log" >&2
    status=1
  fi
done
exit $status
