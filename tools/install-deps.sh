#!/usr/bin/env bash
# Installs what the build needs and is missing: a C++ compiler, CMake, OpenSSL's headers
# and the interpreter's headers.
set -e
py="$1"
missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
[ -f /usr/include/openssl/sha.h ] || missing+=(libssl-dev)
if [ -n "$py" ]; then
  inc=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  [ -f "$inc/Python.h" ] || missing+=("python$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')-dev")
fi
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [ "$(id -u)" = 0 ]; then sudo=; else sudo=sudo; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
