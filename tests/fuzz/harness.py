"""What every fuzz driver shares: the registry, the verdicts and the case loop.

A driver is a function of one `random.Random`; it builds its own random input from it, runs
the library on it and checks the outcome. It fails the case by raising `Failure` (a wrong
result), and reports a fault that another change is known to mend by raising `Known`. Any
other exception escaping a driver fails the case too: a driver catches what the library may
rightly raise for its input. A `SystemError`, or a message that names C++, always fails.
Determinisation's size refusal (`too_large`) is a sound answer, never a finding.
"""
import faulthandler
import itertools
import os
import random
import re
import sys
import time
import traceback

DRIVERS = {}


def driver(name, needs=()):
    """Registers a driver; `needs` lists modules whose absence skips it."""
    def register(fn):
        DRIVERS[name] = (fn, tuple(needs))
        return fn
    return register


def available(name):
    """None when the driver can run here, else why not."""
    for module in DRIVERS[name][1]:
        try:
            __import__(module)
        except ImportError as e:
            return f"{module} is not importable ({e})"
    return None


class Failure(Exception):
    """A wrong result: the run fails."""


class Known(Exception):
    """A fault that is known and owned elsewhere; counted by `label`, not a failure."""

    def __init__(self, label, detail=""):
        super().__init__(f"{label}: {detail}" if detail else label)
        self.label = label


def internal(exc):
    """Whether an exception shows an internal fault rather than a refusal of the input."""
    if isinstance(exc, SystemError):
        return True
    text = str(exc)
    return "C++" in text or "std::" in text or "internal error" in text


TOO_LARGE = re.compile(r"automaton too large: determinisation exceeds the limit of \d+ (states|transitions|subset members)")


def too_large(exc):
    """Whether `exc` is determinisation's size refusal: a sound answer for a huge automaton."""
    return type(exc) is ValueError and len(exc.args) == 1 and TOO_LARGE.fullmatch(str(exc)) is not None


def tolerate(exc, *allowed):
    """Re-raises `exc` as a failure unless it is one of `allowed` and not internal."""
    if internal(exc) or not isinstance(exc, allowed):
        raise Failure(f"unexpected {type(exc).__name__}: {exc}") from exc


def case_seed(seed, index):
    return random.Random(f"{seed}:{index}").getrandbits(48)


def run_case(name, seed):
    """Runs one case; returns None, or the label of a known finding."""
    fn = DRIVERS[name][0]
    try:
        fn(random.Random(seed))
    except Known as k:
        return k.label
    return None


def loop(name, seed, seconds, case_timeout, progress=None, max_cases=None):
    """Runs cases until the time is up. Returns (cases, {label: (count, first seed)}, failure)
    where failure is (case seed, traceback text) or None."""
    deadline = time.monotonic() + seconds
    known = {}
    for index in itertools.count():
        if time.monotonic() >= deadline or (max_cases is not None and index >= max_cases):
            return index, known, None
        s = case_seed(seed, index)
        if progress:
            progress.seek(0)
            progress.write(f"{name} {s}\n".ljust(64))
            progress.flush()
        faulthandler.dump_traceback_later(case_timeout, exit=True)
        try:
            label = run_case(name, s)
        except BaseException as e:  # noqa: B902 - any escape is a finding
            if isinstance(e, KeyboardInterrupt):
                raise
            return index + 1, known, (s, traceback.format_exc())
        finally:
            faulthandler.cancel_dump_traceback_later()
        if label:
            count, first = known.get(label, (0, s))
            known[label] = (count + 1, first)


def reproduce_command(name, seed):
    return f"make fuzz-case CASE={name}:{seed}   (or: python -m tests.fuzz --case {name}:{seed})"


def child_main(name, seed, seconds, case_timeout, progress_path):
    faulthandler.enable()
    with open(progress_path, "w") as progress:
        cases, known, failure = loop(name, seed, seconds, case_timeout, progress)
    for label, (count, first) in sorted(known.items()):
        print(f"  known  {name}: {label}: {count} case(s), first {name}:{first}")
    if failure:
        s, text = failure
        print(f"FAIL {name} case seed {s} (run seed {seed}):\n{text}  reproduce: {reproduce_command(name, s)}")
        sys.stdout.flush()
        os._exit(1)
    print(f"  ok     {name}: {cases} cases")
