"""Runs the fuzz drivers, each in a process of its own so that a crash or a hang is caught
with the seed of the case that caused it.

    python -m tests.fuzz [--seconds 60] [--seed 1] [--jobs 2] [driver ...]
    python -m tests.fuzz --case automaton:123456      # one case, in this process
    python -m tests.fuzz --list
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

from tests.fuzz import drivers  # noqa: F401 - registers the drivers
from tests.fuzz.harness import DRIVERS, available, child_main, reproduce_command, run_case


def parse_args():
    p = argparse.ArgumentParser(prog="python -m tests.fuzz")
    p.add_argument("drivers", nargs="*", help="drivers to run (default: all)")
    p.add_argument("--seconds", type=float, default=60, help="time per driver")
    p.add_argument("--seed", type=int, default=1, help="run seed; cases derive theirs from it")
    p.add_argument("--jobs", type=int, default=2, help="drivers run at once")
    p.add_argument("--case-timeout", type=float, default=120, help="a case running longer is a hang")
    p.add_argument("--case", help="DRIVER:SEED, runs that one case here")
    p.add_argument("--list", action="store_true")
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--progress", help=argparse.SUPPRESS)
    return p.parse_args()


def describe(rc):
    if rc < 0:
        try:
            return f"killed by {signal.Signals(-rc).name}"
        except ValueError:
            return f"killed by signal {-rc}"
    return f"exit status {rc}"


def main():
    args = parse_args()
    if args.list:
        for name in DRIVERS:
            why = available(name)
            print(name + (f"  (skipped: {why})" if why else ""))
        return 0
    if args.child:
        child_main(args.child, args.seed, args.seconds, args.case_timeout, args.progress)
        return 0
    if args.case:
        name, _, seed = args.case.partition(":")
        label = run_case(name, int(seed))
        print(f"{name}:{seed} " + (f"known finding: {label}" if label else "passed"))
        return 0
    names = args.drivers or list(DRIVERS)
    unknown = [n for n in names if n not in DRIVERS]
    if unknown:
        print(f"unknown driver(s): {', '.join(unknown)}; known: {', '.join(DRIVERS)}")
        return 2
    print(f"fuzz: seed {args.seed}, {args.seconds:g} s per driver, {args.jobs} at once")
    failed, skipped = [], []
    with tempfile.TemporaryDirectory(prefix="vantrel-fuzz-") as tmp:
        waiting = list(names)
        running = []
        while waiting or running:
            while waiting and len(running) < args.jobs:
                name = waiting.pop(0)
                why = available(name)
                if why:
                    print(f"  skip   {name}: {why}")
                    skipped.append(name)
                    continue
                progress = os.path.join(tmp, name + ".progress")
                out = open(os.path.join(tmp, name + ".out"), "w+")
                cmd = [sys.executable, "-m", "tests.fuzz", "--child", name, "--seed", str(args.seed),
                       "--seconds", str(args.seconds), "--case-timeout", str(args.case_timeout),
                       "--progress", progress]
                proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
                running.append((name, proc, out, progress, time.monotonic()))
            time.sleep(0.2)
            for entry in list(running):
                name, proc, out, progress, started = entry
                rc = proc.poll()
                if rc is None:
                    if time.monotonic() - started > args.seconds + args.case_timeout + 60:
                        proc.kill()  # the child's own watchdog failed to fire
                        rc = proc.wait()
                    else:
                        continue
                running.remove(entry)
                out.seek(0)
                text = out.read()
                out.close()
                if rc == 0:
                    sys.stdout.write(text)
                    continue
                failed.append(name)
                if "FAIL " in text:
                    sys.stdout.write(text)
                    continue
                try:
                    with open(progress) as f:
                        last = f.read().split()
                except OSError:
                    last = []
                seed = last[1] if len(last) == 2 else "?"
                what = "hung" if "Timeout (" in text else "crashed"
                print(f"FAIL {name} case seed {seed} (run seed {args.seed}) {what}: {describe(rc)}")
                lines = text.splitlines()
                first = next((i for i, line in enumerate(lines) if "ERROR: AddressSanitizer" in line), None)
                shown = lines[first:first + 45] if first is not None else lines[-60:]
                print("\n".join("    " + line for line in shown))
                print(f"  reproduce: {reproduce_command(name, seed)}")
    print(f"fuzz: {len(names) - len(failed) - len(skipped)} driver(s) passed, {len(failed)} failed, "
          f"{len(skipped)} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
