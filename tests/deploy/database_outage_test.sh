#!/usr/bin/env bash
# The database goes away under a running instance: one instance serves the
# example guest book from PostgreSQL; PostgreSQL stops. The guest book's JSON
# requests then get its error reply, while the static file and the app's page
# are still served and the process lives on. PostgreSQL starts again: the
# plug-in host finds the connection dead and opens it again, so the guest book
# answers again, with the entry written before, without a restart of the
# program. A second restart of PostgreSQL, with no request in between, costs
# at most the one request that finds the connection dead.
#   database_outage_test.sh SERVER_EXE EXAMPLE_APPS SOURCE_DIR
set -euo pipefail

readonly test_name=database_outage_test
server_exe=$1
example_apps=$2
source_dir=$3
# shellcheck source=tests/deploy/lib.sh
source "$source_dir/tests/deploy/lib.sh"

# Requests of each kind while the database is away.
readonly outage_rounds=5
# The longest wait for the guest book to answer again after the database is
# back: the plug-in host tries again every 3 s while attempts fail.
readonly recover_seconds=20
readonly unavailable='{"error":"The guest book is not available right now."}'
readonly lost_text='The database connection was lost and cannot be opened again yet'

require_tools curl setpriv
work=$(mktemp -d)
trap deploy_cleanup EXIT

started=$(now_ms)
# The plug-in makes its table on first use here (the load balancer test
# covers the table made ahead).
prepare_database owned-by-app
start_instance one "$(connection_string with-password)"
base=http://127.0.0.1:${instance_port[one]}
pid=${instance_pid[one]}

name="Before $RANDOM"
add_path=$(guestbook_path "\"action\":\"add\",\"name\":\"$name\",\"message\":\"kept\"")
list_path=$(guestbook_path '"action":"list"')
expected_entry="\"name\":\"$name\",\"message\":\"kept\"}"
status=$(http_get "$base$add_path")
[[ $status == 200 && $(body) == '[{"id":'*"$expected_entry"* ]] || fail "add: status $status, $(body)"

# --- the database goes away
pg_cluster_stop
note "PostgreSQL stopped"
cp "${instance_folder[one]}/guestbook.html" "$work/page"
for ((i = 1; i <= outage_rounds; i++)); do
  status=$(http_get "$base$list_path")
  [[ $status == 200 && $(body) == "$unavailable" ]] || fail "list $i in the outage: status $status, $(body)"
  status=$(http_get "$base/index.htm")
  if [[ $status != 200 ]] || ! cmp -s "$work/body" "$example_apps/index.htm"; then
    fail "index.htm $i in the outage: status $status"
  fi
  status=$(http_get "$base/guestbook.html")
  if [[ $status != 200 ]] || ! cmp -s "$work/body" "$work/page"; then
    fail "guestbook.html $i in the outage: status $status"
  fi
done
instance_alive one || fail "the instance ended in the outage"
lost_lines=$(grep -c "$lost_text" "${instance_folder[one]}/stderr.log" || true)
[[ $lost_lines -eq 1 ]] || { show_instance one; fail "expected one report of the lost connection, got $lost_lines"; }
note "$outage_rounds rounds in the outage: each guest book request got its error reply, index.htm and guestbook.html were served"

# --- the database comes back
pg_cluster_restart
back_at=$(now_ms)
failed=0
deadline=$((SECONDS + recover_seconds))
while :; do
  status=$(http_get "$base$list_path")
  [[ $status == 200 ]] || fail "list after the restart: status $status"
  [[ $(body) == "$unavailable" ]] || break
  failed=$((failed + 1))
  ((SECONDS < deadline)) || { show_instance one; fail "no recovery within $recover_seconds s of the database's return"; }
  sleep 0.2
done
[[ $(body) == '[{"id":'*"$expected_entry"* ]] || fail "list after the restart answered: $(body)"
note "answering again $(ms_since "$back_at") ms after PostgreSQL was back, after $failed error replies"
status=$(http_get "$base$(guestbook_path '"action":"add","name":"After","message":"again"')")
[[ $status == 200 && $(body) == *'"name":"After","message":"again"}'*"$expected_entry"* ]] ||
  fail "add after the restart: status $status, $(body)"
if [[ $pid != "${instance_pid[one]}" ]] || ! instance_alive one; then fail "the instance did not live through"; fi

# --- a restart that no request sees: the first request finds the connection
# dead and fails, the next one is served on the reopened connection.
pg_cluster_stop
pg_cluster_restart
first=$(http_get "$base$list_path")
first_body=$(body)
status=$(http_get "$base$list_path")
[[ $status == 200 && $(body) == '[{"id":'*"$expected_entry"* ]] ||
  fail "second request after a quiet restart: status $status, $(body)"
if [[ $first_body == "$unavailable" ]]; then outcome="an error reply"; else outcome="served"; fi
note "after a restart no request saw, the first request was $outcome (status $first), the second was served"

stop_instance one
note "all passed in $(ms_since "$started") ms"
