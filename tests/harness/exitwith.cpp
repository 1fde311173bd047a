// exitwith: a stand-in child for harness tests. Prints its arguments, one per
// line, then ends with the code given as the first argument, or crashes with
// an access violation when that argument is "crash".
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "crash") == 0) {
    volatile int* p = nullptr;
    *p = 1;
  }
  return argc > 1 ? static_cast<int>(std::strtoul(argv[1], nullptr, 10)) : 0;
}
