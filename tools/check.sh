#!/usr/bin/env bash
# make check: the suite under AddressSanitizer, then a reference-leak run (each test repeated
# under a debug interpreter), then a bounded fuzz run under AddressSanitizer. Each part is
# timed; the first failure ends the run with a non-zero status.
#   CHECK_FUZZ_SECONDS   time per fuzz driver (default 120)
#   JOBS                 build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
fuzz_seconds=${CHECK_FUZZ_SECONDS:-120}
report=()

part() {
  local name=$1; shift
  echo "== $name"
  local start=$SECONDS
  if "$@"; then
    report+=("$(printf '%-34s %5d s' "$name" $((SECONDS - start)))")
  else
    echo "== $name FAILED after $((SECONDS - start)) s"
    exit 1
  fi
}

part "suite under AddressSanitizer" make test SANITIZE=address JOBS="$jobs"
part "debug interpreter (apt)" tools/install-debug-python.sh
# The debug interpreter's headers need Py_DEBUG spelled out; its build folder is its own.
part "reference leaks (python3.11d)" env CXXFLAGS=-DPy_DEBUG make refleak PYTHON=python3.11d BUILD=build/py311d JOBS="$jobs"
part "fuzz under AddressSanitizer" make fuzz SANITIZE=address JOBS="$jobs" FUZZ_SECONDS="$fuzz_seconds"
echo "== make check passed"
printf '  %s\n' "${report[@]}"
