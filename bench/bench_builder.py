"""Parser-builder speed and memory: LALR(1) and canonical LR(1) tables for python.y and c.y, each
job in a fresh process (cold) and repeated in one process (warm), with peak memory; python.y
repeated 2, 4 and 8 times under renamed symbols to show growth; and bison on the same files when
it is installed, with the ratio.

Usage: bench_builder.py [--runs N] [--no-lr1]
Targets: LALR(1) python.y <= 30 ms and <= 30 MB, c.y <= 10 ms; LR(1) python.y <= 2 s and <= 150 MB,
c.y <= 0.3 s. Each figure is the median of interleaved runs."""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchdata import DATA, available, read_grammar

HERE = os.path.dirname(os.path.abspath(__file__))
TARGETS = {("lalr", "python.y"): (0.030, 30), ("lalr", "c.y"): (0.010, None),
           ("lr1", "python.y"): (2.0, 150), ("lr1", "c.y"): (0.3, None)}

# One job in this process: prints "<cold s> <warm s> <peak MB> <growth MB> <states> <cold CPU s>".
CHILD = r"""
import gc, resource, sys, time
sys.path.insert(0, %(here)r)
from vantrel.parser.stelmark import ParserBuilder
from benchdata import load_grammar

job, path, warm_runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
build = {"lalr": ParserBuilder.get_goto_action_tables_lalr, "lr1": ParserBuilder.get_goto_action_tables_lr1}[job]
g = load_grammar(path)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t, c = time.perf_counter(), time.process_time()
tables = build(g)
cold, cold_cpu = time.perf_counter() - t, time.process_time() - c
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
states = len({k[0] for k in tables[1]})
del tables
warm = []
for _ in range(warm_runs):
    ParserBuilder.clear_cache()
    gc.collect()
    t = time.perf_counter()
    build(g)
    warm.append(time.perf_counter() - t)
warm.sort()
print(cold, warm[len(warm) // 2] if warm else cold, peak / 1024, (peak - base) / 1024, states, cold_cpu)
"""


def child(job, path, warm_runs):
    out = subprocess.run([sys.executable, "-c", CHILD % {"here": HERE}, job, path, str(warm_runs)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "child failed")
    cold, warm, peak, growth, states, cpu = out.stdout.split()
    return float(cold), float(warm), float(peak), float(growth), int(states), float(cpu)


def bison_time(job, path):
    """Wall time of a whole bison run writing its tables to a scratch file."""
    with tempfile.TemporaryDirectory() as tmp:
        cmd = ["bison", "-o", os.path.join(tmp, "out.c"), path]
        if job == "lr1":
            cmd[1:1] = ["-Dlr.type=canonical-lr"]
        t = time.perf_counter()
        subprocess.run(cmd, check=True, capture_output=True)
        return time.perf_counter() - t


def repeated_file(copies, tmp):
    """python.y repeated under renamed nonterminals, each copy behind a marker terminal of its own
    (so the copies stay conflict-free), joined under a new start, in the same format."""
    start, terminals, prods = read_grammar("python.y")
    marks = ["COPY_%d" % c for c in range(copies)]
    lines = ["%token " + " ".join(sorted(terminals) + marks), "%start ROOT", "%%"]
    for c in range(copies):
        rn = lambda n: n if n in terminals else "%s_%d" % (n, c)
        lines += ["%s : %s ;" % (rn(h), " ".join(rn(n) for n in body) or "%empty") for h, body in prods]
        lines.append("ROOT : %s %s ;" % (marks[c], rn(start)))
    path = os.path.join(tmp, "python_x%d.y" % copies)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def run(label, job, path, runs, bison):
    colds, warms, peaks, growths, bisons, cpus = [], [], [], [], [], []
    states = 0
    for _ in range(runs):  # interleaved: ours, then bison, in turn
        cold, warm, peak, growth, states, cpu = child(job, path, 3 if runs > 1 else 1)
        colds.append(cold)
        cpus.append(cpu)
        warms.append(warm)
        peaks.append(peak)
        growths.append(growth)
        if bison:
            bisons.append(bison_time(job, path))
    cold, warm = statistics.median(colds), statistics.median(warms)
    line = "  %-12s %5d states  cold %7.1f ms (cpu %7.1f)  warm %7.1f ms  peak %4.0f MB (+%4.0f)" % (
        label, states, cold * 1000, statistics.median(cpus) * 1000, warm * 1000, statistics.median(peaks),
        statistics.median(growths))
    if bisons:
        b = statistics.median(bisons)
        line += "  bison %6.1f ms  ratio %5.2f" % (b * 1000, cold / b)
    target = TARGETS.get((job, os.path.basename(path)))
    if target:
        t, mb = target
        ok = cold <= t and (mb is None or statistics.median(growths) <= mb)
        line += "  target %g ms%s: %s" % (t * 1000, "" if mb is None else ", %d MB" % mb, "met" if ok else "MISSED")
    print(line, flush=True)


def main(argv):
    runs = 3
    if "--runs" in argv:
        runs = int(argv[argv.index("--runs") + 1])
    lr1 = "--no-lr1" not in argv and os.environ.get("BENCH_LR1", "1") != "0"
    if not available("python.y", "c.y"):
        return
    bison = shutil.which("bison") is not None
    if not bison:
        print("  (bison is not installed: no yardstick; Debian package `bison`)")
    py, c = os.path.join(DATA, "python.y"), os.path.join(DATA, "c.y")
    print("LALR(1) tables")
    run("python.y", "lalr", py, runs, bison)
    run("c.y", "lalr", c, runs, bison)
    with tempfile.TemporaryDirectory() as tmp:
        for k in (2, 4, 8):
            run("python.y x%d" % k, "lalr", repeated_file(k, tmp), 1, bison)
    if lr1:
        print("canonical LR(1) tables")
        run("python.y", "lr1", py, 1, bison)
        run("c.y", "lr1", c, runs, bison)


if __name__ == "__main__":
    main(sys.argv[1:])
