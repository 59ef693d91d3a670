/*
 * Reads the state of other processes from /proc, finds which of them listens on a loopback port,
 * takes file locks and starts children. One stat parser, ParseStat, serves both the single lookup
 * and the pass over the whole machine, and its start time becomes the identity text that tells two
 * processes with the same pid apart. A /proc entry that vanishes during a read is reported as
 * ErrNoSuchProcess, so callers can tell a finished process from a failed read. The port check
 * combines socket inodes from the kernel with the links in the process's fd directory, and keeps a
 * small locked cache of descriptor numbers between calls.
 */
#include "browser/native.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/files.h"
#include "base/sock_diag.h"
#include "base/sprintf.h"

extern char** environ;

namespace wrenmoor::browser {
namespace fs = std::filesystem;

const base::Error ErrNoSuchProcess =
    base::Error::WithDetail("no such process", std::make_shared<base::ErrnoDetail>(ESRCH));

namespace {

// The whole content of a /proc file (they report size 0, so read to end).
// A missing file means the process is gone.
base::Result<std::string> ReadProcFile(const std::string& path) {
  // The descriptor closes itself on each return below, the error paths included.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ESRCH) return base::Fail(ErrNoSuchProcess);
    return base::Fail(base::PathError("open", path, errno));
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A process can end after its file was opened; the read then fails with ESRCH, which means
      // the same as a missing file.
      if (errno == ESRCH) return base::Fail(ErrNoSuchProcess);
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string ProcPath(int pid, std::string_view name) {
  std::string path = "/proc/" + std::to_string(pid);
  path += '/';
  path += name;
  return path;
}

// Accepts the text only when the number fills it: "12" passes, while "12x", " 12", an empty text
// and a value too large for T are refused. A refused overflow leaves `out` as it was.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Fields of /proc/<pid>/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses.
base::Result<NativeProcessStat> ParseStat(int pid, std::string_view text) {
  const auto malformed = [pid] { return base::Fail(base::Errorf("malformed stat of process %d", pid)); };
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return malformed();
  NativeProcessStat st;
  // Leaves out the blank before the parenthesis, since ParseNumber takes no trailing text. With
  // nothing before the parenthesis the empty text is refused.
  if (!ParseNumber(text.substr(0, open > 0 ? open - 1 : 0), st.pid)) return malformed();
  // Field numbers as proc(5) counts them: the state is field 3.
  constexpr int kLastField = 24;
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  bool ok = true;
  while (ok && field < kLastField) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    // The newline counts as an end too, so it cannot stick to the last value of the line.
    auto end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    // The counter rises before the choice: it starts at 2, the command name, so the first value
    // after the name is field 3. A new case above kLastField would not be reached unless that
    // constant grows too.
    switch (++field) {
      case 3:
        ok = value.size() == 1;
        st.state = value[0];
        break;
      case 4:
        ok = ParseNumber(value, st.parent);
        break;
      case 5:
        ok = ParseNumber(value, st.pgrp);
        break;
      case 14:
        ok = ParseNumber(value, st.user_ticks);
        break;
      case 15:
        ok = ParseNumber(value, st.system_ticks);
        break;
      case 22:
        ok = ParseNumber(value, st.start_ticks);
        break;
      case 24:
        ok = ParseNumber(value, st.resident_pages);
        break;
      default:
        break;
    }
  }
  if (!ok || field < kLastField) return malformed();
  return st;
}

// One read of /proc/<pid>/stat, without allocating. With `proc_fd` the
// descriptor of /proc only "<pid>/stat" is looked up; AT_FDCWD takes the
// whole path.
base::Result<NativeProcessStat> ReadStatAt(int proc_fd, int pid) {
  char path[40] = "/proc/";
  char* const relative = path + 6;
  // Holds back the last 6 bytes of the buffer for the suffix: 40 - 6 - 6 leaves 28 characters for
  // the digits, more than an int can need.
  auto [end, ec] = std::to_chars(relative, path + sizeof path - 6, pid);
  // Copies 6 bytes for 5 letters: to_chars writes no terminator, so the one that ends the path
  // comes from here.
  std::memcpy(end, "/stat", 6);
  const int fd = ::openat(proc_fd, proc_fd == AT_FDCWD ? path : relative, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) return base::Fail(ErrNoSuchProcess);
    return base::Fail(base::PathError("open", path, errno));
  }
  // The line is a few hundred bytes; one read returns all of it.
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  // Saved before the close, which may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) {
    if (read_errno == ESRCH) return base::Fail(ErrNoSuchProcess);
    return base::Fail(base::PathError("read", path, read_errno));
  }
  return ParseStat(pid, std::string_view(buffer, static_cast<std::size_t>(n)));
}

