// The program entry.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("Wrenmoor 0.1.0: only the shared foundation is built so far; there is nothing to run yet.");
  return 0;
}
