#!/usr/bin/env bash
# Prints the interpreter to build and test with as "<path> <build tag> <version>", for
# example "/usr/bin/python3.12 py312 3.12": the interpreter named by the first argument (a
# command, a path, or a version such as 3.13) when there is one, else CPython 3.12 when one can
# be found, else python3. The build supports CPython 3.11, 3.12 and 3.13 (debug builds too,
# tag py311d); any other is refused.
describe() {
  "$1" -c '
import sys
v = sys.version_info[:2]
if sys.implementation.name != "cpython" or not (3, 11) <= v <= (3, 13):
    print("%s %d.%d" % ("CPython" if sys.implementation.name == "cpython" else sys.implementation.name, *v))
    sys.exit(3)
print(sys.executable, "py%d%d%s" % (*v, "d" * hasattr(sys, "gettotalrefcount")), "%d.%d" % v)' 2>/dev/null
}
refuse() {
  echo "$1 is $2: vantrel builds for CPython 3.11, 3.12 and 3.13; name one with PYTHON=..." >&2
  exit 1
}

# A version alone (3.13) names the first interpreter of that version found as 3.12 is below.
candidates() {
  echo "python$1"
  [ -n "$pyenv_root" ] && ls -d "$pyenv_root"/versions/"$1".*/bin/python"$1" 2>/dev/null | sort -V -r
  ls -d "$HOME"/.pyenv/versions/"$1".*/bin/python"$1" 2>/dev/null | sort -V -r
  echo "/usr/bin/python$1"
}
pyenv_root=$(command -v pyenv >/dev/null 2>&1 && pyenv root)
find_version() {
  local c path found
  while read -r c; do
    path=$(command -v "$c" 2>/dev/null) || continue
    # A pyenv shim is slow to start and fails when its version is not selected: the versions
    # are tried directly.
    case "$path" in */shims/*) continue ;; esac
    if found=$(describe "$path") && [ "${found##* }" = "$1" ]; then echo "$found"; return 0; fi
  done < <(candidates "$1")
  return 1
}

if [[ "${1:-}" =~ ^3\.[0-9]+$ ]]; then
  case "$1" in 3.11|3.12|3.13) ;; *) refuse "$1" "CPython $1" ;; esac
  find_version "$1" && exit 0
  echo "no CPython $1 found (on PATH, in pyenv or in /usr/bin)" >&2
  exit 1
fi
if [ -n "${1:-}" ]; then
  found=$(describe "$1"); rc=$?
  [ $rc = 0 ] && { echo "$found"; exit 0; }
  [ $rc = 3 ] && refuse "$1" "$found"
  echo "$1: no such interpreter (PYTHON=$1)" >&2
  exit 1
fi

find_version 3.12 && exit 0
for c in python3 /usr/bin/python3; do
  command -v "$c" >/dev/null 2>&1 || continue
  found=$(describe "$c"); rc=$?
  [ $rc = 0 ] && { echo "$found"; exit 0; }
  [ $rc = 3 ] && refuse "$(command -v "$c")" "$found"
done
echo "no CPython 3.11, 3.12 or 3.13 found: install one (apt-get install python3 python3-dev) or name one with PYTHON=..." >&2
exit 1
