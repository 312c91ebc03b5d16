// sample-hello: a sample app that prints one line and exits, the kind an agent only installs.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("hello from sample-hello 1.0.0 (%s)\n", argc > 0 ? argv[0] : "?");
  return 0;
}
