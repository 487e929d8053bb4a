# The backup and restore that hwrosterd(8) and the README give work on a live
# server: "sqlite3 DB .backup FILE" while it serves takes every answered
# write, the latest ones still in the write-ahead log included; the copy
# passes an integrity check and a server serves it; "sqlite3 DB .restore
# FILE" on the stopped server's database brings that state back, and the
# server can write it again. As root, the server runs as the service does
# (a user of its own owning the state directory) and sqlite3 as root.
source "$(dirname "$0")/lib.sh"
need sqlite3 sqlite3
need_server

# Both commands as the documentation gives them.
page="$ROSTERCTL_SOURCE_DIR/doc/hwrosterd.8"
grep -q '^sqlite3 /var/lib/hwroster/hwroster.db ".backup ' "$page" || fail "the man page gives no .backup command"
grep -q '^sqlite3 /var/lib/hwroster/hwroster.db ".restore ' "$page" || fail "the man page gives no .restore command"

client() { "$ROSTERCTL_BIN" --port "$SERVER_PORT" "$@"; }
service_user
db="$SERVICE_STATE/hwroster.db"
server=$(service_program "$HWROSTERD_BIN")
start_server "${AS_SERVICE_USER[@]}" "$server" --db "$db" --listen 127.0.0.1:0
for i in 1 2 3; do
  client add-server "web0$i" "web0$i.example.com" "rack $i" "web server $i" >/dev/null || fail "add-server $i failed"
  client upsert-part disk "$i" device_name=sda serial="S$i" disk_size_gb=960 >/dev/null || fail "upsert-part $i failed"
done
client edit-server 2 location "rack 9" >/dev/null || fail "edit-server failed"
client list-servers >"$TMP/servers.before" || fail "list-servers failed"
client list-parts 3 >"$TMP/parts.before" || fail "list-parts failed"

# The writes since the last checkpoint are still in the log, which is what
# copying the database file alone would miss.
[[ -s $db-wal ]] || fail "the live database has no write-ahead log to take the writes from"
sqlite3 "$db" ".backup $TMP/copy.db" || fail "sqlite3 .backup exited with $?"
client add-server late late.example.com lab "added after the backup" >/dev/null || fail "add-server after the backup failed"

[[ $(sqlite3 "$TMP/copy.db" "PRAGMA integrity_check") == ok ]] || fail "the copy fails the integrity check"
status=0
stop_server || status=$?
((status == 0)) || fail "the live server exited with $status"

# A server on the copy serves the state at the time of the backup.
start_server "$HWROSTERD_BIN" --db "$TMP/copy.db" --listen 127.0.0.1:0
client list-servers >"$TMP/servers.copy" || fail "list-servers on the copy failed"
client list-parts 3 >"$TMP/parts.copy" || fail "list-parts on the copy failed"
stop_server || fail "the server on the copy exited with $?"
diff "$TMP/servers.before" "$TMP/servers.copy" >&2 || fail "the copy holds other servers"
diff "$TMP/parts.before" "$TMP/parts.copy" >&2 || fail "the copy holds other parts"

# Restoring the copy over the stopped server's database undoes the later
# write.
sqlite3 "$db" ".restore $TMP/copy.db" || fail "sqlite3 .restore exited with $?"
start_server "${AS_SERVICE_USER[@]}" "$server" --db "$db" --listen 127.0.0.1:0
client list-servers >"$TMP/servers.restored" || fail "list-servers after the restore failed"
client add-server after after.example.com lab "added after the restore" >/dev/null ||
  fail "add-server after the restore failed: $(cat "$TMP/server.err")"
stop_server || fail "the server on the restored database exited with $?"
diff "$TMP/servers.before" "$TMP/servers.restored" >&2 || fail "the restored database holds other servers"
echo "backup: $(grep -c '^\[' "$TMP/servers.copy") servers and their parts copied from a live server and restored"
