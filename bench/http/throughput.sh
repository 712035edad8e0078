#!/usr/bin/env bash
# Throughput of the program's embedded HTTP server against nginx (one worker, sendfile on,
# access log off) serving the same files with the same policy header, each pinned to the same
# one core, wrk on the other cores. Three cases: a small asset and "/" with `wrk -t2 -c16`, and
# "/" with `wrk -t4 -c128`. Each case runs interleaved pairs (which server goes first
# alternates); the figure is the median of the per-pair ratios ours / nginx (target >= 1.0).
# Prints the load average before and after; exits 1 when a median ratio is below target.
#
#   throughput.sh [--build DIR] [--program PATH] [--asset PATH] [--page PATH] [--cpu N]
#                 [--duration S] [--pairs N]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

duration=3
pairs=5
set -- "${extra_args[@]+"${extra_args[@]}"}"
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null || { echo "missing tool: wrk" >&2; exit 2; }

start_ours
start_nginx
check_same "$asset_path"
check_same "$page_path"

# Requests per second of one wrk run; fails on any error or non-2xx answer.
measure() {
  local threads=$1 connections=$2 seconds=$3 url=$4 out
  out=$(taskset -c "$load_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" "$url")
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then
    echo "errors against $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "load average before: $(load_average)"
echo "servers on core $server_cpu, wrk on cores $load_cpus; $pairs pairs of ${duration} s runs"
status=0
printf '%-34s %12s %12s %7s %16s\n' "case" "ours req/s" "nginx req/s" "ratio" "pair ratios"
for entry in "2:16:small asset:$asset_path" "2:16:page:$page_path" "4:128:page:$page_path"; do
  IFS=: read -r threads connections name path <<<"$entry"
  ours_url="http://127.0.0.1:$ours_port$path"
  nginx_url="http://127.0.0.1:$nginx_port$path"
  measure "$threads" "$connections" 1 "$ours_url" >/dev/null  # warm-up
  measure "$threads" "$connections" 1 "$nginx_url" >/dev/null
  ours_all=() nginx_all=() ratios=()
  for pair in $(seq "$pairs"); do
    if [ $((pair % 2)) -eq 1 ]; then
      a=$(measure "$threads" "$connections" "$duration" "$ours_url")
      b=$(measure "$threads" "$connections" "$duration" "$nginx_url")
    else
      b=$(measure "$threads" "$connections" "$duration" "$nginx_url")
      a=$(measure "$threads" "$connections" "$duration" "$ours_url")
    fi
    ours_all+=("$a")
    nginx_all+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')")
  done
  ours=$(printf '%s\n' "${ours_all[@]}" | median)
  theirs=$(printf '%s\n' "${nginx_all[@]}" | median)
  ratio=$(printf '%s\n' "${ratios[@]}" | median)
  verdict=ok
  awk -v r="$ratio" 'BEGIN {exit !(r < 1.0)}' && { verdict="below target 1.0"; status=1; }
  printf '%-34s %12.0f %12.0f %7.2f %16s  %s\n' "-t$threads -c$connections $name ($path)" \
    "$ours" "$theirs" "$ratio" "$(IFS=' '; echo "${ratios[*]}")" "$verdict"
done
echo "load average after: $(load_average)"
exit $status
