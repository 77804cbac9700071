/*
 * Hands the command line to RunMain and returns its status.
 */
#include <string>
#include <vector>

#include "main/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return corvane::RunMain(args);
}
