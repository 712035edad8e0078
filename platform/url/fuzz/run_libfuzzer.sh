#!/usr/bin/env bash
# run_libfuzzer.sh CLANGXX WORK_DIR RUNS: builds the URL fuzz target with libFuzzer
# and AddressSanitizer and runs it RUNS times from a fixed seed. Exits 77 (skipped) when the
# compiler cannot build it (no libFuzzer, or a standard library without std::expected).
set -euo pipefail
clangxx=$1 work=$2 runs=$3
src=$(cd "$(dirname "$0")/../../.." && pwd)
rm -rf "$work/corpus"
mkdir -p "$work/corpus"
probe="$work/probe.cpp"
printf '#include <expected>\nstd::expected<int, int> f() { return 1; }\nextern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return *f() - 1; }\n' > "$probe"
if ! "$clangxx" -std=c++2b -fsanitize=fuzzer "$probe" -o "$work/probe" 2> "$work/probe.log"; then
  echo "skipped: $clangxx cannot build a libFuzzer target with std::expected" >&2
  exit 77
fi
"$clangxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address -I"$src" \
  "$src/platform/url/fuzz/url_fuzz.cpp" "$src/platform/url/url.cpp" "$src/platform/url/idna.cpp" \
  -o "$work/url_fuzz"
printf 'http://user:pass@example.com:8080/a/../b?q#f' > "$work/corpus/http"
printf 'file:///C|/x' > "$work/corpus/file"
printf 'foo://[::1]/./..' > "$work/corpus/ipv6"
printf 'http://\xce\xb2\xcf\x8c\xce\xbb\xce\xbf\xcf\x82.com/' > "$work/corpus/idna"
exec "$work/url_fuzz" -runs="$runs" -seed=1 -max_len=256 -rss_limit_mb=1024 "$work/corpus"
