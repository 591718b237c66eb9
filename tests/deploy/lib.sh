# shellcheck shell=bash
# Shared by the deployment tests (sourced): the program's instances with the
# example guest book on a PostgreSQL database, HTTP requests with curl, and
# the end of every process they start, by PID, from the EXIT trap.
#
# The sourcing script sets `work` (its temporary folder), `server_exe` and
# `example_apps` first, and calls `deploy_cleanup` from its EXIT trap.

# HAProxy lies in /usr/sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

# shellcheck source=tests/support/pg_cluster.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/pg_cluster.sh"

# Seconds to wait for an instance to serve its page after its start, and for
# it to end after SIGTERM.
readonly instance_start_seconds=20
readonly instance_stop_seconds=10
# The longest wait for one HTTP request.
readonly request_seconds=10
# The database's login role and its password (";" and "}" on purpose: the
# connection string must carry them in braces).
readonly app_user=orvel
readonly app_password='pass;wo}rd'
readonly app_database=guestbook

# Instance name -> PID, port and app folder.
declare -A instance_pid=() instance_port=() instance_folder=()

fail() {
  echo "${test_name:-deploy}: FAIL: $*" >&2
  exit 1
}

note() { echo "${test_name:-deploy}: $*"; }

# Milliseconds of the wall clock, and since such a reading.
now_ms() { local t=${EPOCHREALTIME/[.,]/}; printf '%s' "$((t / 1000))"; }
ms_since() { printf '%s' "$(($(now_ms) - $1))"; }

