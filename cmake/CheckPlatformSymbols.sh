#!/usr/bin/env bash
# The built platform libraries need nothing of our own code, however the
# sources spell it: every symbol a platform library leaves undefined is
# defined by a platform library, by the leaf library qe_logtext, or by a
# system or package library the platform libraries load (one from outside
# the build tree). And no platform library carries our code: it loads no
# library of ours and defines no symbol (strongly) that one of our
# libraries defines, qe_logtext's aside.
#
#   CheckPlatformSymbols.sh LIBRARIES BUILD_DIR
#
# LIBRARIES holds one line per built library, "<kind> <file>", kind platform,
# leaf (qe_logtext) or ours (written by cmake/PlatformLayer.cmake). Every
# offence is listed with the symbol's C++ name; any fails the run.
set -euo pipefail
export LC_ALL=C
list=$1
build=$(cd "$2" && pwd -P)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

platform=() leaf=() ours=()
while read -r kind file; do
  [ -n "${file:-}" ] || continue
  if [ ! -f "$file" ]; then
    echo "not built: $file" >&2
    exit 1
  fi
  case $kind in
    platform) platform+=("$file") ;;
    leaf) leaf+=("$file") ;;
    ours) ours+=("$file") ;;
  esac
done <"$list"
if [ ${#platform[@]} -eq 0 ]; then
  echo "no platform library in $list" >&2
  exit 1
fi

# The packages: every library a platform library loads from outside the
# build tree. A library of the build that is not a platform library is
# ours: loading it is an offence of its own.
: >"$work/offences"
platform_real=$(readlink -f "${platform[@]}")
for lib in "${platform[@]}"; do
  case $lib in *.so | *.so.*) ;; *) continue ;; esac
  ldd "$lib" | awk -v lib="$(basename "$lib")" '
    $2 == "=>" && $3 ~ /^\// {print lib, $3} $1 ~ /^\// {print lib, $1}'
done >"$work/needed"
# LIBRARY NEEDED-FILE, the file with its links resolved.
paste -d' ' <(cut -d' ' -f1 "$work/needed") <(cut -d' ' -f2 "$work/needed" | xargs -r readlink -f) |
  awk -v build="$build/" -v platform="$platform_real" -v offences="$work/offences" '
    BEGIN { n = split(platform, p, "\n"); for (i = 1; i <= n; i++) own[p[i]] = 1 }
    index($2, build) == 1 { if (!($2 in own)) print "  " $1 " loads " $2 ", a library of our own" >> offences; next }
    { print $2 }' | sort -u >"$work/packages"
mapfile -t packages <"$work/packages"

# The global symbols of every library, one "ROLE LIBRARY NAME TYPE" a line
# (versions left out; a shared library's exported ones).
table() {
  local role=$1 file=$2 dynamic=()
  case $file in *.so | *.so.*) dynamic=(-D) ;; esac
  nm -P -g "${dynamic[@]}" "$file" 2>/dev/null |
    awk -v role="$role" -v lib="$(basename "$file")" 'NF >= 2 && length($2) == 1 {
      name = $1; sub(/@.*/, "", name); print role, lib, name, $2 }'
}
{
  for lib in "${platform[@]}"; do table platform "$lib"; done
  for lib in "${leaf[@]}"; do table leaf "$lib"; done
  for lib in "${packages[@]}"; do table package "$lib"; done
  for lib in "${ours[@]}"; do table ours "$lib"; done
} >"$work/symbols"

# Needed by a platform library and defined by none of the platform
# libraries, qe_logtext and the packages (where one of ours defines it, it
# is named); defined strongly by a platform library as by one of ours, not
# by qe_logtext (our code carried). The toolchain's own names, reserved to
# it (_GLOBAL_OFFSET_TABLE_, __dso_handle, a weak __gmon_start__), are not
# ours to define and are left out.
awk '
  function undefined(type) { return type == "U" || type == "w" || type == "v" }
  function strong(type) { return type ~ /^[TDBRGS]$/ }
  {
    role = $1; lib = $2; name = $3; type = $4
    if (undefined(type)) {
      if (role == "platform" && !(name ~ /^_[A-Z_]/ && name !~ /^_Z/)) needs[lib, name] = 1
      next
    }
    if (role == "ours") { if (strong(type) && !(name in ours)) ours[name] = lib; next }
    defined[name] = 1
    if (role == "leaf" && strong(type)) leaf[name] = 1
    if (role == "platform" && strong(type)) carries[lib, name] = 1
  }
  END {
    for (key in needs) {
      split(key, part, SUBSEP)
      if (part[2] in defined) continue
      print "  " part[1] " needs " part[2] ((part[2] in ours) ? ", which " ours[part[2]] " defines" : "")
    }
    for (key in carries) {
      split(key, part, SUBSEP)
      if ((part[2] in ours) && !(part[2] in leaf))
        print "  " part[1] " defines " part[2] ", as " ours[part[2]] " does: it carries our code"
    }
  }' "$work/symbols" | sort | c++filt >>"$work/offences"

if [ -s "$work/offences" ]; then
  echo "The built platform libraries depend on our own code beyond the seams:"
  cat "$work/offences"
  exit 1
fi
echo "${#platform[@]} platform libraries need nothing but each other, qe_logtext and $(wc -l <"$work/packages") package libraries"
