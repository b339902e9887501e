"""The build backend behind `pip install .` and `pip wheel .` (PEP 517).

It needs nothing beyond the standard library, CMake and a C++20 compiler, so pip runs it in
build isolation without a package index. The wheel is the project's own CMake build for the
running interpreter, staged under build/wheel-<tag>/ (never into src/, where `make` stages its
modules), then the package's Python files beside the modules; tests/ stays out. Name, version
and supported interpreters are read from pyproject.toml."""
import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAG = "cp%d%d" % sys.version_info[:2]
# What an sdist carries: enough to build, test and read about the project.
SDIST_PARTS = ("pyproject.toml", "CMakeLists.txt", "Makefile", "README.md", "src", "tools", "tests",
               "examples", "docs", "bench")
SKIPPED = re.compile(r"(^|/)(__pycache__|build)(/|$)|\.(so|pyc)$")


def _project():
    if sys.version_info < (3, 11):  # before tomllib: the plain refusal instead of an ImportError
        raise SystemExit("vantrel builds for CPython 3.11, 3.12 and 3.13; this is %d.%d"
                         % sys.version_info[:2])
    import tomllib
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    bounds = re.fullmatch(r">=(\d+)\.(\d+),<(\d+)\.(\d+)", project["requires-python"])
    low, high = tuple(map(int, bounds.group(1, 2))), tuple(map(int, bounds.group(3, 4)))
    if not (low <= sys.version_info[:2] < high) or sys.implementation.name != "cpython":
        raise SystemExit("vantrel builds for CPython %d.%d up to (not including) %d.%d; this is %s %d.%d"
                         % (*low, *high, sys.implementation.name, *sys.version_info[:2]))
    return project


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"],
             "Summary: " + project["description"], "Requires-Python: " + project["requires-python"],
             "Description-Content-Type: text/markdown", ""]
    with open(os.path.join(ROOT, project["readme"]), encoding="utf-8") as f:
        return "\n".join(lines) + "\n" + f.read()


def _dist_name(project):
    return "%s-%s" % (project["name"].replace("-", "_"), project["version"])


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _run(cmd, log):
    # The output goes to a log and, line by line as it comes, to pip, which shows it with
    # `pip install -v .` (the build's progress) and otherwise only when the step fails.
    with open(log, "w") as out:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        for line in proc.stdout:
            out.write(line)
            sys.stdout.write(line)
            sys.stdout.flush()
        code = proc.wait()
    if code != 0:
        raise SystemExit("vantrel: %s failed (exit %d); its output is above and in %s" % (cmd[0], code, log))


def _usable_cpus():
    # The processors this process may run on, not all the machine has.
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 2


def _build_modules():
    """Builds every module for this interpreter; returns the staged package tree."""
    missing = [tool for tool in ("cmake", "c++") if not shutil.which(tool)]
    if missing:
        raise SystemExit("vantrel: the build needs %s (a C++20 compiler, CMake >= 3.18 and OpenSSL's "
                         "headers; `make deps` in the clone installs them through apt)" % " and ".join(missing))
    build = os.path.join(ROOT, "build", "wheel-" + TAG + sys.abiflags)
    stage = os.path.join(build, "pkg")
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(build, exist_ok=True)
    # The Python files first: they make the package folders that the modules are staged into.
    src = os.path.join(ROOT, "src")
    for folder, dirs, files in os.walk(os.path.join(src, "vantrel")):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in files:
            if name.endswith(".py"):
                rel = os.path.relpath(os.path.join(folder, name), src)
                os.makedirs(os.path.join(stage, os.path.dirname(rel)), exist_ok=True)
                shutil.copyfile(os.path.join(src, rel), os.path.join(stage, rel))
    _run(["cmake", "-S", ROOT, "-B", build, "-DPython_EXECUTABLE=" + sys.executable,
          "-DPYTHON_VERSION_WANTED=%d.%d" % sys.version_info[:2], "-DSANITIZE=", "-DMODULES=",
          "-DSTAGE_DIR=" + stage], os.path.join(build, "configure.log"))
    _run(["cmake", "--build", build, "-j", str(_usable_cpus())], os.path.join(build, "build.log"))
    # The staged copies lose their debug information (nine tenths of their size); the build
    # folder keeps it.
    strip = shutil.which("strip")
    for folder, _, files in os.walk(stage) if strip else ():
        for name in files:
            if name.endswith(".so"):
                _run([strip, "--strip-debug", os.path.join(folder, name)], os.path.join(build, "strip.log"))
    return stage


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def _platform_tag():
    return re.sub(r"[^A-Za-z0-9_]", "_", sysconfig.get_platform())


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    stage = _build_modules()
    tag = "%s-%s%s-%s" % (TAG, TAG, sys.abiflags, _platform_tag())
    name = _dist_name(project)
    info = name + ".dist-info"
    wheel = "Wheel-Version: 1.0\nGenerator: vantrel build_backend\nRoot-Is-Purelib: false\nTag: %s\n" % tag
    entries = []
    for folder, dirs, files in os.walk(stage):
        dirs.sort()
        for f in sorted(files):
            full = os.path.join(folder, f)
            with open(full, "rb") as fh:
                entries.append((os.path.relpath(full, stage).replace(os.sep, "/"), fh.read()))
    entries += [(info + "/METADATA", _metadata(project).encode()), (info + "/WHEEL", wheel.encode()),
                (info + "/top_level.txt", b"vantrel\n")]
    record = [_record_line(path, data) for path, data in entries] + [info + "/RECORD,,"]
    entries.append((info + "/RECORD", ("\n".join(record) + "\n").encode()))
    filename = "%s-%s.whl" % (name, tag)
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in entries:
            z.writestr(zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
    return filename


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    name = _dist_name(project)
    filename = name + ".tar.gz"

    def keep(info):
        rel = info.name.partition("/")[2]
        return None if SKIPPED.search(rel) else info

    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for part in SDIST_PARTS:
            path = os.path.join(ROOT, part)
            if os.path.exists(path):
                tar.add(path, arcname=name + "/" + part, filter=keep)
        data = _metadata(project).encode()
        info = tarfile.TarInfo(name + "/PKG-INFO")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return filename
