"""Helpers for end-to-end tests that drive Windows programs under Wine.

The CTest harness sets QVN_WINE_RUN (the prefix's run script) and QVN_WINRUN
(winrun.exe, which reports exact Windows exit codes). Tests are plain
unittest modules; each script is one CTest test.
"""
import os
import queue
import subprocess
import tempfile
import threading
import unittest

WINE_RUN = os.environ.get("QVN_WINE_RUN", "")
WINRUN = os.environ.get("QVN_WINRUN", "")


def windows_path(path):
    """The Z: drive path Wine maps a Linux absolute path to."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Result:
    def __init__(self, code, stdout, stderr):
        self.code, self.stdout, self.stderr = code, stdout, stderr

    def __repr__(self):
        return f"Result(code={self.code}, stdout={self.stdout[:400]!r}, stderr={self.stderr[-800:]!r})"


def merged_env(env=None):
    """This process's environment with env's entries set (None removes one)."""
    full_env = dict(os.environ)
    for k, v in (env or {}).items():
        if v is None:
            full_env.pop(k, None)
        else:
            full_env[k] = v
    return full_env


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _program_path(program):
    # A path already in Windows form (C:\..., Z:\...) is passed as it is.
    return program if len(program) > 2 and program[1] == ":" else windows_path(program)


def run(program, args=(), stdin=b"", env=None, timeout=120, cwd=None):
    """Runs a Windows program to its end; code is the exact Windows exit code.

    The standard streams go through files, so a child that outlives the
    program never holds the run open."""
    with tempfile.TemporaryDirectory() as tmp:
        code_file = os.path.join(tmp, "code")
        paths = {name: os.path.join(tmp, name) for name in ("in", "out", "err")}
        with open(paths["in"], "wb") as f:
            f.write(stdin)
        cmd = [WINE_RUN, WINRUN, windows_path(code_file), _program_path(program), *args]
        with open(paths["in"], "rb") as i, open(paths["out"], "wb") as o, open(paths["err"], "wb") as e:
            subprocess.run(cmd, stdin=i, stdout=o, stderr=e, env=merged_env(env), timeout=timeout, cwd=cwd)
        out, err = (_read(paths[n]) for n in ("out", "err"))
        try:
            with open(code_file) as f:
                code = int(f.read().strip())
        except (OSError, ValueError):
            raise AssertionError(f"winrun reported no exit code: {err[-2000:]!r}")
    return Result(code, out, err)


class Process:
    """A Windows program started with pipes, for line-based conversations."""

    def __init__(self, program, args=(), env=None, cwd=None):
        full_env = merged_env(env)
        self.proc = subprocess.Popen([WINE_RUN, program, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, cwd=cwd)
        self.lines = queue.Queue()
        self.stderr_chunks = []
        threading.Thread(target=self._pump_out, daemon=True).start()
        threading.Thread(target=self._pump_err, daemon=True).start()

    def _pump_out(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _pump_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self.stderr_chunks.append(chunk)

    @property
    def stderr(self):
        return b"".join(self.stderr_chunks)

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def read_line(self, timeout=60):
        """The next standard-output line (bytes, newline kept), or None at its end."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no output line within {timeout} s; stderr: {self.stderr[-2000:]!r}")

    def wait(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


main = unittest.main
