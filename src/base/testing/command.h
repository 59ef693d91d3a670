// Running a shell command line from a test and reading what it wrote.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstddef>
#include <string>

namespace wrenmoor::base::testing {

struct CommandOutput {
  int status = -1;   // the wait status; -1 when the command could not be started
  std::string text;  // what it wrote to its standard output

  // Exited with code 0.
  bool ok() const { return exit_code() == 0; }
  // The exit code; -1 when it was killed or not started.
  int exit_code() const { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs `command` with /bin/sh and waits for it to end. Its standard error
// goes where the test's goes unless the command line redirects it.
inline CommandOutput RunCommand(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.text.append(buffer, n);
  out.status = ::pclose(pipe);
  return out;
}

}  // namespace wrenmoor::base::testing
