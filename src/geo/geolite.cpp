#include "geo/geolite.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/http_client.h"
#include "jsonutil/json.h"

namespace wrenmoor::geo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMetadataBytes = 1048576;
constexpr int kMaxRedirects = 10;

std::shared_mutex& GeoIPLock() {
  static std::shared_mutex lock;
  return lock;
}

bool ValidTag(std::string_view tag) {
  if (tag.size() != 10 || tag[4] != '.' || tag[7] != '.') return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (tag[i] < '0' || tag[i] > '9') return false;
  }
  return true;
}

// An open database, closed when the value goes away.
struct DatabaseCloser {
  void operator()(MMDB_s* db) const {
    MMDB_close(db);
    delete db;
  }
};
using Database = std::unique_ptr<MMDB_s, DatabaseCloser>;

Database OpenDatabase(const fs::path& path, int* status = nullptr) {
  auto* db = new MMDB_s{};
  const int s = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db);
  if (status) *status = s;
  if (s != MMDB_SUCCESS) {
    delete db;
    return nullptr;
  }
  return Database(db);
}

std::string Utf8At(MMDB_entry_s& entry, const std::vector<const char*>& path) {
  MMDB_entry_data_s data{};
  std::vector<const char*> p = path;
  p.push_back(nullptr);
  if (MMDB_aget_value(&entry, &data, p.data()) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return {};
  }
  return std::string(data.utf8_string, data.data_size);
}

// False when the record holds the member with a type a double cannot take.
bool DoubleAt(MMDB_entry_s& entry, const char* key, double& out, bool& present) {
  MMDB_entry_data_s data{};
  const char* p[] = {"location", key, nullptr};
  present = false;
  const int s = MMDB_aget_value(&entry, &data, p);
  if (s != MMDB_SUCCESS || !data.has_data) return s == MMDB_SUCCESS || s == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR;
  if (data.type == MMDB_DATA_TYPE_DOUBLE) {
    out = data.double_value;
  } else if (data.type == MMDB_DATA_TYPE_FLOAT) {
    out = data.float_value;
  } else {
    return false;
  }
  present = true;
  return true;
}

base::Result<jsonutil::Json> FetchJSON(const GeoLiteSettings& settings, const std::string& url, const char* accept) {
  browser::HttpClientOptions options;
  options.timeout = settings.timeout;
  options.ca_file = settings.ca_file;
  options.redirect_policy = [](const std::string&, int requests) -> base::Error {
    if (requests >= kMaxRedirects) return base::Error::New("stopped after 10 redirects");
    return {};
  };
  const browser::HttpClient client(std::move(options));
  browser::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", accept}, {"User-Agent", "wrenmoor/1.0"}};
  std::string body;
  bool too_large = false;
  const base::Error stop = base::Error::New("metadata body limit");
  auto on_body = [&](std::string_view chunk) -> base::Error {
    const std::size_t room = kMaxMetadataBytes + 1 - body.size();
    body.append(chunk.substr(0, room));
    if (body.size() > kMaxMetadataBytes) {
      too_large = true;
      return stop;
    }
    return {};
  };
  auto response = client.Do(base::CancelToken::Never(), request, {}, on_body);
  if (too_large) return base::Fail(base::Error::New("GeoLite metadata exceeds size limit"));
  if (!response) {
    const auto* failure = response.error().As<browser::HttpFailure>();
    if (failure && failure->in_body) return base::Fail(base::Errorf("read response: %w", response.error()));
    return base::Fail(base::Errorf("fetch GeoLite metadata: %w", response.error()));
  }
  auto parsed = jsonutil::Parse(body, {kMaxMetadataBytes + 1, 1000});
  if (response->status != 200) {
    std::string message;
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("message");
      if (it != parsed->end() && it->is_string()) message = it->get<std::string>();
    }
    if (message.empty()) return base::Fail(base::Errorf("GeoLite API returned HTTP %d", response->status));
    return base::Fail(base::Errorf("GeoLite API error (%d): %s", response->status, message));
  }
  if (!parsed) return base::Fail(base::Errorf("decode GeoLite metadata: %w", parsed.error()));
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf("decode GeoLite metadata: %w", base::Error::New("not a JSON object")));
  }
  return std::move(*parsed);
}

