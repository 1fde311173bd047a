"""Every DLL a delivered program (or a DLL beside it) imports is either part of
Windows or shipped beside the program: nothing of the mingw runtime."""
import os
import subprocess
import sys

WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "advapi32.dll", "ws2_32.dll", "user32.dll",
                "vulkan-1.dll"}
MINGW_RUNTIME = {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}


def imports(objdump, path):
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]


def main():
    objdump, programs = sys.argv[1], sys.argv[2:]
    failures = []
    for program in programs:
        folder = os.path.dirname(program)
        beside = {name.lower() for name in os.listdir(folder) if name.lower().endswith(".dll")}
        for path in [program] + [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if n.lower() in beside]:
            for dll in imports(objdump, path):
                name = dll.lower()
                if name in MINGW_RUNTIME or (name not in WINDOWS_DLLS and name not in beside):
                    failures.append(f"{path} imports {dll}")
    for f in failures:
        print(f)
    print(f"checked {len(programs)} programs: {'FAIL' if failures else 'ok'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
