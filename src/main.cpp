/*
 * Prints the version line when an argument is --version or -V, and otherwise does nothing.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::puts("tovren-desktop " TOVREN_VERSION " (linux/x86_64)");
      return 0;
    }
  }
  return 0;
}
