// launcher.exe: a GUI-subsystem program without a window of its own.
#include <windows.h>

#include "launcher/launcher_main.h"

int main() { ExitProcess(qvn::launcher::launcherMain()); }
