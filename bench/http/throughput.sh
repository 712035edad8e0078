#!/usr/bin/env bash
# Throughput of the program's embedded HTTP server against nginx (one worker, sendfile on,
# access log off) serving the same files with the same policy header, each pinned to the same
# one core, wrk on the other cores. Three cases: a small asset and "/" with `wrk -t2 -c16`, and
# "/" with `wrk -t4 -c128`. Each case runs interleaved pairs (which server goes first
# alternates); the figure is the median of the per-pair ratios ours / nginx (target >= 1.0).
# Beside it, each server's CPU time per request and their ratio ours / nginx: on a busy machine
# a server's share of its core depends on how many threads it keeps runnable, and the CPU
# cost shows what throughput alone hides. Prints the load average before and after; exits 1
# when a median throughput ratio is below target.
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

# One wrk run against one server: prints its requests per second and the server's CPU time per
# request in microseconds (all its threads, from /proc). Fails on any error or non-2xx answer.
measure() {
  local threads=$1 connections=$2 seconds=$3 url=$4 out before after
  shift 4
  before=$(cpu_ticks "$@")
  out=$(taskset -c "$load_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" "$url")
  after=$(cpu_ticks "$@")
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then
    echo "errors against $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ {n = $1}
    /^Requests\/sec:/ {rate = $2}
    END {printf "%.0f %.2f\n", rate, ticks / hz * 1e6 / n}' <<<"$out"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "load average before: $(load_average)"
echo "servers on core $server_cpu, wrk on cores $load_cpus; $pairs pairs of ${duration} s runs"
echo "ratio: ours / nginx requests per second; cpu: each server's CPU time per request (us)"
status=0
printf '%-34s %10s %10s %6s  %-30s %8s %8s %6s\n' "case" "ours/s" "nginx/s" "ratio" \
  "pair ratios" "ours cpu" "ngx cpu" "ratio"
for entry in "2:16:small asset:$asset_path" "2:16:page:$page_path" "4:128:page:$page_path"; do
  IFS=: read -r threads connections name path <<<"$entry"
  ours_url="http://127.0.0.1:$ours_port$path"
  nginx_url="http://127.0.0.1:$nginx_port$path"
  measure "$threads" "$connections" 1 "$ours_url" "$ours_pid" >/dev/null  # warm-up
  measure "$threads" "$connections" 1 "$nginx_url" "${nginx_pids[@]}" >/dev/null
  ours_all=() nginx_all=() ratios=() ours_cpu=() nginx_cpu=() cpu_ratios=()
  for pair in $(seq "$pairs"); do
    if [ $((pair % 2)) -eq 1 ]; then
      read -r a a_cpu < <(measure "$threads" "$connections" "$duration" "$ours_url" "$ours_pid")
      read -r b b_cpu < <(measure "$threads" "$connections" "$duration" "$nginx_url" "${nginx_pids[@]}")
    else
      read -r b b_cpu < <(measure "$threads" "$connections" "$duration" "$nginx_url" "${nginx_pids[@]}")
      read -r a a_cpu < <(measure "$threads" "$connections" "$duration" "$ours_url" "$ours_pid")
    fi
    [ -n "${a:-}" ] && [ -n "${b:-}" ] || exit 1
    ours_all+=("$a") nginx_all+=("$b") ours_cpu+=("$a_cpu") nginx_cpu+=("$b_cpu")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')")
    cpu_ratios+=("$(awk -v a="$a_cpu" -v b="$b_cpu" 'BEGIN {printf "%.2f", a / b}')")
  done
  ratio=$(printf '%s\n' "${ratios[@]}" | median)
  verdict=ok
  awk -v r="$ratio" 'BEGIN {exit !(r < 1.0)}' && { verdict="below target 1.0"; status=1; }
  printf '%-34s %10.0f %10.0f %6.2f  %-30s %8.2f %8.2f %6.2f  %s\n' \
    "-t$threads -c$connections $name ($path)" \
    "$(printf '%s\n' "${ours_all[@]}" | median)" "$(printf '%s\n' "${nginx_all[@]}" | median)" \
    "$ratio" "${ratios[*]}" \
    "$(printf '%s\n' "${ours_cpu[@]}" | median)" "$(printf '%s\n' "${nginx_cpu[@]}" | median)" \
    "$(printf '%s\n' "${cpu_ratios[@]}" | median)" "$verdict"
done
echo "load average after: $(load_average)"
exit $status
