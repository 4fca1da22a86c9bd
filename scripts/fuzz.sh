#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer into BUILD_DIR_FUZZ (default:
# build-fuzz) and runs each for FUZZ_SECONDS (default 20) on its seed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR_FUZZ:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-20}
"$root/scripts/install-deps.sh"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQE_FUZZ=ON -DQE_BENCH=OFF >/dev/null
mapfile -t targets < <(grep -v '^$' "$build/fuzz-targets.txt")
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
status=0
for t in "${targets[@]}"; do
  work=$(mktemp -d "${TMPDIR:-/tmp}/qe-fuzz-$t.XXXXXX")
  corpus=()
  src=$(find "$root/fuzz" -maxdepth 2 -type d -name corpus -path "*/${t%_fuzz}/*" | head -1)
  [ -n "$src" ] && cp -r "$src/." "$work/"
  echo "fuzz: $t for ${seconds}s"
  if ! (cd "$work" && "$build/bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -print_final_stats=0 "$work" >"$work.log" 2>&1); then
    echo "fuzz: $t FAILED" >&2
    tail -40 "$work.log" >&2
    status=1
  else
    grep -E '^(#[0-9]+\s+DONE|Done)' "$work.log" | tail -1 || true
  fi
  rm -rf "$work" "$work.log"
done
exit $status
