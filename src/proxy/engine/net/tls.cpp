#include "proxy/engine/net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace wrenmoor::proxy::engine::net {
namespace {

constexpr int kBioBuffer = 64 * 1024;

std::string OpenSSLError(std::string_view context) {
  std::string out(context);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    out += ": ";
    out += text;
  }
  ERR_clear_error();
  return out;
}

int VersionOf(std::string_view text) {
  if (text == "1.0") return TLS1_VERSION;
  if (text == "1.1") return TLS1_1_VERSION;
  if (text == "1.2") return TLS1_2_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  return 0;
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

base::Result<std::unique_ptr<SSL_CTX, CtxDeleter>> MakeContext(const TlsClientOptions& options) {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Fail(base::Error::New(OpenSSLError("tls: context")));
  if (int v = VersionOf(options.min_version)) SSL_CTX_set_min_proto_version(ctx.get(), v);
  if (int v = VersionOf(options.max_version)) SSL_CTX_set_max_proto_version(ctx.get(), v);
  if (options.insecure) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (options.certificate_pem.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
    return ctx;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  BIO* bio = BIO_new_mem_buf(options.certificate_pem.data(), static_cast<int>(options.certificate_pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return base::Fail(base::Error::New("tls: no certificate in the trusted certificate text"));
  return ctx;
}

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, std::unique_ptr<SSL_CTX, CtxDeleter> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(SSL_new(ctx_.get())) {
    BIO* internal = nullptr;
    BIO_new_bio_pair(&internal, kBioBuffer, &network_, kBioBuffer);
    SSL_set_bio(ssl_.get(), internal, internal);
    SSL_set_connect_state(ssl_.get());
  }
  ~TlsStream() override { BIO_free(network_); }

  SSL* Ssl() { return ssl_.get(); }
  Executor GetExecutor() override { return inner_->GetExecutor(); }

  Task<base::Error> Handshake() {
    for (;;) {
      int rc = SSL_do_handshake(ssl_.get());
      auto flushed = co_await Flush();
      if (flushed) co_return base::Error::New("tls handshake: " + flushed.message());
      if (rc == 1) co_return base::kOk;
      int err = SSL_get_error(ssl_.get(), rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
          ERR_clear_error();
          co_return base::Error::New(std::string("tls handshake: certificate: ") +
                                     X509_verify_cert_error_string(verify));
        }
        co_return base::Error::New(OpenSSLError("tls handshake"));
      }
      if (err == SSL_ERROR_WANT_READ) {
        auto fill = co_await Fill();
        if (fill.ec) co_return NetErrorText("tls handshake", fill.ec);
      }
    }
  }

  Task<IoResult> ReadSome(asio::mutable_buffer buffer) override {
    for (;;) {
      size_t got = 0;
      int rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
      if (rc == 1) co_return IoResult{{}, got};
      int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
      if (err == SSL_ERROR_WANT_WRITE || BIO_ctrl_pending(network_) > 0) {
        auto flushed = co_await Flush();
        if (flushed) co_return IoResult{asio::error::connection_reset, 0};
        if (err == SSL_ERROR_WANT_WRITE) continue;
      }
      if (err != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        co_return IoResult{asio::error::connection_reset, 0};
      }
      auto fill = co_await Fill();
      if (fill.ec) co_return IoResult{fill.ec, 0};
    }
  }

  Task<IoResult> Write(asio::const_buffer buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      size_t wrote = 0;
      int rc = SSL_write_ex(ssl_.get(), static_cast<const char*>(buffer.data()) + done, buffer.size() - done, &wrote);
      if (rc == 1) {
        done += wrote;
      } else {
        int err = SSL_get_error(ssl_.get(), rc);
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
          ERR_clear_error();
          co_return IoResult{asio::error::connection_reset, done};
        }
      }
      auto flushed = co_await Flush();
      if (flushed) co_return IoResult{asio::error::connection_reset, done};
    }
    co_return IoResult{{}, done};
  }

  // TLS has no half-close that every server keeps apart from a close, so
  // the writing side stays open until the stream is closed.
  void ShutdownWrite() override {}
  void Close() override { inner_->Close(); }

 private:
  static base::Error NetErrorText(std::string_view context, const ErrorCode& ec) {
    return base::Error::New(std::string(context) + ": " + ec.message());
  }

  // Sends what OpenSSL produced. Only one flush writes at a time; a caller
  // arriving during another's flush waits for it to end.
  Task<base::Error> Flush() {
    while (flushing_) {
      asio::steady_timer wait(inner_->GetExecutor(), asio::steady_timer::time_point::max());
      waiters_.push_back(&wait);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    flushing_ = true;
    struct Release {
      TlsStream* self;
      ~Release() {
        self->flushing_ = false;
        for (auto* waiter : std::exchange(self->waiters_, {})) waiter->cancel();
      }
    } release{this};
    while (BIO_ctrl_pending(network_) > 0) {
      int n = BIO_read(network_, out_.data(), static_cast<int>(out_.size()));
      if (n <= 0) break;
      auto written = co_await inner_->Write(asio::buffer(out_.data(), static_cast<std::size_t>(n)));
      if (written.ec) co_return NetErrorText("tls write", written.ec);
    }
    co_return base::kOk;
  }

  // Feeds OpenSSL what arrives from the peer.
  Task<IoResult> Fill() {
    auto read = co_await inner_->ReadSome(asio::buffer(in_));
    std::size_t offset = 0;
    while (offset < read.bytes) {
      int n = BIO_write(network_, in_.data() + offset, static_cast<int>(read.bytes - offset));
      if (n <= 0) break;  // the pair holds 64 KiB, as much as one read brings
      offset += static_cast<std::size_t>(n);
    }
    if (read.bytes > 0) co_return IoResult{{}, read.bytes};
    co_return IoResult{read.ec ? read.ec : asio::error::eof, 0};
  }

  std::unique_ptr<Stream> inner_;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  BIO* network_ = nullptr;
  bool flushing_ = false;
  std::vector<asio::steady_timer*> waiters_;
  std::array<char, kBioBuffer> in_{};
  std::array<char, kBioBuffer> out_{};
};

}  // namespace

Task<base::Result<std::unique_ptr<Stream>>> TlsHandshake(std::unique_ptr<Stream> inner, TlsClientOptions options) {
  auto ctx = MakeContext(options);
  if (!ctx) co_return base::Fail(ctx.error());
  auto stream = std::make_unique<TlsStream>(std::move(inner), std::move(*ctx));
  SSL* ssl = stream->Ssl();
  ErrorCode ec;
  (void)asio::ip::make_address(options.server_name, ec);
  bool is_ip = !ec;
  if (!options.server_name.empty() && !options.disable_sni && !is_ip) {
    SSL_set_tlsext_host_name(ssl, options.server_name.c_str());
  }
  if (!options.insecure && !options.server_name.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, options.server_name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, options.server_name.c_str(), 0);
    }
  }
  if (!options.alpn.empty()) {
    std::string wire;
    for (const auto& proto : options.alpn) {
      wire.push_back(static_cast<char>(proto.size()));
      wire += proto;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  auto err = co_await stream->Handshake();
  if (err) {
    stream->Close();
    co_return base::Fail(err);
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace wrenmoor::proxy::engine::net
