/*
 * Hands the arguments after the program name to mainExitCode and returns its result.
 */
#include <string>
#include <vector>

#include "vorlo/cli/app.h"

int main(int argc, char** argv) {
  return vorlo::cli::mainExitCode(std::vector<std::string>(argv + 1, argv + argc));
}