// A member of `object` of the wanted kind; a member of another kind fails the decoding.
base::Error Member(const jsonutil::Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Errorf("decode GeoLite metadata: %w", base::Errorf("member %q is not a string", key));
  }
  out = it->get<std::string>();
  return {};
}
base::Error Member(const jsonutil::Json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_number_integer()) {
    return base::Errorf("decode GeoLite metadata: %w", base::Errorf("member %q is not an integer", key));
  }
  out = it->get<std::int64_t>();
  return {};
}

base::Result<GeoLiteMeta> FetchMirrorMeta(const GeoLiteSettings& settings) {
  WRENMOOR_ASSIGN_OR_RETURN(auto json,
                            FetchJSON(settings, settings.service_base_url + "/v1/geoip/latest", "application/json"));
  GeoLiteMeta fetched;
  WRENMOOR_RETURN_IF_ERROR(Member(json, "version", fetched.version));
  WRENMOOR_RETURN_IF_ERROR(Member(json, "download_url", fetched.download_url));
  WRENMOOR_RETURN_IF_ERROR(Member(json, "size", fetched.size));
  WRENMOOR_ASSIGN_OR_RETURN(GeoLiteMeta meta, NewGeoLiteMeta(settings, fetched.version));
  if (fetched.download_url != meta.download_url || fetched.size < 0) {
    return base::Fail(base::Error::New("invalid GeoLite mirror metadata"));
  }
  meta.size = fetched.size;
  return meta;
}

base::Result<GeoLiteMeta> FetchReleaseMeta(const GeoLiteSettings& settings) {
  const std::string url =
      settings.api_base_url + "/repos/" + settings.mirror_owner + "/" + settings.mirror_name + "/releases/latest";
  WRENMOOR_ASSIGN_OR_RETURN(auto json, FetchJSON(settings, url, "application/vnd.github+json"));
  std::string tag, message;
  WRENMOOR_RETURN_IF_ERROR(Member(json, "tag_name", tag));
  WRENMOOR_RETURN_IF_ERROR(Member(json, "message", message));
  if (!message.empty()) return base::Fail(base::Errorf("GitHub API: %s", message));
  WRENMOOR_ASSIGN_OR_RETURN(GeoLiteMeta meta, NewGeoLiteMeta(settings, tag));
  auto assets = json.find("assets");
  if (assets != json.end() && !assets->is_null() && !assets->is_array()) {
    return base::Fail(base::Errorf("decode GeoLite metadata: %w", base::Error::New("member \"assets\" is not a list")));
  }
  if (assets != json.end() && assets->is_array()) {
    for (const auto& asset : *assets) {
      if (!asset.is_object()) continue;
      std::string name;
      std::int64_t size = 0;
      WRENMOOR_RETURN_IF_ERROR(Member(asset, "name", name));
      WRENMOOR_RETURN_IF_ERROR(Member(asset, "size", size));
      if (name == kDatabaseName && size >= 0) {
        meta.size = size;
        return meta;
      }
    }
  }
  return base::Fail(base::Errorf("GeoLite2-City.mmdb not found in release %s", tag));
}

}  // namespace

fs::path GeoLitePath(const fs::path& data_dir) { return data_dir / "runtimes" / "geoip" / kDatabaseName; }
fs::path GeoLiteVersionPath(const fs::path& data_dir) { return data_dir / "runtimes" / "geoip" / kVersionName; }
fs::path GeoLiteDownloadPath(const fs::path& data_dir) { return data_dir / "runtimes" / "geoip" / kDownloadName; }

base::Error WithDatabaseFilesMutation(const std::function<base::Error()>& fn) {
  std::unique_lock lock(GeoIPLock());
  return fn();
}

base::Error PrepareRuntimeWithOps(const fs::path& data_dir, const RenameFunc& rename,
                                  const MarkerWriter& write_marker) {
  base::Error err = WithDatabaseFilesMutation([&] { return PrepareRuntimeLocked(data_dir, rename, write_marker); });
  return err ? base::Errorf("prepare GeoIP runtime: %w", err) : err;
}

