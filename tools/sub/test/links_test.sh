#!/usr/bin/env bash
# Usage: links_test.sh PROGRAM NAME...
# Fails when the dynamic loader cannot resolve PROGRAM's libraries, or when
# any resolved library's file name starts with "lib" followed by one of the
# NAMEs (libkor_config matches libkor_config_redis.so too).
set -uo pipefail
program=$1
shift
if ! listing=$(ldd "$program" 2>&1); then
  echo "ldd failed on $program:"
  echo "$listing"
  exit 1
fi
echo "$listing"
status=0
if grep -q "not found" <<<"$listing"; then
  echo "FAIL: unresolved libraries"
  status=1
fi
# The library file names, one per line.
names=$(awk '{print $1}' <<<"$listing" | sed 's|.*/||')
for name in "$@"; do
  hits=$(grep -E "^lib${name}" <<<"$names" || true)
  if [ -n "$hits" ]; then
    echo "FAIL: $program links $name: $(tr '\n' ' ' <<<"$hits")"
    status=1
  fi
done
exit $status
