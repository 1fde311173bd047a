"""The plain child: its environment, its command line, its exit code and the
process event lines around it, hidden and in console mode."""
import json
import os
import time
import unittest

from launcher_fixture import EXIT_RE, SPAWN_RE, LauncherCase, c_path, env_of, event_lines

IDENTITY = {"identifier": "com.example.notes", "channel": "stable", "name": "Notes", "version": "1.0.0"}


def filetime_now():
    return int(time.time() * 10_000_000) + 116444736000000000


class Environment(LauncherCase):
    def bundle(self, kind="bun", identity=IDENTITY):
        b = self.installed()
        for name in ("bun.exe", "hollowmere.exe"):
            b.standin("bin/" + name)
        # Records present: no bootstrap.
        for name in ("uninstall.exe", ".electrobun-uninstall.json"):
            open(os.path.join(b.channel_root, name), "w").close()
        if identity is not None:
            b.write("Resources/version.json", identity if isinstance(identity, str) else json.dumps(identity))
        b.write("Resources/build.json", json.dumps({"mainProcess": kind}))
        return b

    def test_set_removed_and_kept(self):
        b = self.bundle()
        r = b.run(env={"ELECTROBUN_LAUNCHER_PID": "1", "electrobun_install_root_name": "stale",
                       "ICU_DATA": "C:\\elsewhere", "QVN_KEEP_ME": "kept", "NODE_OPTIONS": "--x",
                       "HOLLOWMERE_ELECTROBUN_NAME": "outside"})
        self.assertEqual(r.code, 0, r)
        rec = b.records("bun")
        env = env_of(rec)
        launcher_pid = int(SPAWN_RE.match(event_lines(r)[0]).group(1))
        self.assertEqual(env["ELECTROBUN_LAUNCHER_PID"], str(launcher_pid))
        self.assertEqual(env["ELECTROBUN_INSTALL_ROOT_NAME"], "stable")
        self.assertEqual(env["ICU_DATA"], c_path(b.bin))
        # Variables the launcher does not set keep the value they came with.
        self.assertEqual(env["QVN_KEEP_ME"], "kept")
        self.assertEqual(env["NODE_OPTIONS"], "--x")
        self.assertEqual(env["HOLLOWMERE_ELECTROBUN_NAME"], "outside")
        self.assertNotIn("HOLLOWMERE_ELECTROBUN_DIST", env)
        # One variable of each name: the stale lower-case one is gone.
        names = [n.upper() for n, _ in rec["env"]]
        self.assertEqual(names.count("ELECTROBUN_INSTALL_ROOT_NAME"), 1)
        self.assertEqual(names.count("ELECTROBUN_LAUNCHER_PID"), 1)

    def test_install_root_name_removed_without_identity(self):
        b = self.bundle(identity="[]")
        r = b.run(env={"electrobun_install_root_name": "stale", "ELECTROBUN_LAUNCHER_PID": "1"})
        self.assertEqual(r.code, 0, r)
        env = env_of(b.records("bun"))
        self.assertNotIn("ELECTROBUN_INSTALL_ROOT_NAME", env)
        self.assertNotEqual(env["ELECTROBUN_LAUNCHER_PID"], "1")

    def test_hollowmere_variables(self):
        cases = [
            ("valid", IDENTITY, {"NAME": "Notes", "IDENTIFIER": "com.example.notes", "CHANNEL": "stable"}),
            ("channel beta", dict(IDENTITY, channel="beta"), {"NAME": "Notes", "IDENTIFIER": "com.example.notes"}),
            ("name unsafe for a path", dict(IDENTITY, name="a/b"), {"NAME": "a/b", "IDENTIFIER": "com.example.notes",
                                                                    "CHANNEL": "stable"}),
            ("name not a string", dict(IDENTITY, name=5), {"IDENTIFIER": "com.example.notes", "CHANNEL": "stable"}),
            ("array root", "[]", {}),
            ("string root", '"x"', {}),
            ("key twice", '{"name":"A","name":"A","identifier":"i","channel":"stable"}', {}),
            # A NUL ends the value; the rest must not become a variable.
            ("NUL in the name", '{"name":"x\\u0000INJECTED=1","identifier":"i","channel":"stable"}',
             {"NAME": "x", "IDENTIFIER": "i", "CHANNEL": "stable"}),
            ("10240 bytes", json.dumps(IDENTITY) + " " * (10240 - len(json.dumps(IDENTITY))), {}),
        ]
        for name, identity, expect in cases:
            with self.subTest(name):
                self.setUp()
                b = self.bundle("hollowmere", identity)
                r = b.run()
                self.assertEqual(r.code, 0, r)
                env = env_of(b.records("hollowmere"))
                self.assertEqual(env["HOLLOWMERE_ELECTROBUN_DIST"], c_path(b.bin))
                got = {k[len("HOLLOWMERE_ELECTROBUN_"):]: v for k, v in env.items()
                       if k.startswith("HOLLOWMERE_ELECTROBUN_") and k != "HOLLOWMERE_ELECTROBUN_DIST"}
                self.assertEqual(got, expect, r)
                self.assertNotIn("INJECTED", env)

    def test_hollowmere_with_a_start_pack_starts_directly(self):
        b = self.bundle("hollowmere")
        b.write("Resources/start.pack", b"QVNPACK1" + bytes(40))
        r = b.run()
        self.assertEqual(r.code, 0, r)
        self.assertIsNotNone(b.records("hollowmere"))
        self.assertFalse(any("could not start" in l for l in r.lines), r)


