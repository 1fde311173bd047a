// launcher.exe: a GUI-subsystem program without a window of its own.
#include <windows.h>

#include <new>

#include "launcher/launcher_main.h"
#include "launcher/output.h"

int main() {
  std::uint32_t status;
  try {
    status = qvn::launcher::launcherMain();
  } catch (const std::bad_alloc&) {
    // Storing a variable or a path is the only thing that can run out.
    qvn::launcher::writeLine("error: OutOfMemory");
    status = 1;
  }
  ExitProcess(status);
}
