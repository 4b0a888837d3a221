// Entry point of the desktop program.
#include <cstdio>

int main(int argc, char** argv) {
  std::puts("vorlek");
  return 0;
}
