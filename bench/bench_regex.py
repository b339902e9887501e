"""Regex engine speed, beside yardsticks measured in the same run.

Rows: `RegexEngine.Parse` of alternations of 50 to 1,000 keywords and of typical token regexes
against the standard `re.compile` of the same text (after `re.purge()`, so it compiles);
`(a|b)*a(a|b){n,n}` for n = 8..14, whose minimal DFA has 2^(n+1) states, against a whole run
of `re2c` on the same regex (it writes C too; the column is skipped when `re2c` is not
installed: Debian package `re2c`); a `Lexer` with 500 one-keyword kinds plus an identifier
kind, from construction to its first token, against `re.compile` of the equivalent
501-branch master pattern. Times are medians of interleaved runs (ours and the yardstick take
turns in every round), so machine load hits both alike; the ratio is what to compare. Targets
are printed as met or missed; they are never asserted.

Peak memory: every case runs once more in a child process of its own. After its imports and
set-up the child resets the kernel's peak resident set (`/proc/self/clear_refs`), runs the
case and prints the peak (`VmHWM`) minus the resident set before the case: the memory the
case itself needed, native allocations included (which `tracemalloc` would miss). A re2c run
is a process of its own; its whole peak is printed. Without `/proc` the peak since the
child's start (`resource.getrusage`) is used.

The hashing floor: exact state ids are SHA-256 digests of canonical texts, work that no
implementation can skip. The core counts it (`vantrel.automaton.automaton._digest_counters()`:
digests made, bytes hashed and SHA-256 compression blocks run since load); one extra run of each
case reads how many digests, bytes and blocks the case makes. A digest of a text of L bytes runs
ceil((L + 9) / 64) blocks (the text with its padding); a prefix that many digests share (a
relabelling's operand identifier) has its whole blocks run, and counted, once. The floor is
those blocks at the cost of one block measured by one `hashlib` call over a 64 MB buffer
(OpenSSL at full speed). It is a lower bound: a real digest costs a little more (a call per
digest, the hex text). When the core does not count blocks the floor column reads n/a.

Also: the module's import time (it builds the shared regex parser and lexer) and `GetRegex`
of minimal DFAs.
"""
import hashlib
import math
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from vantrel.common.enums import TokenType
from vantrel.common.types import Symbol
from vantrel.lexer.lexer import Lexer
from vantrel.regex.engine import RegexEngine

try:
    from vantrel.automaton.automaton import _digest_counters
except ImportError:
    _digest_counters = None

KEYWORDS = ["and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del", "elif", "else",
            "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda", "nonlocal", "not",
            "or", "pass", "raise", "return", "try", "while", "with", "yield", "case", "match", "type", "print",
            "exec", "begin", "end", "then", "loop", "until", "repeat", "goto", "switch", "default", "static",
            "const", "volatile", "inline"]
IDENTIFIER = "[a-zA-Z_][a-zA-Z0-9_]*"
TOKENS = [
    ("identifier", IDENTIFIER),
    ("number", "\\d+(\\.\\d+)?([eE][\\+\\-]?\\d+)?"),
    # A backslash before a special character escapes it, so the escapes are spelt out.
    ("string with escapes", r'"([^\"]|\"|\n|\t)*"'),
]
KEYWORD_COUNTS = [50, 100, 200, 400, 1000]
WINDOWS = range(8, 15)
LEXER_KINDS = 500


def keywords(n):
    """The 50 keywords above, then distinct random words of 3 to 10 letters."""
    words, rnd = list(KEYWORDS[:n]), random.Random(n)
    seen = set(words)
    while len(words) < n:
        w = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(3, 10)))
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


def window(n):
    return f"(a|b)*a(a|b){{{n},{n}}}"


def parse(text):
    return lambda: RegexEngine.Parse(text)


def re_compile(text):
    return lambda: (re.purge(), re.compile(text))


def re2c_run(n, folder):
    """A whole run of re2c on the window regex: read the regex, build its DFA, write C."""
    source = os.path.join(folder, f"w{n}.re")
    with open(source, "w") as f:
        f.write("int scan(const char *YYCURSOR) {\n  const char *YYMARKER;\n/*!re2c\n"
                "  re2c:define:YYCTYPE = char;\n  re2c:yyfill:enable = 0;\n"
                f'  ("a"|"b")* "a" ("a"|"b"){{{n}}} {{ return 1; }}\n  * {{ return 0; }}\n*/\n}}\n')
    out = os.path.join(folder, f"w{n}.c")
    return lambda: subprocess.run(["re2c", source, "-o", out], check=True, capture_output=True)


def keyword_lexer(n):
    """(run, master pattern): a Lexer with one kind per keyword plus an identifier kind, from
    construction to its first token; the master pattern is the same as one `re` alternation."""
    words = keywords(n)
    members = {f"K{i}": f"K{i}" for i in range(n)}
    members.update(ID="ID", INVALID_TOKEN="INVALID_TOKEN")
    kinds = TokenType(f"Kinds{n}", members)

    def symbol(kind: kinds, text: str) -> Symbol:
        return Symbol(kind.name, True)

    def run():
        lx = Lexer(symbol, " ")
        for i, w in enumerate(words):
            lx.add_token_regex(i, kinds[f"K{i}"], w)
        lx.add_token_regex(n, kinds.ID, IDENTIFIER)
        lx.load_text(words[-1] + " rest")
        return next(iter(lx.tokens))

    master = "|".join(f"(?P<K{i}>{w})" for i, w in enumerate(words)) + f"|(?P<ID>{IDENTIFIER})"
    return run, master


