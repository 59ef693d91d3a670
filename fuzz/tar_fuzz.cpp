// fuzz-deps: ffmpegruntime ZLIB::ZLIB
// An FFmpeg archive from a stranger's mirror: the input is the tar stream
// inside the gzip member (the target compresses it), read with ustar, GNU
// long names and pax records, and expanded into a staging folder that
// takes only the two members the artifact names. The expansion answers
// with its error value or with the executable in place; it never writes
// outside the staging folder.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ffmpegruntime/archive.h"
#include "fuzz/fuzz_check.h"

using namespace wrenmoor;
namespace fs = std::filesystem;

namespace {

std::string Gzip(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflate");
  std::string out(deflateBound(&z, size) + 32, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A folder of this process's own, on a memory file system when there is one.
const fs::path& WorkDir() {
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("wrenmoor-tar-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(WorkDir(), ec);
    });
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return 0;
  const fs::path archive = WorkDir() / "ffmpeg.tar.gz";
  const fs::path staging = WorkDir() / "staging";
  fs::remove_all(staging);
  fs::create_directories(staging / "bin");
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    const std::string gz = Gzip(data, size);
    out.write(gz.data(), static_cast<std::streamsize>(gz.size()));
  }
  ffmpegruntime::Artifact artifact;
  artifact.platform = "linux-amd64";
  artifact.archive = "tar.gz";
  artifact.binary_entry = "ffmpeg-7.1/ffmpeg";
  artifact.binary_size = 16;
  artifact.binary_sha256 = std::string(64, '0');
  artifact.license_entry = "ffmpeg-7.1/LICENSE";
  artifact.license_sha256 = std::string(64, '0');
  base::Error err = ffmpegruntime::ExpandArchive(ffmpegruntime::Context{}, archive, staging, artifact);
  if (!err) FUZZ_CHECK(fs::is_regular_file(ffmpegruntime::BinaryPath(staging, artifact.platform)), "executable");
  for (const auto& entry : fs::directory_iterator(WorkDir())) {
    const auto name = entry.path().filename();
    FUZZ_CHECK(name == "ffmpeg.tar.gz" || name == "staging", entry.path().string());
  }
  fs::remove_all(staging);
  return 0;
}
