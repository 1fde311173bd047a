"""Helpers for the qvn-voice end-to-end tests: the programs of each build and
conversations over real pipes with exact Windows exit codes."""
import json
import os
import subprocess
import tempfile
import time

import qvntest

BUILDS = {
    "graphics": os.environ.get("QVN_VOICE_GRAPHICS", ""),
    "avx2": os.environ.get("QVN_VOICE_AVX2", ""),
    "compat": os.environ.get("QVN_VOICE_COMPAT", ""),
}
TESTHOOKS = os.environ.get("QVN_VOICE_TESTHOOKS", "")
VERSION = "e0eca9d-4728b9d7"


def canonical(value):
    """How the worker must write a value: compact, keys sorted, UTF-8."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def parse_protocol_line(test, line):
    """Checks one protocol line's framing and returns its value."""
    test.assertIsNotNone(line, "the protocol stream ended")
    test.assertTrue(line.endswith(b"\n"), line)
    test.assertNotIn(b"\r", line, "the protocol stream is binary: no CR before LF")
    text = line[:-1].decode("utf-8")  # strict: invalid UTF-8 must have been replaced
    value = json.loads(text)
    test.assertEqual(text, canonical(value), "compact, keys in byte order")
    return value


class Worker:
    """One qvn-voice process with pipes, started through winrun."""

    def __init__(self, test, program, args=(), env=None):
        self.test = test
        self.tmp = tempfile.TemporaryDirectory()
        self.code_file = os.path.join(self.tmp.name, "code")
        self.proc = qvntest.Process(qvntest.WINRUN, [qvntest.windows_path(self.code_file),
                                                    qvntest.windows_path(program), *args], env=env)
        self.job_replies = []  # replies of queued jobs that ask() read past

    def send_raw(self, data):
        self.proc.send(data)

    def request(self, value):
        self.proc.send(json.dumps(value) + "\n")

    def read(self, timeout=60):
        return parse_protocol_line(self.test, self.proc.read_line(timeout))

    def read_ready(self):
        ready = self.read()
        self.test.assertEqual(ready.get("event"), "ready", ready)
        return ready

    def ask(self, value, timeout=60):
        """Sends a reader-answered request and returns its reply, skipping
        replies of queued jobs, which are returned in self.job_replies."""
        self.request(value)
        while True:
            line = self.read(timeout)
            if line.get("id") == value.get("id"):
                return line
            self.job_replies.append(line)

    def wait_busy(self, cmd, timeout=30):
        """Polls status until the job loop runs cmd."""
        end = time.monotonic() + timeout
        n = 0
        while time.monotonic() < end:
            n += 1
            status = self.ask({"id": f"busy?{n}", "cmd": "status"})
            if status["result"]["busy"] == cmd:
                return status
            time.sleep(0.05)
        self.test.fail(f"the worker never became busy with {cmd}")

    def at_end(self, timeout=30):
        """Asserts the protocol stream ended, and returns the exact exit code."""
        self.test.assertIsNone(self.proc.read_line(timeout), "no more lines before the end")
        self.proc.wait(timeout)
        with open(self.code_file) as f:
            return int(f.read().strip())

    @property
    def stderr(self):
        return self.proc.stderr.decode("utf-8", "replace")

    def close(self):
        self.proc.kill()
        for stream in (self.proc.proc.stdin, self.proc.proc.stdout, self.proc.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_with_stdin_file(program, args, stdin_path, timeout=60):
    """Runs a program with standard input opened on a path (e.g. a folder,
    which fails to read); returns (exit code, stdout, stderr)."""
    with tempfile.TemporaryDirectory() as tmp:
        code_file = os.path.join(tmp, "code")
        fd = os.open(stdin_path, os.O_RDONLY)
        try:
            p = subprocess.run([qvntest.WINE_RUN, qvntest.WINRUN, qvntest.windows_path(code_file),
                                qvntest.windows_path(program), *args], stdin=fd, capture_output=True,
                               timeout=timeout)
        finally:
            os.close(fd)
        with open(code_file) as f:
            return int(f.read().strip()), p.stdout, p.stderr
