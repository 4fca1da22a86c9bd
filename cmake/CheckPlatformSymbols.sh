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
#
# Blind spot: code of ours that lives in headers only (inline functions,
# templates, constants) leaves no strong symbol of ours in a platform library
# that compiles it: inlined it leaves none, instantiated it is a weak symbol,
# as the seams' own templates are in every platform library that uses them.
# Such code is seen only by the include check (CheckPlatformLayer.cmake).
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

# Each tool below runs once for all the libraries it reads, not once a
# library: on a busy machine the start of a process costs more than the
# reading of a library's symbols.
#
# The packages: every library a platform library loads from outside the
# build tree. A library of the build that is not a platform library is
# ours: loading it is an offence of its own.
: >"$work/offences"
platform_real=$(readlink -f "${platform[@]}")
shared=()
for lib in "${platform[@]}"; do
  case $lib in *.so | *.so.*) shared+=("$lib") ;; esac
done
: >"$work/names" && : >"$work/loaded"
if [ ${#shared[@]} -gt 0 ]; then
  # What each platform library is called (its SONAME, else its file name)
  # and the libraries it names (NEEDED): "FILE is NAME", "FILE needs NAME".
  # readelf heads each file's part with "File: FILE" when given several.
  readelf -d "${shared[@]}" | awk -v file="${shared[0]}" '
    /^File: / { file = $2; next }
    $2 == "(NEEDED)" || $2 == "(SONAME)" { name = $NF; gsub(/[][]/, "", name)
      print file, ($2 == "(NEEDED)" ? "needs" : "is"), name }' >"$work/names"
  # The libraries loaded with the platform's: those that no other platform
  # library names load all the others, and all the others load, so the
  # loader is asked about those only. "NAME FILE", links resolved.
  mapfile -t roots < <(printf '%s\n' "${shared[@]}" | awk -v names="$work/names" '
    BEGIN { while ((getline line < names) > 0) { split(line, f, " ")
              if (f[2] == "is") is[f[1]] = f[3]; else needed[f[3]] = 1 } }
    { name = ($0 in is) ? is[$0] : $0; sub(/.*\//, "", name); if (!(name in needed)) print }')
  ldd "${roots[@]}" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 } $1 ~ /^\// { print $1, $1 }' |
    sort -u >"$work/ldd"
  paste -d' ' <(cut -d' ' -f1 "$work/ldd") <(cut -d' ' -f2 "$work/ldd" | xargs -r readlink -f) >"$work/loaded"
fi
# A library of the build that a platform library names and that is not a
# platform library; every library loaded from outside the build.
awk -v build="$build/" -v platform="$platform_real" -v loaded="$work/loaded" -v offences="$work/offences" '
  BEGIN { n = split(platform, p, "\n"); for (i = 1; i <= n; i++) own[p[i]] = 1
          while ((getline line < loaded) > 0) { split(line, f, " "); file[f[1]] = f[2]
            if (index(f[2], build) != 1) print f[2] } }
  $2 == "needs" && ($3 in file) && index(file[$3], build) == 1 && !(file[$3] in own) {
    lib = $1; sub(/.*\//, "", lib); print "  " lib " loads " file[$3] ", a library of our own" >> offences }' \
  "$work/names" | sort -u >"$work/packages"
mapfile -t packages <"$work/packages"

# The global symbols of the libraries of one role, one "ROLE LIBRARY NAME
# TYPE" a line (versions left out; a shared library's exported ones): one nm
# for the shared libraries, one for the archives, each line headed by its
# file ("FILE:", "ARCHIVE[MEMBER]:").
table() {
  local role=$1 file shared=() archives=()
  shift
  for file in "$@"; do
    case $file in *.so | *.so.*) shared+=("$file") ;; *) archives+=("$file") ;; esac
  done
  {
    if [ ${#shared[@]} -gt 0 ]; then nm -A -P -g -D "${shared[@]}" 2>/dev/null; fi
    if [ ${#archives[@]} -gt 0 ]; then nm -A -P -g "${archives[@]}" 2>/dev/null; fi
  } | awk -v role="$role" 'NF >= 3 && length($3) == 1 {
      lib = $1; sub(/(\[[^]]*\])?:$/, "", lib); sub(/.*\//, "", lib)
      name = $2; sub(/@.*/, "", name); print role, lib, name, $3 }'
}
{
  table platform "${platform[@]}"
  table leaf "${leaf[@]}"
  table package "${packages[@]}"
  table ours "${ours[@]}"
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