class Row:
    def __init__(self, name, ours, yard=None, yard_name="", target=None, floor_target=None):
        self.name, self.ours, self.yard, self.yard_name = name, ours, yard, yard_name
        self.target, self.floor_target = target, floor_target
        self.secs = self.yard_secs = self.floor_secs = None
        self.refused = None


def rows(folder):
    """The groups of rows, in print order; names are stable (the memory children find them)."""
    have_re2c = shutil.which("re2c") is not None
    groups = {"keywords": [], "tokens": [], "windows": [], "lexer": []}
    for n in KEYWORD_COUNTS:
        text = "|".join(keywords(n))
        target = {50: 10, 100: 20}.get(n)
        groups["keywords"].append(Row(f"{n} keywords", parse(text), re_compile(text), "re.compile", target, 2))
    for name, text in TOKENS:
        groups["tokens"].append(Row(name, parse(text), re_compile(text), "re.compile", 3))
    for n in WINDOWS:
        yard = re2c_run(n, folder) if have_re2c else None
        groups["windows"].append(Row(f"(a|b)*a(a|b){{{n},{n}}}", parse(window(n)), yard, "re2c", 1.0))
    run, master = keyword_lexer(LEXER_KINDS)
    groups["lexer"].append(Row(f"Lexer {LEXER_KINDS} kinds + identifier", run, re_compile(master),
                               "re.compile master", 10))
    return groups


