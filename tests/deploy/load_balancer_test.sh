#!/usr/bin/env bash
# Two instances of the program, headless on their own ports, share one
# PostgreSQL database behind HAProxy, as docs/deploy.md sets them up: an entry
# written through instance 1 is read through the balancer from both
# instances; once instance 1 is stopped and the health checks have noticed,
# every request through the balancer is still answered, by instance 2.
# Instance 1 has its password in main.ini, instance 2 in a PGPASSFILE.
# Everything runs on 127.0.0.1; every process is ended by its PID on exit.
#   load_balancer_test.sh SERVER_EXE EXAMPLE_APPS SOURCE_DIR
set -euo pipefail

readonly test_name=load_balancer_test
server_exe=$1
example_apps=$2
source_dir=$3
# shellcheck source=tests/deploy/lib.sh
source "$source_dir/tests/deploy/lib.sh"

# Requests sent through the balancer while both instances run, and after
# instance 1 is gone.
readonly balanced_requests=8
readonly failover_requests=12
# The health checks: every check_ms, a server is down after check_fall failed
# checks; the wait for that is bounded by down_seconds.
readonly check_ms=300
readonly check_fall=2
readonly down_seconds=15

require_tools haproxy curl setpriv
work=$(mktemp -d)
trap deploy_cleanup EXIT

started=$(now_ms)
prepare_database table-made-ahead
note "PostgreSQL cluster on port $PG_PORT with the schema ready after $(ms_since "$started") ms"

umask_saved=$(umask)
umask 077
printf '127.0.0.1:%s:%s:%s:%s\n' "$PG_PORT" "$app_database" "$app_user" \
  "$(sed 's/[\\:]/\\&/g' <<<"$app_password")" >"$work/pgpass"
umask "$umask_saved"

start_instance one "$(connection_string with-password)"
start_instance two "$(connection_string without-password)" PGPASSFILE="$work/pgpass"
# The program has written its settings back (AutoHide was not in the file)
# and kept the file's mode, since it holds the password.
grep -q '^AutoHide=0' "${instance_folder[one]}/main.ini" || fail "main.ini was not written back"
[[ $(stat -c %a "${instance_folder[one]}/main.ini") == 600 ]] || fail "main.ini lost its mode 0600"

balancer_port=$(free_loopback_port)
stats_port=$(free_loopback_port)
cat >"$work/haproxy.cfg" <<EOF
global
    maxconn 256

defaults
    mode http
    timeout connect 2s
    timeout client 10s
    timeout server 10s
    timeout check 2s
    retries 2
    retry-on conn-failure
    option redispatch

frontend site
    bind 127.0.0.1:$balancer_port
    default_backend orvel

backend orvel
    balance roundrobin
    option httpchk
    http-check send meth GET uri /health.txt ver HTTP/1.1 hdr Host localhost
    http-check expect status 200
    default-server check inter ${check_ms}ms fall $check_fall rise 1
    http-response set-header X-Served-By %[srv_name]
    server one 127.0.0.1:${instance_port[one]}
    server two 127.0.0.1:${instance_port[two]}

frontend stats
    bind 127.0.0.1:$stats_port
    stats enable
    stats uri /stats
EOF
haproxy -c -q -f "$work/haproxy.cfg" || fail "haproxy rejects the test's configuration"
# The complete configuration of docs/deploy.md must be valid as it stands.
awk '/^`\/etc\/haproxy\/haproxy.cfg`:/ { inside = 1; next } inside && /^Then / { inside = 0 } inside' \
  "$source_dir/docs/deploy.md" | sed 's/^    //' >"$work/documented.cfg"
grep -q '^backend orvel' "$work/documented.cfg" || fail "no haproxy.cfg found in docs/deploy.md"
haproxy -c -q -f "$work/documented.cfg" || fail "haproxy rejects the configuration of docs/deploy.md"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
extra_pids+=($!)
balancer=http://127.0.0.1:$balancer_port

# The state HAProxy gives a server of the backend ("UP", "DOWN", ...).
server_state() {
  curl -fsS --max-time 2 "http://127.0.0.1:$stats_port/stats;csv" 2>/dev/null |
    awk -F, -v server="$1" '$1 == "orvel" && $2 == server { print $18 }'
}
wait_state() {
  local deadline=$((SECONDS + down_seconds))
  until [[ $(server_state "$1") == "$2"* ]]; do
    ((SECONDS < deadline)) || { cat "$work/haproxy.log" >&2; fail "HAProxy did not see $1 $2 within $down_seconds s"; }
    sleep 0.1
  done
}
wait_state one UP
wait_state two UP
note "two instances and HAProxy serving $(ms_since "$started") ms after the start"

# An entry through instance 1 directly, with text beyond ASCII.
name="Zoë $RANDOM"
message='Grüße aus 東京 — 100% "quoted" \ back'
json_message=${message//\\/\\\\}
json_message=${json_message//\"/\\\"}
add_path=$(guestbook_path "\"action\":\"add\",\"name\":\"$name\",\"message\":\"$json_message\"")
list_path=$(guestbook_path '"action":"list"')
status=$(http_get "http://127.0.0.1:${instance_port[one]}$add_path")
[[ $status == 200 ]] || fail "add through instance 1: status $status"
expected_entry="\"name\":\"$name\",\"message\":\"$json_message\"}"
[[ $(body) == '[{"id":'*"$expected_entry"* ]] || fail "add through instance 1 answered: $(body)"

# Read back through the balancer: each request must carry the entry, and
# both instances must have answered.
declare -A served=()
for ((i = 1; i <= balanced_requests; i++)); do
  status=$(http_get "$balancer$list_path")
  [[ $status == 200 ]] || fail "list $i through the balancer: status $status"
  [[ $(body) == *"$expected_entry"* ]] || fail "list $i through the balancer lacks the entry: $(body)"
  by=$(header X-Served-By)
  served[$by]=$((${served[$by]:-0} + 1))
done
[[ ${served[one]:-0} -gt 0 && ${served[two]:-0} -gt 0 ]] ||
  fail "not both instances answered: one ${served[one]:-0}, two ${served[two]:-0}"
note "$balanced_requests reads through the balancer: one answered ${served[one]}, two ${served[two]}"

# Instance 1 goes; the balancer notices and serves through instance 2 alone.
stopped_at=$(now_ms)
stop_instance one
wait_state one DOWN
note "HAProxy marked instance 1 down $(ms_since "$stopped_at") ms after SIGTERM (checks every $check_ms ms, fall $check_fall)"
served=()
for ((i = 1; i <= failover_requests; i++)); do
  if ((i % 3 == 0)); then
    status=$(http_get "$balancer/index.htm")
    [[ $status == 200 ]] || fail "index.htm $i after the stop: status $status"
    cmp -s "$work/body" "$example_apps/index.htm" || fail "index.htm $i after the stop came back changed"
  else
    status=$(http_get "$balancer$list_path")
    [[ $status == 200 ]] || fail "list $i after the stop: status $status"
    [[ $(body) == *"$expected_entry"* ]] || fail "list $i after the stop lacks the entry: $(body)"
  fi
  by=$(header X-Served-By)
  served[$by]=$((${served[$by]:-0} + 1))
done
[[ ${served[two]:-0} -eq $failover_requests ]] || fail "after the stop not all requests came from two: ${!served[*]}"
note "$failover_requests requests after the stop, all answered by instance 2"

instance_alive two || fail "instance two ended"
[[ ! -s ${instance_folder[two]}/stderr.log ]] || { show_instance two; fail "instance two reported errors"; }
stop_instance two
note "all passed in $(ms_since "$started") ms"
