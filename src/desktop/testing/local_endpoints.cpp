/*
 * Runs two loopback servers and builds the environment settings that point the desktop program at
 * them, with handlers here for the network check alone.
 */
#include "desktop/testing/local_endpoints.h"

namespace wrenmoor::desktop::testing {

using proxy::testing::Reply;
using proxy::testing::Request;

// The TLS server is built from a pointer to the certificates, so these must exist first; the order
// of the members in the class ensures that, not the order of this list.
LocalEndpoints::LocalEndpoints(const std::filesystem::path& dir)
    : certificates_(base::testing::MakeTestCertificates(dir)), tls_(&certificates_) {
  plain_.Handle("/cdn-cgi/trace", [](const Request&) { return Reply{.body = "fl=1\nip=203.0.113.7\nloc=ZZ\n"}; });
  plain_.Handle("/store", [](const Request&) { return Reply{}; });
}

std::map<std::string, std::string> LocalEndpoints::Environment() const {
  return {{"WRENMOOR_NETWORK_TRACE_URL", plain_.Url("/cdn-cgi/trace")},
          {"WRENMOOR_NETWORK_TARGET_URL", plain_.Url("/store")},
          {"WRENMOOR_GEOLITE_SERVICE_URL", plain_.Url("/geolite")},
          {"WRENMOOR_GEOLITE_API_URL", plain_.Url("/github")},
          {"WRENMOOR_GEOLITE_MIRROR_URL", plain_.Url("/mirror")},
          {"WRENMOOR_KERNEL_HOST", "127.0.0.1:" + std::to_string(tls_.port())},
          {"WRENMOOR_KERNEL_CA_FILE", certificates_.ca_file.string()},
          {"WRENMOOR_FFMPEG_SERVICE_URL", plain_.Url("/ffmpeg")}};
}

// The plain server's paths come first, then the TLS server's, so the result does not tell in which
// order requests reached different servers.
std::vector<std::string> LocalEndpoints::Asked() const {
  std::vector<std::string> paths;
  for (const proxy::testing::TestHttpServer* server : {&plain_, &tls_}) {
    for (const Request& request : server->Requests()) paths.push_back(request.path);
  }
  return paths;
}

}  // namespace wrenmoor::desktop::testing
