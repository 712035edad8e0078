# Shared by the HTTP benchmarks: option parsing, the served files, starting and stopping the
# servers under test. Every process started here is stopped by its own id on exit.
#
# Options understood by the scripts that source this file:
#   --build DIR       build directory that holds bench/http/bench_http_server
#                     (default: $LENSDECK_BINARY_DIR, else <repo>/build/default)
#   --program PATH    benchmark the real program, started with tidewarden-lensdeck://embedded,
#                     instead of bench_http_server
#   --asset PATH      with --program: the small asset to request (default /favicon.svg)
#   --page PATH       with --program: the HTML page to request (default /index.html)

set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

# The whole benchmark runs in a network namespace of its own: the real program's update check
# and its pipe then meet nothing outside this run, and only loopback exists.
if [ -z "${LENSDECK_ISOLATED:-}" ]; then
  exec "$repo/clients/desktop/tests/isolated" bash "$0" "$@"
fi
build=${LENSDECK_BINARY_DIR:-$repo/build/default}
program=""
asset_path=/asset.js
page_path=/index.html
extra_args=()

while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --program) program=$2; asset_path=/favicon.svg; shift 2 ;;
    --asset) asset_path=$2; shift 2 ;;
    --page) page_path=$2; shift 2 ;;
    *) extra_args+=("$1"); shift ;;
  esac
done

for tool in curl ss; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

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

# Writes the served files: a 1 KB script and an 866-byte start page, and a policy of about
# 16 KB shaped like the shipped one (eight directives, 287 script hashes).
make_files() {
  mkdir -p "$work/root"
  python3 - "$work" <<'EOF'
import base64, hashlib, sys
work = sys.argv[1]
asset = ("/* asset */ " + "console.log(%d);" * 80)[:1024]
open(f"{work}/root/asset.js", "w").write(asset % tuple(range(asset.count("%d"))))
page = ('<!doctype html><html lang="en"><head><meta charset="UTF-8" />'
        '<link rel="icon" type="image/svg+xml" href="/favicon.svg" />'
        '<meta name="viewport" content="width=device-width, initial-scale=1.0" />'
        '<title>Tidewarden LensDeck</title>'
        '<script type="module" crossorigin src="/assets/index-72YdwOE3.js"></script>'
        '<link rel="stylesheet" crossorigin href="/assets/index-CSvrA6d3.css">'
        '</head><body><div id="app"></div></body></html>\n')
open(f"{work}/root/index.html", "w").write(page.ljust(865) + "\n")
hashes = " ".join("'sha256-%s'" % base64.b64encode(hashlib.sha256(b"%d" % i).digest()).decode()
                  for i in range(287))
csp = "; ".join([
    "default-src 'self' ipc: http://ipc.localhost",
    "script-src 'self' 'wasm-unsafe-eval' " + hashes,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' asset: http://asset.localhost blob: data:",
    "font-src 'self' data:",
    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*",
    "worker-src 'self' blob:",
    "frame-src 'self' http://127.0.0.1:*",
])
open(f"{work}/csp.txt", "w").write(csp)
EOF
  chmod -R a+rX "$work/root"
}

# Starts the server under test; sets ours_pid and ours_port.
start_ours() {
  if [ -n "$program" ]; then
    start_program
    return
  fi
  local server="$build/bench/http/bench_http_server"
  [ -x "$server" ] || { echo "not built: $server (cmake --build $build --target bench_http_server)" >&2; exit 2; }
  "$server" --root "$work/root" --csp-file "$work/csp.txt" >"$work/ours.out" 2>&1 &
  ours_pid=$!
  started_pids+=("$ours_pid")
  for _ in $(seq 50); do
    grep -q '^listening on ' "$work/ours.out" 2>/dev/null && break
    sleep 0.1
  done
  ours_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/ours.out")
  [ -n "$ours_port" ] || { echo "bench_http_server did not start:" >&2; cat "$work/ours.out" >&2; exit 1; }
}

# Starts the real program at an embedded start and learns its port from the listening socket
# it owns; then copies what it serves into the nginx root so both serve the same bytes.
start_program() {
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    local n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
    started_pids+=("$!")
    export DISPLAY=":$n"
    sleep 0.5
  fi
  "$program" tidewarden-lensdeck://embedded >"$work/program.out" 2>&1 &
  ours_pid=$!
  started_pids+=("$ours_pid")
  ours_port=""
  for _ in $(seq 100); do
    ours_port=$(ss -ltnpH 2>/dev/null |
      awk -v pid="pid=$ours_pid," 'index($0, pid) && $4 ~ /^127\.0\.0\.1:/ {sub(/.*:/, "", $4); print $4; exit}')
    [ -n "$ours_port" ] && break
    sleep 0.1
  done
  [ -n "$ours_port" ] || { echo "the program opened no loopback port:" >&2; cat "$work/program.out" >&2; exit 1; }
  mkdir -p "$work/root$(dirname "$asset_path")" "$work/root$(dirname "$page_path")"
  curl -sS --noproxy '*' -o "$work/root$asset_path" "http://127.0.0.1:$ours_port$asset_path"
  curl -sS --noproxy '*' -o "$work/root$page_path" -D "$work/page.headers" \
    "http://127.0.0.1:$ours_port$page_path"
  sed -n 's/^[Cc]ontent-[Ss]ecurity-[Pp]olicy: \(.*\)\r$/\1/p' "$work/page.headers" >"$work/csp.txt"
  chmod -R a+rX "$work/root"
}

# nginx with one worker on loopback, serving the same root with the same policy on HTML
# pages. Its parser takes no parameter longer than 4 KB, so the policy is joined from parts.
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
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  types { text/html html; text/javascript js; image/svg+xml svg; }
  default_type application/octet-stream;
$parts
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    location ~ \.html\$ { add_header Content-Security-Policy "$joined"; }
  }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/stdout" 2>&1 &
  started_pids+=("$!")
  for _ in $(seq 50); do
    curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$nginx_port/" && return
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
