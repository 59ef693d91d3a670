#include "proxy/engine/testing/anytls_server.h"

#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/crypto/aead.h"

namespace wrenmoor::proxy::engine::testing {
namespace {

constexpr char kDefaultScheme[] =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n3=9-9,500-1000\n"
    "4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

enum : char {
  kWaste = 0,
  kSyn = 1,
  kPsh = 2,
  kFin = 3,
  kSettings = 4,
  kAlert = 5,
  kUpdatePaddingScheme = 6,
  kSynAck = 7,
  kHeartRequest = 8,
  kHeartResponse = 9,
  kServerSettings = 10,
};

std::string FrameOf(char command, std::uint32_t stream, std::string_view data) {
  std::string out(1, command);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.push_back(static_cast<char>(data.size() >> 8));
  out.push_back(static_cast<char>(data.size() & 0xff));
  out.append(data);
  return out;
}

std::string Hex(std::string_view bytes) { return base::Sprintf("%x", bytes); }

class AnyTlsFraming final : public ServerFraming {
 public:
  AnyTlsFraming(std::string scheme, std::atomic<int>& matching) : scheme_(std::move(scheme)), matching_(matching) {}

  bool Read(Link& link, ServerFrame& frame) override {
    for (;;) {
      char header[7];
      if (!link.Read(header, 7)) return false;
      frame = {};
      frame.stream = static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 24 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 16 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(header[3])) << 8 |
                     static_cast<unsigned char>(header[4]);
      std::size_t length =
          static_cast<std::size_t>(static_cast<unsigned char>(header[5]) << 8 | static_cast<unsigned char>(header[6]));
      frame.payload.assign(length, '\0');
      if (length > 0 && !link.Read(frame.payload.data(), length)) return false;
      switch (header[0]) {
        case kSettings:
          Settings(link, frame.payload);
          continue;
        case kSyn:
          if (!settings_) {
            link.Write(FrameOf(kAlert, 0, "settings first"));
            return false;
          }
          frame.kind = ServerFrame::Kind::kOpen;
          return true;
        case kPsh:
          frame.kind = ServerFrame::Kind::kData;
          return true;
        case kFin:
          frame.kind = ServerFrame::Kind::kFin;
          return true;
        case kHeartRequest:
          link.Write(FrameOf(kHeartResponse, frame.stream, {}));
          continue;
        default:
          continue;
      }
    }
  }
  std::string Data(std::uint32_t stream, std::string_view payload) override { return FrameOf(kPsh, stream, payload); }
  std::string Fin(std::uint32_t stream) override { return FrameOf(kFin, stream, {}); }
  bool Flags() const override { return false; }
  std::string Opened(std::uint32_t stream) override { return version_ >= 2 ? FrameOf(kSynAck, stream, {}) : ""; }
  std::string Refused(std::uint32_t stream, std::string_view message) override {
    return (version_ >= 2 ? FrameOf(kSynAck, stream, message) : "") + Fin(stream);
  }

 private:
  void Settings(Link& link, std::string_view text) {
    settings_ = true;
    std::string md5;
    for (const auto& line : base::Split(text, "\n")) {
      if (line.rfind("v=", 0) == 0) version_ = std::atoi(line.c_str() + 2);
      if (line.rfind("padding-md5=", 0) == 0) md5 = line.substr(12);
    }
    if (version_ >= 2) link.Write(FrameOf(kServerSettings, 0, "v=2"));
    if (md5 == Hex(crypto::Md5(scheme_))) {
      ++matching_;
    } else {
      link.Write(FrameOf(kUpdatePaddingScheme, 0, scheme_));
    }
  }

  std::string scheme_;
  std::atomic<int>& matching_;
  bool settings_ = false;
  int version_ = 1;
};

}  // namespace

AnyTlsServer::AnyTlsServer(std::string password, std::string padding_scheme)
    : password_(std::move(password)),
      scheme_(padding_scheme.empty() ? kDefaultScheme : std::move(padding_scheme)),
      server_([this](int fd) { Serve(fd); }) {}

bool AnyTlsServer::StartTls(const std::filesystem::path& dir, const std::filesystem::path& cert,
                            const std::filesystem::path& key, std::string* error) {
  // A free port may be taken by another program before stunnel binds it:
  // then stunnel exits and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    tls_port_ = FreePort();
    auto name = "anytls-" + std::to_string(tls_port_);
    auto conf = dir / (name + ".conf");
    std::ofstream(conf) << "foreground = quiet\npid =\noutput = " << (dir / (name + ".log")).string() << "\n[" << name
                        << "]\naccept = 127.0.0.1:" << tls_port_ << "\nconnect = 127.0.0.1:" << server_.port()
                        << "\ncert = " << cert.string() << "\nkey = " << key.string() << "\n";
    if (!stunnel_.Start({"stunnel4", conf.string()}, tls_port_, error)) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (stunnel_.Running()) return true;
    *error = "stunnel4 could not bind its port";
  }
  return false;
}

void AnyTlsServer::Serve(int fd) {
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string auth(34, '\0');
  if (!RecvExactly(fd, auth.data(), auth.size())) return;
  std::string padding(
      static_cast<std::size_t>(static_cast<unsigned char>(auth[32]) << 8 | static_cast<unsigned char>(auth[33])), '\0');
  if (!padding.empty() && !RecvExactly(fd, padding.data(), padding.size())) return;
  if (auth.substr(0, 32) != crypto::Sha256(password_)) {
    ++refused_;
    return;
  }
  auto link = SocketLink(fd, false);
  AnyTlsFraming framing(scheme_, matching_scheme_);
  ServeSession(*link, framing, counters_);
}

}  // namespace wrenmoor::proxy::engine::testing
