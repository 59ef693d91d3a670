// What the kernel process runtime asks of the operating system about other
// processes: the identity of a pid (start time, executable, argument
// vector), the members of a process group, who listens on a loopback port,
// liveness, advisory locks, signals to a group and the start of a child in
// a group of its own. This build reads /proc; nothing else of the runtime
// touches it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::browser {

// "no such process": the pid names no live process (it never existed, it
// has finished, or it is a zombie). Carries errno ESRCH.
extern const base::Error ErrNoSuchProcess;

// A pid as inspected: its executable with links resolved, its argument
// vector (program name included) and its identity text.
struct NativeIdentity {
  int pid = 0;
  std::string executable;
  std::vector<std::string> arguments;
  std::string identity;  // "pid:seconds:microseconds" of the process start
};

// The result of an inspection. The identity text may be set even when
// `error` is: the process was found but its arguments could not be read.
struct NativeInspection {
  NativeIdentity process;
  base::Error error;
};

// The identity text of a process start: "%d:%d:%d" of the pid and the start
// time's seconds and microseconds since boot.
std::string NativeIdentityText(int pid, std::uint64_t start_ticks);

NativeInspection InspectLarkspireNativeProcess(int pid);
// The same for a child just started: exec publishes the new image a moment
// before its argument vector, so an empty one is read again for up to a
// second.
NativeInspection InspectStartedLarkspireNativeProcess(int pid);

// The inspected members of process group `pgid` other than its leader;
// members whose inspection fails are left out.
std::vector<NativeIdentity> LarkspireNativeGroupMembers(int pgid);

// Whether `pid` holds the listening socket of 127.0.0.1:`port`.
bool LarkspireNativeOwnsDevToolsPort(int pid, int port);

// Signal 0 succeeds or is refused for permission: the pid is alive.
bool LarkspireNativePIDAlive(int pid);

// Whether the process of `identity` may still hold what it had open: it
// runs, or its first thread has ended while others of its group are still
// ending (it then looks like a zombie, with its sockets still bound).
bool LarkspireNativeProcessLingers(int pid, std::string_view identity);

// A non-blocking exclusive flock on the open file.
base::Error LockLarkspireNativeFile(int fd);

// The path of this program's own executable.
base::Result<std::filesystem::path> OwnExecutable();

// One reading of a process's stat file.
struct NativeProcessStat {
  int pid = 0;
  int parent = 0;
  int pgrp = 0;
  char state = 0;
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t start_ticks = 0;
  std::uint64_t resident_pages = 0;  // the resident set, as statm counts it too
};
base::Result<NativeProcessStat> ReadNativeProcessStat(int pid);
// Resident set size in bytes.
base::Result<std::uint64_t> ReadNativeResidentBytes(int pid);
std::uint64_t NativePageSize();
// Every pid of the machine (the numeric entries of /proc).
base::Result<std::vector<int>> ListNativeProcesses();
// The stat of every process of the machine, in one pass over /proc;
// processes that end meanwhile are left out.
base::Result<std::vector<NativeProcessStat>> ListNativeProcessStats();
// Clock ticks per second of the process times.
long NativeClockTicks();

// Starts `executable` with `arguments` (program name first) as the leader
// of a new process group, standard input, output and error on the null
// device, no inherited descriptor beyond those three, the environment
// inherited. Returns the child's pid; the caller reaps it.
base::Result<pid_t> SpawnInOwnGroup(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

struct SpawnOptions {
  int output_fd = -1;                                   // standard output and error; -1: the null device
  std::filesystem::path working_dir;                    // empty: this process's
  std::optional<std::vector<std::string>> environment;  // none: this process's
};
// The same with the child's output, working directory and environment.
base::Result<pid_t> SpawnInOwnGroup(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                    const SpawnOptions& options);

// This process's environment, "NAME=value" each.
std::vector<std::string> OwnEnvironment();

}  // namespace wrenmoor::browser
