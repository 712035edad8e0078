#!/usr/bin/env bash
# A million requests against the program's embedded HTTP server: none may fail, and its
# resident memory after the run must be within 5 MB of what it was after the first thousand.
# The first thousand go over one persistent connection (curl), the rest through wrk with 16
# persistent connections, alternating between the small asset and the HTML page with its
# policy. Exits 1 when a request failed or memory grew past the bound.
#
#   million.sh [--build DIR] [--program PATH] [--asset PATH] [--page PATH] [--requests N]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

total=1000000
set -- "${extra_args[@]+"${extra_args[@]}"}"
while [ $# -gt 0 ]; do
  case $1 in
    --requests) total=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null || { echo "missing tool: wrk" >&2; exit 2; }

start_ours
base="http://127.0.0.1:$ours_port"
paths=("$asset_path" "$page_path")

for i in $(seq 0 999); do
  printf 'url = "%s%s"\noutput = "/dev/null"\n' "$base" "${paths[i % 2]}"
done >"$work/first.curl"
ok=$(curl -s --noproxy '*' -K "$work/first.curl" -w '%{http_code}\n' | grep -c '^200$' || true)
failed=$((1000 - ok))
done_requests=1000
rss_first=$(rss_kb "$ours_pid")

run=0
while [ "$done_requests" -lt "$total" ]; do
  out=$(wrk -t2 -c16 -d10s "$base${paths[run % 2]}")
  run=$((run + 1))
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  done_requests=$((done_requests + n))
  errors=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  failed=$((failed + ${errors:-0} + ${non2xx:-0}))
  kill -0 "$ours_pid" 2>/dev/null || { echo "the server under test has ended" >&2; exit 1; }
done
rss_last=$(rss_kb "$ours_pid")
growth=$((rss_last - rss_first))

printf 'requests:                          %d (failed: %d)\n' "$done_requests" "$failed"
printf 'resident after the first thousand: %d kB\n' "$rss_first"
printf 'resident after the run:            %d kB\n' "$rss_last"
printf 'growth:                            %d kB (bound: 5120 kB)\n' "$growth"
[ "$failed" -eq 0 ] && [ "$growth" -le 5120 ]
