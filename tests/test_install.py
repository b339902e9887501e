"""What installing relies on: the interpreter choice of tools/find-python.sh and the source
archive of the build backend. (Building and installing a wheel takes a full build: the install
check, tools/install-check.sh, does that.)"""
import importlib.util
import os
import subprocess
import sys
import tarfile
import tempfile
import tomllib
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def find_python(*args):
    return subprocess.run([os.path.join(ROOT, "tools", "find-python.sh"), *args], capture_output=True, text=True)


class FindPython(unittest.TestCase):
    def test_supported_interpreters_are_described(self):
        tag = "py%d%d%s" % (*sys.version_info[:2], "d" * hasattr(sys, "gettotalrefcount"))
        version = "%d.%d" % sys.version_info[:2]
        for given in (sys.executable, version):
            with self.subTest(given=given):
                done = find_python(given)
                self.assertEqual(done.returncode, 0, done.stderr)
                path, found_tag, found_version = done.stdout.split()
                self.assertEqual(found_version, version)
                if given == sys.executable:
                    self.assertEqual((path, found_tag), (sys.executable, tag))

    def test_unsupported_or_missing_interpreters_are_refused_plainly(self):
        for given, said in [("3.10", "builds for CPython 3.11, 3.12 and 3.13"),
                            ("3.14", "builds for CPython 3.11, 3.12 and 3.13"),
                            ("/nonexistent/python3", "no such interpreter")]:
            with self.subTest(given=given):
                done = find_python(given)
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertIn(said, done.stderr)


class SourceArchive(unittest.TestCase):
    def test_sdist_builds_again_and_leaves_out_build_products(self):
        spec = importlib.util.spec_from_file_location("build_backend", os.path.join(ROOT, "tools", "build_backend.py"))
        backend = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(backend)
        with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
            project = tomllib.load(f)["project"]
        top = "%s-%s" % (project["name"], project["version"])
        with tempfile.TemporaryDirectory() as out:
            name = backend.build_sdist(out)
            self.assertEqual(name, top + ".tar.gz")
            with tarfile.open(os.path.join(out, name)) as tar:
                names = tar.getnames()
                info = tar.extractfile(top + "/PKG-INFO").read().decode()
        self.assertTrue(all(n == top or n.startswith(top + "/") for n in names))
        # What pip needs to build the archive: the backend named by pyproject.toml, the CMake
        # build and every source.
        for needed in ("pyproject.toml", "tools/build_backend.py", "CMakeLists.txt", "src/native/ref.hpp",
                       "src/vantrel/lexer/lexer.cpp", "src/vantrel/common/enums.py", "README.md"):
            self.assertIn(top + "/" + needed, names)
        self.assertEqual([n for n in names if n.endswith((".so", ".pyc")) or "/build/" in n or "__pycache__" in n],
                         [])
        self.assertIn("Name: %s\n" % project["name"], info)
        self.assertIn("Version: %s\n" % project["version"], info)


if __name__ == "__main__":
    unittest.main()