def once(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def measure(group, budget=6.0):
    """Medians of interleaved runs of every row's callable and its yardstick."""
    fns = []
    for row in group:
        try:
            first = once(row.ours)
        except Exception as e:  # a refusal is a result too
            row.refused = f"{type(e).__name__}: {e}"
            continue
        fns.append((row, "secs", row.ours, first))
        if row.yard:
            fns.append((row, "yard_secs", row.yard, once(row.yard)))
    if not fns:
        return
    per_round = sum(f[3] for f in fns)
    rounds = max(3, min(41, int(budget / max(per_round, 1e-9))))
    samples = {id(f): [] for f in fns}
    for _ in range(rounds):
        for f in fns:
            samples[id(f)].append(once(f[2]))
    for f in fns:
        setattr(f[0], f[1], statistics.median(samples[id(f)]))


_SECONDS_PER_BLOCK = None


def seconds_per_block(rounds=5):
    """SHA-256's cost of one 64-byte block, from one hashlib call over a large buffer (OpenSSL
    hashing at full speed; the call's own overhead is spread over a million blocks)."""
    global _SECONDS_PER_BLOCK
    if _SECONDS_PER_BLOCK is None:
        data = random.Random(0).randbytes(64 << 20)
        secs = statistics.median(once(lambda: hashlib.sha256(data).digest()) for _ in range(rounds))
        _SECONDS_PER_BLOCK = secs / (len(data) // 64)
    return _SECONDS_PER_BLOCK


def hashing_floor(blocks):
    """Seconds that `blocks` SHA-256 compression blocks need at the least (see the module's
    docstring)."""
    return blocks * seconds_per_block()


def measure_floor(row):
    if _digest_counters is None or row.refused:
        return
    before = _digest_counters()
    row.ours()
    after = _digest_counters()
    if len(after) < 3:  # a core that does not count blocks
        return
    digests, nbytes, blocks = (b - a for a, b in zip(before[:3], after[:3]))
    row.floor_secs = hashing_floor(blocks) if digests else 0.0
    row.digests = (digests, nbytes, blocks)


def peak_mb(group_name, index, which):
    """Peak memory of one case, in a child process of its own (MB), or None."""
    cmd = [sys.executable, os.path.abspath(__file__), "--peak", group_name, str(index), which]
    r = subprocess.run(cmd, capture_output=True, text=True)
    try:
        return float(r.stdout.split()[-1])
    except (ValueError, IndexError):
        return None


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def peak_child(group_name, index, which):
    with tempfile.TemporaryDirectory() as folder:
        row = rows(folder)[group_name][int(index)]
        fn = row.ours if which == "ours" else row.yard
        try:
            # Resets the peak resident set to the current one, so the peak read below is the
            # case's own (Linux); elsewhere the peak since start is all there is.
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = status_kb("VmRSS")
        except OSError:
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            fn()
        except Exception:
            pass
        after = status_kb("VmHWM") if os.path.exists("/proc/self/status") else None
        if after is None:
            after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        if which == "yard" and row.yard_name == "re2c":
            # The run is a process of its own: its whole peak.
            before, after = 0, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        print((after - before) / 1024)


def verdict(ratio, target):
    if target is None or ratio is None:
        return ""
    return f"(target <= {target:g}x: {'met' if ratio <= target else 'MISSED'})"


def fmt_ms(secs):
    return f"{secs * 1e3:9.2f} ms" if secs is not None else "        - ms"


def report(group_name, group):
    for index, row in enumerate(group):
        mem = peak_mb(group_name, index, "ours")
        mem_text = f"{mem:7.1f} MB" if mem is not None else "      ? MB"
        if row.refused:
            print(f"  {row.name:<34} refused: {row.refused}   peak {mem_text}")
            continue
        line = f"  {row.name:<34} {fmt_ms(row.secs)}  peak {mem_text}"
        if row.yard_secs is not None:
            ratio = row.secs / row.yard_secs
            ymem = peak_mb(group_name, index, "yard")
            ymem_text = f"{ymem:6.1f} MB" if ymem is not None else "     ? MB"
            line += (f" | {row.yard_name} {fmt_ms(row.yard_secs)} peak {ymem_text}  ratio {ratio:6.2f}x "
                     f"{verdict(ratio, row.target)}")
        elif row.yard_name:
            line += f" | {row.yard_name}: not installed, column skipped"
        if row.floor_secs:
            ratio = row.secs / row.floor_secs
            digests, nbytes, blocks = row.digests
            line += (f" | floor {fmt_ms(row.floor_secs)} ({digests} digests, {nbytes / 1e6:.2f} MB, {blocks} blocks) "
                     f"ratio {ratio:6.2f}x {verdict(ratio, row.floor_target)}")
        elif _digest_counters is None or row.floor_secs is None:
            line += " | floor n/a"
        print(line)


def growth(group, label, size_of, steps_between, target=None):
    """Growth of the time per step of the size: per doubling of a keyword count, per unit of n."""
    done = [(r, size_of(r)) for r in group if r.secs is not None]
    parts = []
    for (a, sa), (b, sb) in zip(done, done[1:]):
        g = (b.secs / a.secs) ** (1 / steps_between(sa, sb))
        ok = f" {'met' if g <= target else 'MISSED'}" if target else ""
        parts.append(f"{sa}->{sb} x{g:.2f}{ok}")
    if len(done) > 2:
        (a, sa), (b, sb) = done[0], done[-1]
        parts.append(f"overall {sa}->{sb} x{(b.secs / a.secs) ** (1 / steps_between(sa, sb)):.2f}")
    print(f"  growth {label}: " + (", ".join(parts) if parts else "n/a"))


def fresh_import_ms(module, rounds=7):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    out = []
    for _ in range(rounds):
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        out.append(float(r.stdout) * 1e3)
    return statistics.median(out)


def bench_import():
    engine = fresh_import_ms("vantrel.regex.engine")
    quelmor = fresh_import_ms("vantrel.regex.quelmor")
    stdlib = fresh_import_ms("re, json, decimal")
    print(f"import vantrel.regex.engine: {engine:6.1f} ms (target < 50); its dependencies up to quelmor "
          f"{quelmor:6.1f} ms, so the load-time builds take {engine - quelmor:6.1f} ms; "
          f"yardstick import re, json, decimal {stdlib:5.1f} ms")


def bench_get_regex():
    for text in ["[a-zA-Z_][a-zA-Z0-9_]*", "\\d+(\\.\\d+)?", "(a|b)*abb", "(a|b)*a(a|b){3,3}", "(ab|ba|c)*d{1,4}"]:
        dfa = RegexEngine.Parse(text)
        secs = statistics.median(once(lambda: RegexEngine.GetRegex(dfa)) for _ in range(21))
        out = RegexEngine.GetRegex(dfa)
        print(f"GetRegex of Parse({text!r}): {len(dfa.states):3d} states, {secs * 1e3:8.3f} ms, "
              f"{len(out)} characters")


def main():
    print(f"machine load (1, 5, 15 min): {os.getloadavg()}; re2c: {shutil.which('re2c') or 'not installed'}; "
          f"hashing floor: {'counted by the core' if _digest_counters else 'n/a (the core does not count digests)'}")
    bench_import()
    with tempfile.TemporaryDirectory() as folder:
        groups = rows(folder)
        titles = {"keywords": "Parse of keyword alternations, against re.compile (purged)",
                  "tokens": "Parse of token regexes, against re.compile (purged)",
                  "windows": "Parse of (a|b)*a(a|b){n,n}, against a whole re2c run",
                  "lexer": "Lexer construction to the first token, against re.compile of the master pattern"}
        for name, group in groups.items():
            print(titles[name])
            measure(group)
            for row in group:
                measure_floor(row)
            report(name, group)
            if name == "keywords":
                growth([r for r in group if int(r.name.split()[0]) >= 100], "per doubling of the keywords",
                       lambda r: int(r.name.split()[0]), lambda a, b: math.log2(b / a))
            if name == "windows":
                growth(group, "per step of n", lambda r: int(r.name.split("{")[1].split(",")[0]),
                       lambda a, b: b - a, target=2.2)
    bench_get_regex()


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--peak":
        peak_child(*sys.argv[2:])
    else:
        main()
