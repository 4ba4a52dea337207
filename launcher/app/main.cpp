/*
 * Hands launcher_main the arguments without the program name and returns its status.
 */
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ov::launcher_main(args);
}
