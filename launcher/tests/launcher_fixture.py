"""Fixtures for the launcher's end-to-end tests.

Install folders are laid out inside the Wine prefix's drive_c and the
launcher is started by its C: path, since it compares its own final path
(which Wine reports in C: form) with the install layout. Stand-ins record
what they saw as JSON files in a log folder.
"""
import hashlib
import json
import os
import re
import shutil
import struct
import tempfile
import time
import unittest

import qvntest

LAUNCHER = os.environ["QVN_LAUNCHER_EXE"]
STANDIN = os.environ["QVN_STANDIN_EXE"]
PREFIX = os.environ["QVN_LAUNCHER_PREFIX"]
DRIVE_C = os.path.join(PREFIX, "drive_c")
PACK_KEY = bytes.fromhex(os.environ["QVN_PACK_KEY"])

EVENT_PREFIX = b"[electrobun:process] "


def c_path(linux_path):
    """The C: path of a Linux path inside the prefix's drive_c."""
    rel = os.path.relpath(os.path.abspath(linux_path), DRIVE_C)
    assert not rel.startswith(".."), linux_path
    return "C:\\" + rel.replace("/", "\\")


class Run:
    def __init__(self, code, stderr, stdout):
        self.code, self.stderr, self.stdout = code, stderr, stdout

    @property
    def lines(self):
        return self.stderr.decode("utf-8", "surrogateescape").splitlines()

    def __repr__(self):
        return f"Run(code={self.code}, stderr={self.stderr[-3000:]!r})"


def run_program(program_c_path, args=(), env=None, timeout=180):
    """Runs a Windows program by its C: path; the exact exit code and its
    standard error."""
    r = qvntest.run(program_c_path, args, env=env, timeout=timeout)
    return Run(r.code, r.stderr, r.stdout)


def seal_pack(entries=(), script=b"", key=PACK_KEY, nonce=None, count=None, raw_plaintext=None):
    """A start pack: magic, nonce, AES-256-GCM of the plaintext with the magic
    as additional data, tag. entries are (path, digest) pairs."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    if raw_plaintext is None:
        body = struct.pack("<I", len(entries) if count is None else count)
        for path, digest in entries:
            p = path.encode() if isinstance(path, str) else path
            body += struct.pack("<H", len(p)) + p + digest
        raw_plaintext = body + script
    nonce = nonce or os.urandom(12)
    return b"QVNPACK1" + nonce + AESGCM(key).encrypt(nonce, raw_plaintext, b"QVNPACK1")


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).digest()


class Bundle:
    """One application bundle (bin and Resources) inside an install layout
    <case>\\<base>\\<identifier>\\<root name>\\app, or anywhere else given."""

    def __init__(self, case_dir, app_dir, launcher_name="launcher.exe"):
        self.case_dir = case_dir
        self.app = app_dir
        self.bin = os.path.join(app_dir, "bin")
        self.resources = os.path.join(app_dir, "Resources")
        self.log = tempfile.mkdtemp(prefix="log-", dir=case_dir)
        for d in (self.bin, self.resources):
            os.makedirs(d, exist_ok=True)
        self.launcher = os.path.join(self.bin, launcher_name)
        shutil.copyfile(LAUNCHER, self.launcher)

    @property
    def channel_root(self):
        return os.path.dirname(self.app)

    def standin(self, relpath):
        dest = os.path.join(self.app, relpath)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(STANDIN, dest)
        return dest

    def write(self, relpath, data):
        dest = os.path.join(self.app, relpath)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return dest

    def version_json(self, **fields):
        self.write("Resources/version.json", json.dumps(fields))

    def records(self, stem):
        path = os.path.join(self.log, stem + ".json")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return json.loads(f.read())

    def wait_record(self, stem, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            rec = self.records(stem)
            if rec is not None:
                return rec
            time.sleep(0.05)
        raise AssertionError(f"{stem} left no record")

    def stdin_of(self, stem):
        with open(os.path.join(self.log, stem + ".stdin"), "rb") as f:
            return f.read()

    def env(self, extra=None):
        e = {"QVN_STANDIN_LOG": c_path(self.log), "QVN_STARTER_QUIET": "1"}
        e.update(extra or {})
        return e

    def run(self, args=(), env=None, **kw):
        return run_program(c_path(self.launcher), args, self.env(env), **kw)


def env_of(record):
    """The recorded environment as a dict with upper-case names."""
    return {k.upper(): v for k, v in record["env"]}


class LauncherCase(unittest.TestCase):
    """Each test gets a fresh case folder inside drive_c."""

    root = os.path.join(DRIVE_C, "qvn-launcher-tests")

    def setUp(self):
        """Also called inside a test to start a fresh case folder per row."""
        os.makedirs(self.root, exist_ok=True)
        self.case_dir = tempfile.mkdtemp(prefix="case-", dir=self.root)
        if not hasattr(self, "_case_dirs"):
            self._case_dirs = []
            self.addCleanup(self._remove_case_dirs)
        self._case_dirs.append(self.case_dir)

    def _remove_case_dirs(self):
        for d in self._case_dirs:
            shutil.rmtree(d, ignore_errors=True)

    def installed(self, identifier="com.example.notes", root_name="stable", base="Local"):
        """A bundle at <case>\\<base>\\<identifier>\\<root name>\\app."""
        app = os.path.join(self.case_dir, base, identifier, root_name, "app")
        return Bundle(self.case_dir, app)

    def loose(self, relpath="portable"):
        return Bundle(self.case_dir, os.path.join(self.case_dir, relpath))


def event_lines(run):
    return [l for l in run.stderr.split(b"\n") if l.startswith(EVENT_PREFIX)]


SPAWN_RE = re.compile(rb'^\[electrobun:process\] \{"event":"spawn","launcherPid":(\d+),"pid":(\d+),'
                      rb'"createdFiletime":"(\d+)","observedFiletime":"(\d+)"\}$')
EXIT_RE = re.compile(rb'^\[electrobun:process\] \{"event":"exit","launcherPid":(\d+),"pid":(\d+),'
                     rb'"createdFiletime":"(\d+)","observedFiletime":"(\d+)","code":(\d+)\}$')
