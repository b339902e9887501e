"""Runs each test several times under a debug interpreter and fails on every test whose total
reference count grows on each of the counted repetitions (a reference leak).

    python3.11d tools/refleak.py [tests-dir-or-file] [--warmup 2] [--runs 3]

The library's own caches that grow by design are emptied between repetitions
(`ParserBuilder.clear_cache()`), as are the interpreter's (types, re, linecache).
"""
import argparse
import gc
import linecache
import os
import re
import sys
import time
import unittest


def flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from flatten(item)
        else:
            yield item


def clear_caches():
    stelmark = sys.modules.get("vantrel.parser.stelmark")
    if stelmark is not None:
        stelmark.ParserBuilder.clear_cache()
    sys._clear_type_cache()
    re.purge()
    linecache.clearcache()
    for module in ("typing", "functools"):
        m = sys.modules.get(module)
        for clear in getattr(m, "_cleanups", []) if m else []:
            clear()
    gc.collect()
    gc.collect()


def run_once(test):
    result = unittest.TestResult()
    unittest.TestSuite([test])(result)
    return result


class _Empty(unittest.TestCase):
    def test_nothing(self):
        pass


def measure(test, warmup, runs):
    """The growth of the total reference count per counted run, or None when the test fails."""
    deltas = []
    for i in range(warmup + runs):
        clear_caches()
        before = sys.gettotalrefcount()
        result = run_once(test)
        if result.errors or result.failures:
            return None
        clear_caches()
        if i >= warmup:
            deltas.append(sys.gettotalrefcount() - before)
    return deltas


def main():
    if not hasattr(sys, "gettotalrefcount"):
        print("tools/refleak.py needs a debug interpreter (sys.gettotalrefcount), e.g. python3.11d")
        return 2
    p = argparse.ArgumentParser()
    p.add_argument("start", nargs="?", default="tests")
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    start, pattern = os.path.abspath(args.start), "test*.py"
    if os.path.isfile(start):
        start, pattern = os.path.split(start)
    suite = unittest.defaultTestLoader.discover(start, pattern=pattern, top_level_dir=root)
    tests = list(flatten(suite))
    leaks, broken = [], []
    began = time.monotonic()
    # what the measuring itself adds to each run (a no-op test), taken off every figure
    base = measure(_Empty("test_nothing"), args.warmup, args.runs)
    for test in tests:
        deltas = measure(test, args.warmup, args.runs)
        if deltas is None:
            broken.append(test.id())
            continue
        grown = [d - b for d, b in zip(deltas, base)]
        if all(g > 0 for g in grown):
            leaks.append((test.id(), grown))
            print(f"leak: {test.id()} grows by {grown} references per run", flush=True)
    took = time.monotonic() - began
    print(f"refleak: {len(tests)} tests, {args.warmup} warm-up and {args.runs} counted runs each, "
          f"{took:.0f} s: {len(leaks)} leaking, {len(broken)} failing")
    for name in broken:
        print(f"failing test (not counted): {name}")
    return 1 if leaks or broken else 0


if __name__ == "__main__":
    sys.exit(main())
