# Configurations of the peer servers the benchmarks compare with; sourced,
# not run. Each function writes a complete configuration of its own (nothing
# under /etc is read) into a folder of the caller's and prints the command that
# starts the server in the foreground, one word per line, for
#   mapfile -t command < <(peer_nginx_config ...); "${command[@]}" &
# so that $! is the server's own PID.
#
# Every peer listens on 127.0.0.1 only, serves with a single worker (nginx:
# one worker process under its master; h2o: one thread), keeps no access log,
# uses sendfile where it has it (h2o reads files itself), and has this
# server's keep-alive limits: 1000 requests per connection where the peer has
# such a setting (h2o has none) and 10 s idle. nginx does not write a line to
# its error log for every missing file, since this server logs nothing for a
# 404 either. Run as root, a peer stays root rather than switching to a user
# that could not read the caller's temporary folder.

# This server's keep-alive limits, given to the peers.
readonly peer_requests_per_connection=1000
readonly peer_keep_alive_seconds=10

# peer_nginx_config FOLDER PORT ROOT [CONNECTIONS]
# CONNECTIONS is the worker's connection limit (1024 when not given; when
# given, the worker's descriptor limit is raised to match).
peer_nginx_config() {
  local dir=$1 port=$2 root=$3 connections=${4:-1024}
  local user_line= limit_line=
  [[ "$(id -u)" -eq 0 ]] && user_line="user $(id -un) $(id -gn);"
  [[ -n "${4:-}" ]] && limit_line="worker_rlimit_nofile $((connections + 64));"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
$limit_line
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/error.log;
events {
  worker_connections $connections;
}
http {
  access_log off;
  log_not_found off;
  sendfile on;
  keepalive_requests $peer_requests_per_connection;
  keepalive_timeout ${peer_keep_alive_seconds}s;
  types {
    text/html htm;
    application/octet-stream bin;
  }
  default_type application/octet-stream;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
    index index.htm;
  }
}
EOF
  printf '%s\n' nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf"
}

# peer_lighttpd_config FOLDER PORT ROOT [CONNECTIONS] [CGI]
# CONNECTIONS is the connection limit (lighttpd's own default when not given);
# lighttpd allows no more than half its descriptor limit, which is raised to
# twice CONNECTIONS. CGI set to 1 runs files ending in ".cgi" as CGI programs
# (mod_cgi), one process per request.
peer_lighttpd_config() {
  local dir=$1 port=$2 root=$3 connections=${4:-} cgi=${5:-0}
  mkdir -p "$dir"
  cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/error.log"
server.upload-dirs = ( "$dir" )
server.max-keep-alive-requests = $peer_requests_per_connection
server.max-keep-alive-idle = $peer_keep_alive_seconds
index-file.names = ( "index.htm" )
mimetype.assign = ( ".htm" => "text/html", ".bin" => "application/octet-stream" )
EOF
  if [[ -n "$connections" ]]; then
    printf 'server.max-fds = %s\nserver.max-connections = %s\n' $((2 * connections)) "$connections" \
      >>"$dir/lighttpd.conf"
  fi
  if [[ "$cgi" == 1 ]]; then
    printf 'server.modules += ( "mod_cgi" )\ncgi.assign = ( ".cgi" => "" )\n' >>"$dir/lighttpd.conf"
  fi
  printf '%s\n' lighttpd -D -f "$dir/lighttpd.conf"
}

# peer_h2o_config FOLDER PORT ROOT [CONNECTIONS]
# CONNECTIONS is the connection limit (1024 when not given).
peer_h2o_config() {
  local dir=$1 port=$2 root=$3 connections=${4:-1024}
  local user_line=
  [[ "$(id -u)" -eq 0 ]] && user_line="user: $(id -un)"
  mkdir -p "$dir"
  cat >"$dir/h2o.conf" <<EOF
$user_line
num-threads: 1
max-connections: $connections
pid-file: $dir/h2o.pid
error-log: $dir/error.log
http1-request-timeout: $peer_keep_alive_seconds
listen:
  host: 127.0.0.1
  port: $port
hosts:
  default:
    paths:
      /:
        file.dir: $root
        file.index: [ 'index.htm' ]
EOF
  printf '%s\n' h2o -m worker -c "$dir/h2o.conf"
}
