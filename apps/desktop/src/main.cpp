// Entry point of the desktop program. The window shell is not wired in yet:
// for now the program names itself and exits.
#include <cstdio>

int main() {
  std::printf("Brisvander %s\n", BV_VERSION);
  return 0;
}
