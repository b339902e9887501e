#!/usr/bin/env bash
# The install check: a clean clone of this checkout's last commit is installed with pip into a
# fresh virtual environment with no package index, the README's quick start runs from outside
# the clone against the installed package (tests/test_readme.py), `pip wheel` names its wheel,
# and `pip uninstall` removes the package.
#   tools/install-check.sh [python]   (default: the interpreter tools/find-python.sh picks)
set -euo pipefail
cd "$(dirname "$0")/.."
found=$(tools/find-python.sh "${1:-}")
py=${found%% *}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git clone -q . "$tmp/clone"
if [ ! -f "$tmp/clone/tests/test_readme.py" ]; then
  echo "install check: tests/test_readme.py is missing from the clone" >&2
  exit 1
fi
if ! "$py" -c 'import ensurepip, venv' 2>/dev/null; then  # Debian keeps them in python3.X-venv
  venv_pkg="python${found##* }-venv"
  echo "installing: $venv_pkg"
  if [ "$(id -u)" = 0 ]; then sudo=; else sudo=sudo; fi
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$venv_pkg"
fi
"$py" -m venv "$tmp/venv"
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
"$tmp/venv/bin/pip" install -q "$tmp/clone"
cd "$tmp"  # outside the clone: only the installed package can be imported
env -u PYTHONPATH "$tmp/venv/bin/python" "$tmp/clone/tests/test_readme.py"
"$tmp/venv/bin/pip" wheel -q --no-deps -w "$tmp/wheels" "$tmp/clone"
echo "pip wheel: $(ls "$tmp/wheels")"
"$tmp/venv/bin/pip" uninstall -y -q vantrel
if env -u PYTHONPATH "$tmp/venv/bin/python" -c 'import vantrel' 2>/dev/null; then
  echo "install check: vantrel is still importable after pip uninstall" >&2
  exit 1
fi
echo "install check passed: $("$py" -c 'import sys; print("CPython %d.%d" % sys.version_info[:2])'), no package index"
