#!/usr/bin/env bash
# Throughput of the embedded HTTP server against nginx (one worker) in the same run: wrk with
# 16 persistent connections, over a 1 KB asset and over an HTML page that carries a ~16 KB
# Content-Security-Policy header. Prints both figures and their ratio (target >= 0.5); exits 1
# when a ratio is below target.
#
#   throughput.sh [--build DIR] [--program PATH [--asset PATH] [--page PATH]] [--duration S]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

duration=10
set -- "${extra_args[@]+"${extra_args[@]}"}"
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null || { echo "missing tool: wrk" >&2; exit 2; }

[ -n "$program" ] || make_files
start_ours
start_nginx
check_same "$asset_path"
check_same "$page_path"

# Requests per second of one wrk run; fails on any error or non-2xx answer.
measure() {
  local url=$1 out
  out=$(wrk -t2 -c16 -d"${duration}s" "$url")
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then
    echo "errors against $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out"
}

status=0
printf '%-28s %14s %14s %8s\n' "target" "ours req/s" "nginx req/s" "ratio"
for entry in "1 KB asset:$asset_path" "page + 16 KB policy:$page_path"; do
  name=${entry%%:*}
  path=${entry#*:}
  wrk -t2 -c16 -d1s "http://127.0.0.1:$ours_port$path" >/dev/null  # warm-up
  wrk -t2 -c16 -d1s "http://127.0.0.1:$nginx_port$path" >/dev/null
  ours=$(measure "http://127.0.0.1:$ours_port$path")
  theirs=$(measure "http://127.0.0.1:$nginx_port$path")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')
  verdict=ok
  awk -v r="$ratio" 'BEGIN {exit !(r < 0.5)}' && { verdict="below target 0.5"; status=1; }
  printf '%-28s %14s %14s %8s  %s\n' "$name ($path)" "$ours" "$theirs" "$ratio" "$verdict"
done
exit $status
