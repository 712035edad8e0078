# Shared by the HTTP benchmarks: option parsing, starting and stopping the servers under test.
# The server under test is the real program at an embedded start; nginx serves the same files
# with the same policy header. Every process started here is stopped by its own id on exit.
#
# Options understood by the scripts that source this file:
#   --build DIR       build directory that holds the program
#                     (default: $LENSDECK_BINARY_DIR, else <repo>/build/default)
#   --program PATH    the program to start with tidewarden-lensdeck://embedded
#                     (default: DIR/clients/desktop/src/tidewarden-lensdeck-desktop)
#   --asset PATH      the small asset to request (default /favicon.svg)
#   --page PATH       the HTML page to request (default /)
#   --cpu N           the one core that each server runs on (default: the last one); the load
#                     generator runs on the others

set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

# The whole benchmark runs in a network namespace of its own: the program's update check and
# its pipe then meet nothing outside this run, and only loopback exists.
if [ -z "${LENSDECK_ISOLATED:-}" ]; then
  exec "$repo/clients/desktop/tests/isolated" bash "$0" "$@"
fi
build=${LENSDECK_BINARY_DIR:-$repo/build/default}
program=""
asset_path=/favicon.svg
page_path=/
server_cpu=$(($(nproc) - 1))
extra_args=()

while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --asset) asset_path=$2; shift 2 ;;
    --page) page_path=$2; shift 2 ;;
    --cpu) server_cpu=$2; shift 2 ;;
    *) extra_args+=("$1"); shift ;;
  esac
done
program=${program:-$build/clients/desktop/src/tidewarden-lensdeck-desktop}
[ -x "$program" ] || { echo "not built: $program (or pass --program)" >&2; exit 2; }

for tool in curl ss socat taskset; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
[ "$(nproc)" -ge 2 ] || { echo "needs two cores: one for the servers, one for the load" >&2; exit 2; }
# Every core but the servers' one, for the load generator.
load_cpus=$(seq 0 $(($(nproc) - 1)) | grep -vx "$server_cpu" | paste -sd,)

work=$(mktemp -d /tmp/lensdeck-http-bench.XXXXXX)
chmod 755 "$work"
started_pids=()
cleanup() {
  for pid in "${started_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port: bound by the kernel, released, then handed to the next server.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# CPU time (user + system, in clock ticks) that the processes `$@` have used so far, all their
# threads included.
cpu_ticks() {
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

# Starts the program at an embedded start, pinned to the servers' core, and learns its port as
# a companion client does: from the "port:N" greeting on its pipe. Then copies what it serves
# into the nginx root, so that both serve the same bytes. Sets ours_pid and ours_port.
start_ours() {
  taskset -c "$server_cpu" "$program" tidewarden-lensdeck://embedded >"$work/program.out" 2>&1 &
  ours_pid=$!
  started_pids+=("$ours_pid")
  ours_port=""
  for _ in $(seq 100); do
    kill -0 "$ours_pid" 2>/dev/null || break
    ours_port=$(timeout 1 socat -T 0.5 -u ABSTRACT-CONNECT:tw-lensdeck-vantor.sock STDOUT 2>/dev/null |
      sed -n '1s/^port:\([0-9]*\)$/\1/p' || true)
    [ -n "$ours_port" ] && break
    sleep 0.1
  done
  [ -n "$ours_port" ] || { echo "the program announced no port:" >&2; cat "$work/program.out" >&2; exit 1; }
  local path file
  for path in "$asset_path" "$page_path"; do
    file=$path
    [ "${file%/}" = "$file" ] || file=${file}index.html
    mkdir -p "$work/root$(dirname "$file")"
    curl -sS --noproxy '*' -o "$work/root$file" "http://127.0.0.1:$ours_port$path"
  done
  curl -sS --noproxy '*' -o /dev/null -D "$work/page.headers" "http://127.0.0.1:$ours_port$page_path"
  sed -n 's/^[Cc]ontent-[Ss]ecurity-[Pp]olicy: \(.*\)\r$/\1/p' "$work/page.headers" >"$work/csp.txt"
  chmod -R a+rX "$work/root"
}

# nginx with one worker, sendfile on and no access log, pinned to the servers' core, serving the
# same root with the same policy on HTML pages (and so on "/", through its index). Its parser
# takes no parameter longer than 4 KB, so the policy is joined from parts. Sets nginx_port and
# nginx_pids (master and worker).
start_nginx() {
  command -v nginx >/dev/null || { echo "missing tool: nginx (package nginx-light)" >&2; exit 2; }
  nginx_port=$(free_port)
  mkdir -p "$work/nginx/logs"
  local parts="" joined="" i=0
  while IFS= read -r part; do
    parts+="  map \$uri \$csp_$i { default \"$part\"; }"$'\n'
    joined+="\$csp_$i"
    i=$((i + 1))
  done < <(fold -w 3000 "$work/csp.txt"; echo)
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  types { text/html html; text/javascript js; text/css css; image/svg+xml svg; image/webp webp; }
  default_type application/octet-stream;
$parts
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    location ~ \.html\$ { add_header Content-Security-Policy "$joined"; }
  }
}
EOF
  taskset -c "$server_cpu" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    >"$work/nginx/stdout" 2>&1 &
  nginx_pid=$!
  started_pids+=("$nginx_pid")
  for _ in $(seq 50); do
    if curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$nginx_port/"; then
      nginx_pids=("$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"))
      return
    fi
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$work/nginx/stdout" "$work/nginx/logs/error.log" >&2 || true
  exit 1
}

# Fails unless both servers answer `path` with 200 and the same body and policy.
check_same() {
  local path=$1 a b
  a=$(curl -sS --noproxy '*' -D - -o "$work/a.body" "http://127.0.0.1:$ours_port$path" | tr -d '\r')
  b=$(curl -sS --noproxy '*' -D - -o "$work/b.body" "http://127.0.0.1:$nginx_port$path" | tr -d '\r')
  head -1 <<<"$a" | grep -q ' 200' || { echo "ours: $path: $(head -1 <<<"$a")" >&2; exit 1; }
  head -1 <<<"$b" | grep -q ' 200' || { echo "nginx: $path: $(head -1 <<<"$b")" >&2; exit 1; }
  cmp -s "$work/a.body" "$work/b.body" || { echo "$path: the bodies differ" >&2; exit 1; }
  [ "$(grep -i '^content-security-policy:' <<<"$a" | cut -d' ' -f2-)" = \
    "$(grep -i '^content-security-policy:' <<<"$b" | cut -d' ' -f2-)" ] ||
    { echo "$path: the policies differ" >&2; exit 1; }
}