// Calls `visit` with every pid of the machine (the numeric entries of
// /proc) and the descriptor of /proc.
template <class Visit>
base::Error ForEachNativePid(Visit&& visit) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return base::PathError("open", "/proc", errno);
  const int dir_fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    int pid = 0;
    // The first character is tested because from_chars also accepts a minus sign; with the test
    // the pids passed on are positive. Names such as "self" or "1abc" are left out.
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && ParseNumber(std::string_view(entry->d_name), pid)) {
      visit(dir_fd, pid);
    }
  }
  ::closedir(dir);
  return base::kOk;
}

// Reads the link text itself and does not open the target, so it still works when the program file
// has been replaced or removed on disk.
base::Result<std::string> ReadExecutable(int pid) {
  const std::string path = ProcPath(pid, "exe");
  std::string target(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      if (errno == ENOENT || errno == ESRCH) return base::Fail(ErrNoSuchProcess);
      return base::Fail(base::PathError("readlink", path, errno));
    }
    // readlink cuts a long target without an error and writes no terminator. A result that fills
    // the buffer may therefore be cut, and is read again with twice the room: 4096, then 8192.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  // The kernel adds this suffix once the program file has been unlinked, for instance by an
  // update. Without it the path still equals the one noted when the process was started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// Arguments end with a NUL each, so an empty one in the middle is kept: "a\0\0b\0" gives "a", ""
// and "b". Text without a final NUL, as a process that rewrote its title may leave, becomes the
// last item. Empty data gives no arguments.
std::vector<std::string> SplitArguments(std::string_view data) {
  std::vector<std::string> out;
  while (!data.empty()) {
    auto end = data.find('\0');
    if (end == std::string_view::npos) {
      out.emplace_back(data);
      break;
    }
    out.emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

// Asked of the system once and then kept. The fallback keeps the value positive, which matters
// because NativeIdentityText divides by it.
long NativeClockTicks() {
  static const long ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

// Integer arithmetic gives the same text for the same start on each call, which the comparisons of
// identities rely on. With 100 ticks per second, pid 7 and 12345 start ticks give 123 seconds and
// 45 * 1000000 / 100 = 450000 microseconds: "7:123:450000". Changing the format would make
// identities recorded earlier match no process.
std::string NativeIdentityText(int pid, std::uint64_t start_ticks) {
  const auto hz = static_cast<std::uint64_t>(NativeClockTicks());
  const std::uint64_t seconds = start_ticks / hz;
  const std::uint64_t micros = (start_ticks % hz) * 1'000'000 / hz;
  return base::Sprintf("%d:%d:%d", pid, seconds, micros);
}

base::Result<NativeProcessStat> ReadNativeProcessStat(int pid) {
  // Zero and negative numbers name no single process, so they are answered without a lookup.
  if (pid <= 0) return base::Fail(ErrNoSuchProcess);
  return ReadStatAt(AT_FDCWD, pid);
}

std::uint64_t NativePageSize() {
  static const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return page_size;
}

// The second number of statm is the resident set in pages: for "2500 300 ..." and pages of 4096
// bytes the result is 300 * 4096 = 1228800.
base::Result<std::uint64_t> ReadNativeResidentBytes(int pid) {
  WRENMOOR_ASSIGN_OR_RETURN(auto text, ReadProcFile(ProcPath(pid, "statm")));
  std::string_view view(text);
  auto first = view.find(' ');
  if (first == std::string_view::npos) return base::Fail(base::Errorf("malformed statm of process %d", pid));
  view.remove_prefix(first + 1);
  auto second = view.find(' ');
  std::uint64_t pages = 0;
  if (!ParseNumber(view.substr(0, second), pages)) {
    return base::Fail(base::Errorf("malformed statm of process %d", pid));
  }
  return pages * NativePageSize();
}

base::Result<std::vector<int>> ListNativeProcesses() {
  std::vector<int> pids;
  if (auto err = ForEachNativePid([&](int, int pid) { pids.push_back(pid); })) return base::Fail(err);
  return pids;
}

base::Result<std::vector<NativeProcessStat>> ListNativeProcessStats() {
  std::vector<NativeProcessStat> stats;
  stats.reserve(512);
  auto err = ForEachNativePid([&](int dir_fd, int pid) {
    // A stat that cannot be read or parsed is dropped, so one bad entry does not lose the rest of
    // the list. Only a failure to open /proc itself becomes an error.
    if (auto st = ReadStatAt(dir_fd, pid)) stats.push_back(*st);
  });
  if (err) return base::Fail(err);
  return stats;
}

// Reads the stat, then the arguments and the executable, then the stat again. The identity is set
// before the reads that may be refused, so a caller that gets an error there can still tell
// whether the pid is the process it knows.
NativeInspection InspectLarkspireNativeProcess(int pid) {
  NativeInspection out;
  auto st = ReadNativeProcessStat(pid);
  if (!st) {
    out.error = st.error();
    return out;
  }
  // A zombie or dead process still has a stat file, but no program image left to describe; it
  // counts as gone here.
  if (st->pid != pid || st->state == 'Z' || st->state == 'X') {
    out.error = ErrNoSuchProcess;
    return out;
  }
  out.process.pid = pid;
  out.process.identity = NativeIdentityText(pid, st->start_ticks);
  auto cmdline = ReadProcFile(ProcPath(pid, "cmdline"));
  if (!cmdline) {
    out.error = cmdline.error();
    return out;
  }
  auto executable = ReadExecutable(pid);
  if (!executable) {
    out.error = executable.error();
    return out;
  }
  out.process.executable = std::move(*executable);
  out.process.arguments = SplitArguments(*cmdline);
  // The process may have ended between the reads: a later start under the
  // same pid must not lend its arguments to this identity.
  auto again = ReadNativeProcessStat(pid);
  // The start ticks decide whether both readings met the same process. On a mismatch the whole
  // result is cleared, identity included, since its parts may come from two processes.
  if (!again || again->start_ticks != st->start_ticks || again->state == 'Z' || again->state == 'X') {
    out.process = NativeIdentity{};
    out.error = ErrNoSuchProcess;
  }
  return out;
}

// Polls each millisecond and stops at the first error, at the first non-empty argument vector or
// after a second. When time runs out the result has no error but still no arguments, so callers
// must be ready for an empty vector.
NativeInspection InspectStartedLarkspireNativeProcess(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto inspected = InspectLarkspireNativeProcess(pid);
    if (inspected.error || !inspected.process.arguments.empty() || std::chrono::steady_clock::now() >= deadline) {
      return inspected;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Picks the group from one pass over /proc and inspects just the matches, which spares reading the
// arguments of unrelated processes. An empty result can also mean that /proc could not be listed.
std::vector<NativeIdentity> LarkspireNativeGroupMembers(int pgid) {
  std::vector<NativeIdentity> members;
  auto stats = ListNativeProcessStats();
  if (!stats) return members;
  for (const auto& st : *stats) {
    if (st.pid == pgid || st.pgrp != pgid) continue;
    auto inspected = InspectLarkspireNativeProcess(st.pid);
    if (inspected.error) continue;
    members.push_back(std::move(inspected.process));
  }
  return members;
}

namespace {

// Socket inodes of the rows of a /proc/net/tcp table that listen on
// 127.0.0.1:port.
std::vector<std::string> TableListeningLoopbackInodes(std::string_view table, int port) {
  // Local addresses are the in-memory bytes of the address in hexadecimal:
  // 127.0.0.1 reads 0100007F on little-endian hosts, 7F000001 otherwise.
  const std::uint32_t loopback = htonl(0x7F000001);
  // The port is plain hexadecimal, whatever the byte order: 9222 is 2406, so a little-endian host
  // looks for "0100007F:2406".
  const std::string address = base::Sprintf("%08X:%04X", loopback, port);
  std::vector<std::string> inodes;
  std::size_t line_start = table.find('\n');  // skip the header
  while (line_start != std::string_view::npos && line_start + 1 < table.size()) {
    std::size_t line_end = table.find('\n', line_start + 1);
    std::string_view line = table.substr(
        line_start + 1, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start - 1);
    // Moved on before the row is examined, so that the `continue` below goes to the next row.
    // After the last row it is npos, which ends the loop.
    line_start = line_end;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // Splits at runs of blanks, as the columns are padded, and stops at the tenth field, the
    // inode; later columns are not needed.
    while (i < line.size() && fields.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (fields.size() < 10 || fields[1] != address || fields[3] != "0A") continue;
    inodes.emplace_back(fields[9]);
  }
  return inodes;
}

// Socket inodes of the TCP sockets listening on 127.0.0.1:port in this
// process's network namespace, from the kernel's socket diagnostics: only
// listeners on that port are dumped, however many connections and other
// listeners the machine holds. None when the query fails.
std::optional<std::vector<std::string>> DiagListeningLoopbackInodes(int port) {
  base::TcpSocketQuery query;
  query.family = AF_INET;
  // The states form a bit mask, one bit for each state number: TCP_LISTEN is 10, so this is bit
  // 10.
  query.states = 1u << TCP_LISTEN;
  query.local.port = static_cast<std::uint16_t>(port);
  const auto sockets = base::QueryTcpSockets(query);
  // No value means the question went unanswered and the caller should try the table; an empty list
  // is an answer, that nobody listens.
  if (!sockets) return std::nullopt;
  // In network byte order, to be compared byte for byte with the address of the socket.
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  std::vector<std::string> inodes;
  for (const auto& socket : *sockets) {
    if (socket.family != AF_INET || socket.state != TCP_LISTEN || socket.local.port != port ||
        std::memcmp(socket.local.address.data(), &loopback, sizeof loopback) != 0) {
      continue;
    }
    inodes.push_back(std::to_string(socket.inode));
  }
  return inodes;
}

// This process never changes its network namespace, so its own is looked up
// once.
bool SameNetworkNamespace(int pid) {
  static const std::optional<struct stat> own = []() -> std::optional<struct stat> {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) return std::nullopt;
    return st;
  }
  ();
  struct stat other {};
  return own && ::stat(ProcPath(pid, "ns/net").c_str(), &other) == 0 && own->st_dev == other.st_dev &&
         own->st_ino == other.st_ino;
}

// The listeners on 127.0.0.1:port as the process sees them: the socket
// diagnostics where it shares this process's network namespace, else its
// own /proc table.
std::vector<std::string> ListeningLoopbackInodes(int pid, int port) {
  if (SameNetworkNamespace(pid)) {
    if (auto inodes = DiagListeningLoopbackInodes(port)) return std::move(*inodes);
  }
  auto table = ReadProcFile(ProcPath(pid, "net/tcp"));
  if (!table) return {};
  return TableListeningLoopbackInodes(*table, port);
}

// A socket descriptor links to "socket:[12345]". Of these 14 characters the first 8 and the last
// are cut off, which leaves the 5 digits to compare with the wanted inodes. A target cut at the
// buffer's end lacks the closing bracket and is refused.
bool FdIsSocket(const std::string& link_path, const std::vector<std::string>& wanted) {
  char target[128];
  ssize_t n = ::readlink(link_path.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string_view view(target, static_cast<std::size_t>(n));
  if (!view.starts_with("socket:[") || !view.ends_with(']')) return false;
  view = view.substr(8, view.size() - 9);
  for (const auto& inode : wanted) {
    if (view == inode) return true;
  }
  return false;
}

// The descriptor that last held a pid's listening socket, tried first.
std::mutex owner_cache_mutex;
// Maps a pid to the name of an entry in its fd directory. It is a hint: the link is read again
// before it counts, so an entry left by an ended process costs one lookup and cannot give a wrong
// answer.
std::unordered_map<int, std::string> owner_cache;

}  // namespace

// Finds the inodes that listen on the port, then looks for a descriptor of the process that links
// to one of them. A browser can hold a great many descriptors, so the cached one goes first and
// the scan has a time limit; running out of time gives false, just like not finding the socket.
bool LarkspireNativeOwnsDevToolsPort(int pid, int port) {
  if (pid <= 0 || port <= 0 || port > 65535) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  const auto inodes = ListeningLoopbackInodes(pid, port);
  if (inodes.empty()) return false;
  const std::string fd_dir = ProcPath(pid, "fd");
  {
    std::string cached;
    {
      std::lock_guard lock(owner_cache_mutex);
      // Copied out under the lock, so that the link is read without holding up other threads.
      if (auto it = owner_cache.find(pid); it != owner_cache.end()) cached = it->second;
    }
    if (!cached.empty() && FdIsSocket(fd_dir + "/" + cached, inodes)) return true;
  }
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (FdIsSocket(fd_dir + "/" + entry->d_name, inodes)) {
      std::lock_guard lock(owner_cache_mutex);
      // Keeps the map from growing with each pid ever seen. Dropping all entries costs each
      // process one new scan.
      if (owner_cache.size() > 256) owner_cache.clear();
      owner_cache[pid] = entry->d_name;
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A zombie answers signal 0 as well, so true does not mean that the program still runs;
// LarkspireNativeProcessLingers makes that distinction.
bool LarkspireNativePIDAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool LarkspireNativeProcessLingers(int pid, std::string_view identity) {
  if (pid <= 0) return false;
  auto st = ReadNativeProcessStat(pid);
  // The identity must match first, or a new process under a reused pid would pass for the old one.
  if (!st || st->pid != pid || NativeIdentityText(pid, st->start_ticks) != identity) return false;
  if (st->state != 'Z' && st->state != 'X') return true;
  DIR* tasks = ::opendir(ProcPath(pid, "task").c_str());
  if (tasks == nullptr) return false;
  int threads = 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++threads;
  }
  ::closedir(tasks);
  // The ended first thread keeps its own entry in the task directory, so a plain zombie counts 1;
  // a second entry is a thread that still holds the shared descriptors.
  return threads > 1;
}

// The lock belongs to the open file description: it lasts until all descriptors that refer to it
// are closed, so the caller must keep `fd` open as long as it wants the lock. If another holder
// has it, the call fails at once instead of waiting.
base::Error LockLarkspireNativeFile(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return base::PathError("flock", "/proc/self/fd/" + std::to_string(fd), errno);
  }
  return base::kOk;
}

base::Result<fs::path> OwnExecutable() {
  auto path = ReadExecutable(static_cast<int>(::getpid()));
  if (!path) return base::Fail(path.error());
  return fs::path(*path);
}

base::Result<pid_t> SpawnInOwnGroup(const fs::path& executable, const std::vector<std::string>& arguments) {
  return SpawnInOwnGroup(executable, arguments, SpawnOptions{});
}

// The file actions run in the child in the order they are added, before the program is executed.
// The child's group takes the child's own pid as its number, which TerminateLarkspireNativeProcess
// checks before it signals a group.
base::Result<pid_t> SpawnInOwnGroup(const fs::path& executable, const std::vector<std::string>& arguments,
                                    const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.output_fd >= 0) {
    // The copies made by dup2 do not inherit the close-on-exec flag, so `output_fd` itself may
    // carry it.
    posix_spawn_file_actions_adddup2(&actions, options.output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, options.output_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Has to come after the dup2 actions: `output_fd` is usually 3 or higher and would be closed
  // before it was copied.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Takes effect before the program is executed, so a relative executable path is looked up from
  // the new working directory.
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Zero asks for a new group numbered by the child's own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // A blocked signal stays blocked across exec, so the child would otherwise inherit the mask of
  // the calling thread and might not react to SIGTERM.
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  // Ignored signals also stay ignored across exec; this gives the child the default action for
  // them.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The pointers borrow the strings of `arguments`, which outlive the call. The cast is there
  // because the interface takes char*; posix_spawn does not change the text.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // An environment that is present but empty starts the child with no variables at all, which
  // differs from having none, where this process's own is passed.
  if (options.environment) {
    envp.reserve(options.environment->size() + 1);
    for (const auto& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(),
                         options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number and need not set errno, so `rc` goes into the error.
  if (rc != 0) return base::Fail(base::PathError("spawn", executable, rc));
  return pid;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

}  // namespace wrenmoor::browser