# Exits with the skip status (77), or fails when CI is set: the setup script
# installs these packages, so there they must be present. PostgreSQL and its
# ODBC driver are needed unless the first argument is --no-database; then the
# SQLite ODBC driver of start_static_instance is.
require_tools() {
  local missing=() database=yes
  if [[ ${1:-} == --no-database ]]; then
    database=no
    shift
  fi
  if [[ $database == yes ]]; then
    [[ -n $(pg_find_bin) ]] || missing+=(postgresql)
    grep -qx '\[PostgreSQL Unicode\]' /etc/odbcinst.ini 2>/dev/null || missing+=(odbc-postgresql)
  else
    grep -qx '\[SQLite3\]' /etc/odbcinst.ini 2>/dev/null || missing+=(libsqliteodbc)
  fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if ((${#missing[@]} > 0)); then
    if [[ -n ${CI:-} ]]; then fail "missing ${missing[*]} (scripts/setup installs them)"; fi
    note "skipped: missing ${missing[*]} (scripts/setup installs them)"
    exit 77
  fi
}

# The cluster, the login role and the database. "table-made-ahead": the
# guest book's table made by the database's owner as the documentation says,
# the role allowed to read and add rows only; "owned-by-app": the database
# belongs to the role, and the plug-in makes its table on first use.
prepare_database() {
  pg_cluster_start
  local owner=postgres
  [[ $1 == owned-by-app ]] && owner=$app_user
  pg_psql postgres -c "CREATE ROLE $app_user LOGIN PASSWORD '${app_password//\'/\'\'}'" \
    -c "CREATE DATABASE $app_database OWNER $owner"
  if [[ $1 == table-made-ahead ]]; then
    pg_psql "$app_database" -v app_user="$app_user" -f "$source_dir/examples/guestbook/postgresql.sql"
  fi
}

# The ODBC connection string of the shared database, "with-password" or
# "without-password" (which then comes from the file in PGPASSFILE).
connection_string() {
  local text="Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=$PG_PORT;Database=$app_database;Uid=$app_user"
  [[ $1 == without-password ]] || text+=";Pwd={${app_password//\}/\}\}}}"
  printf '%s' "$text"
}

# Percent-encodes every byte except the unreserved ones (RFC 3986, 2.3).
uri_component() {
  local LC_ALL=C text=$1 out='' i c
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) printf -v c '%%%02X' "'$c"; out+=$c ;;
    esac
  done
  printf '%s' "$out"
}

# The path of a guest book JSON request: the object encoded twice, as the
# app's page sends it.
guestbook_path() {
  printf '/%s' "$(uri_component "$(uri_component "{\"search\":\"?guestbook\",\"m\":1,$1}")")"
}

# GET: prints the status; the body goes to $work/body and the headers to
# $work/headers.
http_get() {
  curl -sS --max-time "$request_seconds" -o "$work/body" -D "$work/headers" -w '%{http_code}' "$1" ||
    printf ' (curl failed)'
}

body() { cat "$work/body"; }
header() { tr -d '\r' <"$work/headers" | sed -n "s/^$1: //Ip" | head -n 1; }

# Copies the example app folder for one instance, with its main.ini (mode
# 0600: it may hold a password) and a static file for the health checks, and
# starts the program headless there. Extra arguments are environment settings
# (NAME=value) for the program.
start_instance() {
  local name=$1 connection=$2
  shift 2
  mkdir -p "$work/$name"
  cp "$example_apps"/guestbook.qrl "$example_apps"/guestbook.dll "$example_apps"/index.htm "$work/$name/"
  run_instance "$name" "$connection" /guestbook.html "$@"
}

# A static site for one instance: the files of the folder SITE (no plug-ins)
# and an SQLite database file of its own beside them, so that the instance
# needs no database server.
start_static_instance() {
  local name=$1 site=$2
  mkdir -p "$work/$name"
  cp "$site"/* "$work/$name/"
  run_instance "$name" "Driver=SQLite3;Database=$work/$name.db" /health.txt
}

# Starts the program headless on the app folder $work/NAME, with a main.ini
# naming a free port and the connection string, and a health check file, and
# waits until it serves PROBE_PATH. Extra arguments are environment settings
# (NAME=value) for the program.
run_instance() {
  local name=$1 connection=$2 probe_path=$3
  shift 3
  local folder=$work/$name port
  port=$(free_loopback_port)
  printf 'ok\n' >"$folder/health.txt"
  (umask 077 && printf '[Main]\nPort=%s\n[Database]\nConnectionString=%s\n' "$port" "$connection" \
    >"$folder/main.ini")
  (cd "$folder" && exec env "$@" "$server_exe" --headless --app-folder "$folder") \
    >"$folder/stdout.log" 2>"$folder/stderr.log" &
  instance_pid[$name]=$!
  instance_port[$name]=$port
  instance_folder[$name]=$folder
  local deadline=$((SECONDS + instance_start_seconds))
  until curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port$probe_path" 2>/dev/null; do
    pid_running "${instance_pid[$name]}" || { show_instance "$name"; fail "$name ended during its start"; }
    ((SECONDS < deadline)) || { show_instance "$name"; fail "$name did not serve within $instance_start_seconds s"; }
    sleep 0.1
  done
  [[ ! -s $folder/stderr.log ]] || { show_instance "$name"; fail "$name reported errors at its start"; }
}

# Starts HAProxy with the configuration of docs/deploy.md, cut to the one back
# end INSTANCE on this test's ports, without the system log and the service
# user, with an optional extra line for the back end (such as
# "http-reuse always"), and waits until it serves. Sets balancer_port and
# balancer (its base address).
start_single_balancer() {
  local instance=$1 extra_line=${2:-}
  balancer_port=$(free_loopback_port)
  local stats_port
  stats_port=$(free_loopback_port)
  awk '/^`\/etc\/haproxy\/haproxy.cfg`:/ { inside = 1; next } inside && /^Then / { inside = 0 } inside' \
    "$source_dir/docs/deploy.md" | sed 's/^    //' >"$work/documented.cfg"
  grep -q '^backend orvel' "$work/documented.cfg" || fail "no haproxy.cfg found in docs/deploy.md"
  local extra=()
  [[ -z $extra_line ]] || extra=(-e "s/^( *balance roundrobin)\$/\\1\\n    $extra_line/")
  sed -E -e '/^ *(log|user|group) /d' -e '/^ *option httplog/d' \
    -e "s/^( *bind ):80\$/\\1127.0.0.1:$balancer_port/" \
    -e "s/^( *bind )127\\.0\\.0\\.1:8404\$/\\1127.0.0.1:$stats_port/" \
    "${extra[@]}" \
    -e "s/^( *server one )127\\.0\\.0\\.1:8101\$/\\1127.0.0.1:${instance_port[$instance]}/" \
    -e '/^ *server two /d' \
    "$work/documented.cfg" >"$work/haproxy.cfg"
  local expected
  for expected in "bind 127.0.0.1:$balancer_port" "bind 127.0.0.1:$stats_port" "${extra_line:-bind }" \
    "server one 127.0.0.1:${instance_port[$instance]}"; do
    grep -qF "$expected" "$work/haproxy.cfg" || fail "docs/deploy.md's haproxy.cfg changed: no '$expected' made"
  done
  haproxy -c -q -f "$work/haproxy.cfg" || fail "haproxy rejects the test's configuration"
  haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  extra_pids+=($!)
  balancer=http://127.0.0.1:$balancer_port
  local deadline=$((SECONDS + instance_start_seconds))
  until curl -fsS -o /dev/null --max-time 2 "$balancer/health.txt" 2>/dev/null; do
    ((SECONDS < deadline)) || { cat "$work/haproxy.log" >&2; fail "HAProxy did not serve within $instance_start_seconds s"; }
    sleep 0.1
  done
}

show_instance() {
  local folder=${instance_folder[$1]}
  echo "--- $1 stdout (last lines)" >&2
  tail -n 20 "$folder/stdout.log" >&2 || true
  echo "--- $1 stderr" >&2
  cat "$folder/stderr.log" >&2 || true
}

instance_alive() { pid_running "${instance_pid[$1]}"; }

# SIGTERM by PID; fails unless the instance ends with status 0 in time.
stop_instance() {
  local name=$1 pid=${instance_pid[$1]} status=0
  kill -TERM "$pid"
  local deadline=$((SECONDS + instance_stop_seconds))
  while pid_running "$pid"; do
    ((SECONDS < deadline)) || fail "$name did not end within $instance_stop_seconds s of SIGTERM"
    sleep 0.05
  done
  wait "$pid" || status=$?
  instance_pid[$name]=
  [[ $status -eq 0 ]] || { show_instance "$name"; fail "$name ended with status $status after SIGTERM"; }
}

# Ends whatever still runs, each by its PID: the instances and any PIDs in
# `extra_pids`, then the cluster; removes the work folder.
deploy_cleanup() {
  local pid
  for pid in "${instance_pid[@]}" "${extra_pids[@]}"; do
    [[ -n $pid ]] || continue
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do
      pid_running "$pid" || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  pg_cluster_cleanup
  [[ -n ${work:-} && -d $work ]] && rm -rf "$work"
  return 0
}
extra_pids=()
