#!/usr/bin/env bash
# Installs Debian's debug interpreter (python3.11d) and its headers when missing.
set -e
if command -v python3.11d >/dev/null 2>&1 && [ -f /usr/include/python3.11d/Python.h ]; then exit 0; fi
echo "installing: python3.11-dbg"
if [ "$(id -u)" = 0 ]; then sudo=; else sudo=sudo; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq python3.11-dbg python3.11-dev
