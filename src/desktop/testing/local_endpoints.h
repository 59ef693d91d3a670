// Loopback stand-ins for every endpoint the desktop composition reads from
// the environment, so that a started program stays on this machine: a
// plain HTTP server for the network check, GeoLite and the FFmpeg runtime's
// catalog, and an HTTPS one with a test CA for the kernel catalog. Unknown
// paths answer 404.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/testing/test_ca.h"
#include "proxy/testing/http_server.h"

namespace wrenmoor::desktop::testing {

class LocalEndpoints {
 public:
  // The test CA is written into `dir`.
  explicit LocalEndpoints(const std::filesystem::path& dir);

  // NAME and value of each setting, for the program's environment.
  std::map<std::string, std::string> Environment() const;
  // The paths asked so far, of both servers.
  std::vector<std::string> Asked() const;

  static constexpr char kGeoLiteLatest[] = "/geolite/v1/geoip/latest";
  static constexpr char kKernelCatalog[] = "/v1/kernels";
  static constexpr char kFFmpegCatalog[] = "/ffmpeg/v1/ffmpeg/latest";

 private:
  base::testing::TestCertificates certificates_;
  proxy::testing::TestHttpServer plain_;
  proxy::testing::TestHttpServer tls_;
};

}  // namespace wrenmoor::desktop::testing