base::Error PrepareRuntime(const fs::path& data_dir) {
  return PrepareRuntimeWithOps(data_dir, RenamePath, WriteRuntimeMigrationMarker);
}

bool GeoLiteInstalled(const fs::path& data_dir) {
  if (PrepareRuntime(data_dir)) return false;
  std::shared_lock lock(GeoIPLock());
  struct stat st {};
  return ::stat(GeoLitePath(data_dir).c_str(), &st) == 0;
}

std::string GeoLiteLocalVersion(const fs::path& data_dir) {
  if (PrepareRuntime(data_dir)) return {};
  std::shared_lock lock(GeoIPLock());
  auto text = base::ReadFile(GeoLiteVersionPath(data_dir), 4096);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

std::optional<GeoIPResult> LookupIP(const fs::path& data_dir, std::string_view ip) {
  if (PrepareRuntime(data_dir)) return std::nullopt;
  std::shared_lock lock(GeoIPLock());
  Database db = OpenDatabase(GeoLitePath(data_dir));
  if (!db) return std::nullopt;

  const std::string text(ip);
  sockaddr_storage address{};
  if (inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
    address.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr) == 1) {
    address.ss_family = AF_INET6;
  } else {
    return std::nullopt;
  }
  int error = MMDB_SUCCESS;
  MMDB_lookup_result_s found = MMDB_lookup_sockaddr(db.get(), reinterpret_cast<const sockaddr*>(&address), &error);
  if (error != MMDB_SUCCESS || !found.found_entry) return std::nullopt;

  GeoIPResult result;
  result.ip = text;
  result.country_code = Utf8At(found.entry, {"country", "iso_code"});
  result.country = Utf8At(found.entry, {"country", "names", "en"});
  result.region = Utf8At(found.entry, {"subdivisions", "0", "names", "en"});
  result.city = Utf8At(found.entry, {"city", "names", "en"});
  result.time_zone = Utf8At(found.entry, {"location", "time_zone"});
  if (!DoubleAt(found.entry, "latitude", result.latitude, result.has_latitude) ||
      !DoubleAt(found.entry, "longitude", result.longitude, result.has_longitude)) {
    return std::nullopt;
  }
  return result;
}

base::Result<GeoLiteMeta> NewGeoLiteMeta(const GeoLiteSettings& settings, std::string_view tag) {
  if (!ValidTag(tag)) return base::Fail(base::Error::New("invalid GeoLite release tag"));
  GeoLiteMeta meta;
  meta.version = std::string(tag);
  meta.download_url = settings.service_base_url + "/v1/geoip/files/" + meta.version + "/" + kDatabaseName;
  meta.alternative_url = settings.mirror_web_url + "/" + settings.mirror_owner + "/" + settings.mirror_name +
                         "/releases/download/" + meta.version + "/" + kDatabaseName;
  return meta;
}

base::Result<GeoLiteMeta> FetchGeoLiteMeta(const GeoLiteSettings& settings) {
  auto mirror = FetchMirrorMeta(settings);
  if (mirror) return mirror;
  auto release = FetchReleaseMeta(settings);
  if (release) return release;
  return base::Fail(base::Errorf("fetch GeoLite metadata: %w", base::Join({mirror.error(), release.error()})));
}

base::Error CheckDownloadedDatabase(const fs::path& path, std::int64_t expected_size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("GeoLite download is not a regular file: %s", path.string());
  if (expected_size > 0 && st.st_size != expected_size) {
    return base::Errorf("GeoLite download has %d bytes, the release has %d", static_cast<std::int64_t>(st.st_size),
                        expected_size);
  }
  int status = MMDB_SUCCESS;
  Database db = OpenDatabase(path, &status);
  if (!db) return base::Errorf("GeoLite download is not a MaxMind DB: %s", MMDB_strerror(status));
  const char* type = db->metadata.database_type;
  if (type == nullptr || std::string_view(type).find("City") == std::string_view::npos) {
    return base::Errorf("GeoLite download is not a City database: %q", type == nullptr ? "" : type);
  }
  return {};
}

}  // namespace wrenmoor::geo
