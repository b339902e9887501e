#!/usr/bin/env bash
# Prints the interpreter to build and test with: CPython 3.12 when one can be found,
# else python3 when it is 3.11 or newer.
ok() { "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] >= (3, 11) else 1)' >/dev/null 2>&1; }
is312() { "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1; }
for c in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/3.12*/bin/python3.12 \
         "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12; do
  if [ -n "$c" ] && command -v "$c" >/dev/null 2>&1 && is312 "$c"; then
    command -v "$c"; exit 0
  fi
done
for c in python3 /usr/bin/python3; do
  if command -v "$c" >/dev/null 2>&1 && ok "$c"; then command -v "$c"; exit 0; fi
done
echo "no CPython >= 3.11 found" >&2
exit 1