class ExitCodesAndEvents(LauncherCase):
    def bundle(self):
        b = self.loose()
        b.standin("bin/bun.exe")
        return b

    def check_events(self, r, rec, code):
        events = event_lines(r)
        self.assertEqual(len(events), 2, r)
        spawn, end = SPAWN_RE.match(events[0]), EXIT_RE.match(events[1])
        self.assertTrue(spawn and end, events)
        launcher_pid, pid, created, observed = (int(x) for x in spawn.groups())
        self.assertEqual(pid, rec["pid"])
        self.assertEqual(str(launcher_pid), env_of(rec)["ELECTROBUN_LAUNCHER_PID"])
        self.assertEqual(end.group(1, 2, 3), spawn.group(1, 2, 3))
        self.assertEqual(int(end.group(5)), code)
        self.assertLessEqual(created, observed)
        self.assertLessEqual(observed, int(end.group(4)))
        self.assertLess(abs(filetime_now() - observed), 10 * 60 * 10_000_000)
        # The supervisor's order: spawned line, spawn line, exit line, code line.
        lines = r.stderr.split(b"\n")
        at = lines.index(events[0])
        self.assertEqual(lines[at - 1], b"Child process spawned with PID %d" % pid)
        self.assertEqual(lines[at + 1], events[1])
        self.assertEqual(lines[at + 2], b"Child process exited with code: %d" % code)

    def test_exit_code_passes_through_hidden_and_in_console_mode(self):
        for console in (False, True):
            for code in (0, 7, 255, 256, 3221225477):
                with self.subTest(console=console, code=code):
                    self.setUp()
                    b = self.bundle()
                    env = {"QVN_STANDIN_EXIT_BUN": str(code)}
                    if console:
                        env["ELECTROBUN_CONSOLE"] = "1"
                    r = b.run(env=env)
                    self.assertEqual(r.code, code, r)
                    self.check_events(r, b.records("bun"), code)
                    self.assertEqual("Console mode forced via ELECTROBUN_CONSOLE=1" in r.lines, console)

    def test_command_lines(self):
        # The hidden start quotes every argument; the console start quotes
        # by the usual rules, so a path without spaces stays bare.
        cases = [("hidden", {}, True), ("ELECTROBUN_CONSOLE=1", {"ELECTROBUN_CONSOLE": "1"}, False),
                 ("lower-case name", {"electrobun_console": "1"}, False),
                 ("true", {"ELECTROBUN_CONSOLE": "true"}, True), ("01", {"ELECTROBUN_CONSOLE": "01"}, True)]
        for name, env, hidden in cases:
            with self.subTest(name):
                self.setUp()
                b = self.bundle()
                r = b.run(env=env)
                self.assertEqual(r.code, 0, r)
                rec = b.records("bun")
                program = c_path(b.bin) + "\\bun.exe"
                main_js = c_path(b.bin) + "\\..\\Resources\\main.js"
                self.assertEqual(rec["argv"], [program, main_js])
                if hidden:
                    self.assertEqual(rec["cmdline"], f'"{program}" "{main_js}"')
                else:
                    self.assertEqual(rec["cmdline"], f"{program} {main_js}")
                self.assertEqual(rec["cwd"], c_path(b.bin))

    def test_missing_program(self):
        for console, tail in ((False, ["Failed to create process", "error: SpawnFailed"]),
                              (True, ["error: FileNotFound"])):
            with self.subTest(console=console):
                self.setUp()
                b = self.loose()
                r = b.run(env={"ELECTROBUN_CONSOLE": "1"} if console else {})
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.lines[-len(tail):], tail)
                self.assertEqual(event_lines(r), [])
                self.assertFalse(any(l.startswith("Child process") for l in r.lines))


if __name__ == "__main__":
    unittest.main()
