// TalvoRuntime: the command-line entry of the host runtime.
#include <iostream>
#include <string>
#include <vector>

#include "TalvoHostRuntime/Commands/RuntimeCommandLine.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return talvo::runtime::RuntimeCommandLine::run(arguments, std::cin, std::cout, std::cerr);
}
