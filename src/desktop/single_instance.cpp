#include "desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/files.h"
#include "base/sha256.h"
#include "base/sprintf.h"
#include "jsonutil/json.h"

namespace wrenmoor::desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

fs::path RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg) / "wrenmoor";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || !tmp.is_absolute()) tmp = "/tmp";
  return tmp / ("wrenmoor-" + std::to_string(::geteuid()));
}

base::Error PrepareRuntimeDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", dir, errno);
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::PathError("open", dir, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", dir, errno);
  if (st.st_uid != ::geteuid()) return base::Errorf("%s belongs to another user", dir.string());
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return {};
}

std::string AbsoluteText(const fs::path& data_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(data_dir, ec);
  if (ec) absolute = data_dir;
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

base::Result<InstancePaths> InstancePathsFor(const fs::path& data_dir) {
  const fs::path dir = RuntimeDir();
  if (auto err = PrepareRuntimeDir(dir)) return base::Fail(std::move(err));
  const std::string key = base::Sha256Hex(AbsoluteText(data_dir)).substr(0, 16);
  InstancePaths paths{dir / (key + ".lock"), dir / (key + ".sock")};
  if (paths.socket.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return base::Fail(base::Errorf("socket path is too long: %s", paths.socket.string()));
  }
  return paths;
}

std::string EncodeHandover(const Handover& handover) {
  jsonutil::Json doc = jsonutil::Json::object();
  doc["args"] = handover.args;
  doc["cwd"] = handover.cwd;
  return jsonutil::Compact(doc) + "\n";
}

base::Result<Handover> DecodeHandover(std::string_view line) {
  auto doc = jsonutil::Parse(line, {.max_bytes = kMaxLine, .max_depth = 4});
  if (!doc) return base::Fail(doc.error());
  Handover out;
  const auto args = doc->find("args");
  const auto cwd = doc->find("cwd");
  if (!doc->is_object() || args == doc->end() || !args->is_array() || cwd == doc->end() || !cwd->is_string()) {
    return base::Fail(base::Error::New("malformed hand-over message"));
  }
  for (const auto& a : *args) {
    if (!a.is_string()) return base::Fail(base::Error::New("malformed hand-over message"));
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

Handover CurrentHandover() {
  Handover out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = raw.find('\0');  // the program path is left out
  while (start != std::string::npos && start + 1 < raw.size()) {
    const std::size_t end = raw.find('\0', start + 1);
    out.args.push_back(raw.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
    start = end;
  }
  std::error_code ec;
  out.cwd = fs::current_path(ec).string();
  return out;
}

namespace {

// One attempt: connect, send, read until the other side closes. ENOENT and
// ECONNREFUSED mean nobody listens yet.
base::Error SendOnce(const fs::path& socket_path, const std::string& line, Clock::time_point deadline) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::PathError("socket", socket_path, errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_path.native().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::PathError("connect", socket_path, errno);
  }
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("write", socket_path, errno);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return base::PathError("read", socket_path, ETIMEDOUT);
    char buf[256];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
  }
}

}  // namespace

base::Error HandOver(const fs::path& socket, const Handover& handover, std::chrono::milliseconds patience) {
  const std::string line = EncodeHandover(handover);
  const auto deadline = Clock::now() + patience;
  for (;;) {
    base::Error err = SendOnce(socket, line, deadline);
    if (!err) return {};
    const auto* detail = err.As<base::ErrnoDetail>();
    const bool not_yet = detail != nullptr && (detail->errnum == ENOENT || detail->errnum == ECONNREFUSED);
    if (!not_yet || Clock::now() >= deadline) return base::Errorf("hand over to the running instance: %w", err);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

HandoverServer::HandoverServer(std::function<void(const Handover&)> received) : received_(std::move(received)) {}

HandoverServer::~HandoverServer() = default;

base::Error HandoverServer::Listen(const fs::path& socket) {
  server_ = std::make_unique<QLocalServer>();
  const QString name = QString::fromStdString(socket.string());
  QLocalServer::removeServer(name);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) {
    base::Error err = base::Errorf("listen on %s: %s", socket.string(), server_->errorString().toStdString());
    server_.reset();
    return err;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { Accept(); });
  return {};
}

void HandoverServer::Accept() {
  while (QLocalSocket* conn = server_->nextPendingConnection()) {
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(conn, &QLocalSocket::disconnected, conn, &QObject::deleteLater);
    QObject::connect(conn, &QLocalSocket::readyRead, conn, [this, conn, buffer] {
      buffer->append(conn->readAll());
      const qsizetype end = buffer->indexOf('\n');
      if (end < 0 && static_cast<std::size_t>(buffer->size()) <= kMaxLine) return;
      if (end >= 0) {
        if (auto handover = DecodeHandover(std::string_view(buffer->constData(), static_cast<std::size_t>(end)))) {
          received_(*handover);
        }
      }
      buffer->clear();
      conn->disconnectFromServer();
    });
  }
}

}  // namespace wrenmoor::desktop
