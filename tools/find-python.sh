#!/usr/bin/env bash
# Prints the interpreter to build and test with as "<path> <build tag> <version>", for
# example "/usr/bin/python3.12 py312 3.12": the interpreter named by the first argument when
# there is one, else CPython 3.12 when one can be found, else python3. The build supports
# CPython 3.11, 3.12 and 3.13 (debug builds too, tag py311d); any other is refused.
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

if [ -n "${1:-}" ]; then
  found=$(describe "$1"); rc=$?
  [ $rc = 0 ] && { echo "$found"; exit 0; }
  [ $rc = 3 ] && refuse "$1" "$found"
  echo "$1: no such interpreter (PYTHON=$1)" >&2
  exit 1
fi

for c in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/3.12*/bin/python3.12 \
         "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12; do
  path=$(command -v "$c" 2>/dev/null) || continue
  # A pyenv shim is slow to start and fails when 3.12 is not selected: the versions are tried directly.
  case "$path" in */shims/*) continue ;; esac
  if found=$(describe "$path") && [ "${found##* }" = 3.12 ]; then
    echo "$found"; exit 0
  fi
done
for c in python3 /usr/bin/python3; do
  command -v "$c" >/dev/null 2>&1 || continue
  found=$(describe "$c"); rc=$?
  [ $rc = 0 ] && { echo "$found"; exit 0; }
  [ $rc = 3 ] && refuse "$(command -v "$c")" "$found"
done
echo "no CPython 3.11, 3.12 or 3.13 found: install one (apt-get install python3 python3-dev) or name one with PYTHON=..." >&2
exit 1
