#include "standin/devtools_protocol.h"

#include <brotli/decode.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/files.h"

namespace wrenmoor::standin {
namespace {

constexpr std::size_t kMaxPakBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxResourceBytes = std::size_t{64} << 20;
// A Brotli resource: these two bytes, then its decompressed size in six
// little-endian bytes, then the stream.
constexpr std::string_view kBrotliMark = "\x1e\x9b";

std::uint64_t Little(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

base::Result<std::string> ChromiumProtocolDescription(const std::filesystem::path& pak) {
  WRENMOOR_ASSIGN_OR_RETURN(const std::string data, base::ReadFile(pak, kMaxPakBytes));
  const std::string_view view(data);
  // Version 5: version, encoding, resource count, alias count, then one
  // (id, offset) entry per resource and one more that ends the last.
  if (view.size() < 12 || Little(view.substr(0, 4)) != 5) {
    return base::Fail(base::Error::New(pak.string() + " is not a resource pack of version 5"));
  }
  const std::size_t count = Little(view.substr(8, 2));
  if (view.size() < 12 + (count + 1) * 6) return base::Fail(base::Error::New(pak.string() + " is cut short"));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = Little(view.substr(12 + i * 6 + 2, 4));
    const std::size_t end = Little(view.substr(12 + (i + 1) * 6 + 2, 4));
    if (begin > end || end > view.size()) continue;
    const std::string_view resource = view.substr(begin, end - begin);
    if (resource.size() < 8 || !resource.starts_with(kBrotliMark)) continue;
    std::size_t size = Little(resource.substr(2, 6));
    if (size > kMaxResourceBytes || size < 2) continue;
    std::string text(size, '\0');
    if (BrotliDecoderDecompress(resource.size() - 8, reinterpret_cast<const std::uint8_t*>(resource.data() + 8), &size,
                                reinterpret_cast<std::uint8_t*>(text.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
      continue;
    }
    text.resize(size);
    const std::string_view head = std::string_view(text).substr(0, 400);
    if (head.starts_with('{') && head.find("\"domains\"") != std::string_view::npos &&
        head.find("\"version\"") != std::string_view::npos) {
      return text;
    }
  }
  return base::Fail(base::Error::New("no DevTools protocol description in " + pak.string()));
}

}  // namespace wrenmoor::standin
