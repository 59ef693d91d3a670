// The custom browser icon: a theme picture with the profile's number on it,
// normalised so that the artwork always spans 206 pixels, centred.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "browser/larkconfig/embedded.h"
#include "browser/larkconfig/internal.h"

namespace wrenmoor::browser::larkconfig {

namespace {

constexpr int kCanvas = 256;
constexpr int kArtwork = 206;

struct Colour {
  std::uint8_t r, g, b, a;
};

struct Theme {
  std::string_view id;
  std::string_view picture;
  Colour text;
};

constexpr std::array<Theme, 6> kThemes{{
    {"teal", "teal.png", {255, 246, 229, 255}},
    {"graphite-amber", "graphite-amber.png", {28, 32, 39, 255}},
    {"porcelain-cobalt", "porcelain-cobalt.png", {255, 255, 255, 255}},
    {"forest-mint", "forest-mint.png", {18, 62, 50, 255}},
    {"violet-silver", "violet-silver.png", {244, 240, 255, 255}},
    {"coral-cream", "coral-cream.png", {106, 48, 38, 255}},
}};

// The text rectangle on the canvas.
constexpr int kRectLeft = 54, kRectTop = 178, kRectRight = 202, kRectBottom = 220;

// Non-premultiplied 8-bit RGBA, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t* At(int x, int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
  const std::uint8_t* At(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

Picture Blank() {
  Picture p;
  p.width = kCanvas;
  p.height = kCanvas;
  p.pixels.assign(static_cast<std::size_t>(kCanvas) * kCanvas * 4, 0);
  return p;
}

std::string_view Embedded(std::string_view name) {
  for (const auto& file : EmbeddedImages()) {
    if (file.name == name) return file.data;
  }
  return {};
}

base::Result<Picture> DecodePNG(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (bytes.empty() || !png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string message = bytes.empty() ? "missing picture" : image.message;
    png_image_free(&image);
    return base::Fail(base::Error::New(message));
  }
  image.format = PNG_FORMAT_RGBA;
  Picture p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return base::Fail(base::Error::New(message));
  }
  return p;
}

base::Result<std::string> EncodePNG(const Picture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.width);
  image.height = static_cast<png_uint_32>(p.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, p.pixels.data(), 0, nullptr)) {
    return base::Fail(base::Errorf("encode Larkspire custom icon: %w", base::Error::New(image.message)));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, p.pixels.data(), 0, nullptr)) {
    return base::Fail(base::Errorf("encode Larkspire custom icon: %w", base::Error::New(image.message)));
  }
  out.resize(size);
  return out;
}

// Each resource is loaded once; a failed load stays failed.
const base::Result<Picture>& TemplatePicture() {
  static const base::Result<Picture> picture = []() -> base::Result<Picture> {
    auto p = DecodePNG(Embedded("custom-icon-template.png"));
    if (!p) return base::Fail(base::Errorf("decode custom icon template: %w", p.error()));
    if (p->width != kCanvas || p->height != kCanvas) {
      return base::Fail(base::Error::New("custom icon template must be 256 by 256 pixels"));
    }
    return p;
  }();
  return picture;
}

struct ThemePictures {
  std::array<Picture, kThemes.size()> pictures;
};

const base::Result<ThemePictures>& LoadedThemePictures() {
  static const base::Result<ThemePictures> loaded = []() -> base::Result<ThemePictures> {
    ThemePictures out;
    for (std::size_t i = 0; i < kThemes.size(); ++i) {
      const std::string id(kThemes[i].id);
      const std::string_view bytes = Embedded(kThemes[i].picture);
      if (bytes.empty()) {
        return base::Fail(base::Errorf("read custom icon theme %s: %w", id, base::Error::New("file does not exist")));
      }
      auto p = DecodePNG(bytes);
      if (!p) return base::Fail(base::Errorf("decode custom icon theme %s: %w", id, p.error()));
      if (p->width != kCanvas || p->height != kCanvas) {
        return base::Fail(base::Errorf("custom icon theme %s must be 256 by 256 pixels", id));
      }
      out.pictures[i] = std::move(*p);
    }
    return out;
  }();
  return loaded;
}

const base::Result<std::string_view>& FontBytes() {
  static const base::Result<std::string_view> bytes = []() -> base::Result<std::string_view> {
    std::string_view data = Embedded("DejaVuSans-Bold.ttf");
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return base::Fail(base::Error::New("freetype: initialisation failed"));
    FT_Face face = nullptr;
    const FT_Error err = FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(data.data()),
                                            static_cast<FT_Long>(data.size()), 0, &face);
    if (face != nullptr) FT_Done_Face(face);
    FT_Done_FreeType(library);
    if (err != 0 || data.empty()) return base::Fail(base::Errorf("freetype: error %d", static_cast<int>(err)));
    return data;
  }();
  return bytes;
}

// One face at one size, owned by one render.
class Face {
 public:
  static base::Result<std::unique_ptr<Face>> Open(std::string_view font, double size) {
    auto f = std::unique_ptr<Face>(new Face);
    if (FT_Init_FreeType(&f->library_) != 0) return base::Fail(base::Error::New("freetype: initialisation failed"));
    if (FT_New_Memory_Face(f->library_, reinterpret_cast<const FT_Byte*>(font.data()),
                           static_cast<FT_Long>(font.size()), 0, &f->face_) != 0) {
      return base::Fail(base::Error::New("freetype: cannot open the font"));
    }
    const auto char_size = static_cast<FT_F26Dot6>(std::lround(size * 64));
    if (FT_Set_Char_Size(f->face_, char_size, char_size, 72, 72) != 0) {
      return base::Fail(base::Error::New("freetype: cannot set the size"));
    }
    return f;
  }
  ~Face() {
    if (face_ != nullptr) FT_Done_Face(face_);
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }
  FT_Face get() const { return face_; }

 private:
  Face() = default;
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

struct RowMeasure {
  std::int64_t advance = 0;  // 1/64 px
  std::int64_t ink_left = 0, ink_right = 0, ink_top = 0, ink_bottom = 0;
  bool has_ink = false;
};

// Advance and ink bounds of a row, relative to its origin on the baseline
// (y grows downwards).
RowMeasure MeasureRow(FT_Face face, std::string_view row) {
  RowMeasure m;
  FT_UInt previous = 0;
  for (char c : row) {
    const FT_UInt glyph = FT_Get_Char_Index(face, static_cast<unsigned char>(c));
    if (previous != 0 && FT_HAS_KERNING(face)) {
      FT_Vector kern{};
      if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNFITTED, &kern) == 0) m.advance += kern.x;
    }
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0) {
      FT_BBox box{};
      FT_Outline_Get_CBox(&face->glyph->outline, &box);
      if (box.xMax > box.xMin && box.yMax > box.yMin) {
        const std::int64_t left = m.advance + box.xMin, right = m.advance + box.xMax;
        const std::int64_t top = -box.yMax, bottom = -box.yMin;
        if (!m.has_ink) {
          m.ink_left = left, m.ink_right = right, m.ink_top = top, m.ink_bottom = bottom;
          m.has_ink = true;
        } else {
          m.ink_left = std::min(m.ink_left, left), m.ink_right = std::max(m.ink_right, right);
          m.ink_top = std::min(m.ink_top, top), m.ink_bottom = std::max(m.ink_bottom, bottom);
        }
      }
      m.advance += face->glyph->advance.x;
    }
    previous = glyph;
  }
  return m;
}

struct Measure {
  std::int64_t width = 0, top = 0, height = 0;
};

Measure MeasureRows(FT_Face face, const std::vector<std::string>& rows) {
  Measure out;
  std::int64_t bottom = 0;
  bool first = true;
  for (const auto& row : rows) {
    const RowMeasure m = MeasureRow(face, row);
    out.width = std::max({out.width, m.advance, m.has_ink ? m.ink_right - m.ink_left : 0});
    if (first || m.ink_top < out.top) out.top = m.ink_top;
    bottom = std::max(bottom, m.ink_bottom);
    first = false;
  }
  out.height = bottom - out.top;
  return out;
}

// Blends a uniform colour through a coverage mask onto the picture.
void BlendPixel(Picture& canvas, int x, int y, Colour colour, int coverage) {
  if (coverage <= 0) return;
  std::uint8_t* px = canvas.At(x, y);
  const double m = coverage / 255.0 * (colour.a / 255.0);
  const double da = px[3] / 255.0;
  const double out_a = m + da * (1 - m);
  for (int c = 0; c < 3; ++c) {
    const double src = (c == 0 ? colour.r : c == 1 ? colour.g : colour.b) / 255.0;
    const double dst = px[c] / 255.0 * da;
    const double premul = src * m + dst * (1 - m);
    px[c] = static_cast<std::uint8_t>(std::lround(out_a > 0 ? std::clamp(premul / out_a, 0.0, 1.0) * 255 : 0));
  }
  px[3] = static_cast<std::uint8_t>(std::lround(out_a * 255));
}

void DrawRow(Picture& canvas, FT_Face face, std::string_view row, std::int64_t pen_x, std::int64_t baseline,
             Colour colour) {
  FT_UInt previous = 0;
  for (char c : row) {
    const FT_UInt glyph = FT_Get_Char_Index(face, static_cast<unsigned char>(c));
    if (previous != 0 && FT_HAS_KERNING(face)) {
      FT_Vector kern{};
      if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNFITTED, &kern) == 0) pen_x += kern.x;
    }
    previous = glyph;
    FT_Vector delta{static_cast<FT_Pos>(pen_x & 63), static_cast<FT_Pos>(-(baseline & 63))};
    FT_Set_Transform(face, nullptr, &delta);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    const int origin_x = static_cast<int>(pen_x >> 6) + slot->bitmap_left;
    const int origin_y = static_cast<int>(baseline >> 6) - slot->bitmap_top;
    for (unsigned by = 0; by < bitmap.rows; ++by) {
      for (unsigned bx = 0; bx < bitmap.width; ++bx) {
        const int x = origin_x + static_cast<int>(bx);
        const int y = origin_y + static_cast<int>(by);
        if (x < kRectLeft || x >= kRectRight || y < kRectTop || y >= kRectBottom) continue;
        BlendPixel(canvas, x, y, colour, bitmap.buffer[by * bitmap.pitch + bx]);
      }
    }
    pen_x += slot->advance.x;
  }
  FT_Set_Transform(face, nullptr, nullptr);
}

std::string IdentifierText(std::string_view identifier) {
  if (std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(identifier);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identifier.data()), identifier.size(), digest);
  return base::Sprintf("%02X%02X", digest[0], digest[1]);
}

base::Error DrawIdentifier(Picture& canvas, Colour colour, std::string_view identifier, double size) {
  const std::string text = IdentifierText(identifier);
  std::vector<std::string> rows;
  if (text.size() <= 6) {
    rows.push_back(text);
  } else {
    const std::size_t first = (text.size() + 1) / 2;
    rows.push_back(text.substr(0, first));
    rows.push_back(text.substr(first));
    size = 19;
  }
  const auto& font = FontBytes();
  if (!font) return base::Errorf("parse custom icon font: %w", font.error());
  WRENMOOR_ASSIGN_OR_RETURN(auto face, Face::Open(*font, size));
  Measure m = MeasureRows(face->get(), rows);
  const std::int64_t rect_w = (kRectRight - kRectLeft) * 64, rect_h = (kRectBottom - kRectTop) * 64;
  const std::int64_t gap = rows.size() == 2 ? 3 * 64 : 0;
  const auto n = static_cast<std::int64_t>(rows.size());
  double scale = 1;
  if (m.width > 0) scale = std::min(scale, static_cast<double>(rect_w - 2 * 64) / static_cast<double>(m.width));
  if (m.height > 0) {
    scale = std::min(scale, static_cast<double>(rect_h - 2 * 64 - gap) / static_cast<double>(m.height * n));
  }
  if (scale < 1) {
    WRENMOOR_ASSIGN_OR_RETURN(face, Face::Open(*font, size * scale));
    m = MeasureRows(face->get(), rows);
  }
  const std::int64_t block = n * m.height + gap;
  const std::int64_t top_edge = kRectTop * 64 + (rect_h - block) / 2;
  std::int64_t baseline = top_edge - m.top;
  for (const auto& row : rows) {
    const std::int64_t advance = MeasureRow(face->get(), row).advance;
    const std::int64_t x = kRectLeft * 64 + (rect_w - advance) / 2;
    DrawRow(canvas, face->get(), row, x, baseline, colour);
    baseline += m.height + gap;
  }
  return {};
}

struct Bounds {
  int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
};

std::optional<Bounds> ArtworkBounds(const Picture& p) {
  std::optional<Bounds> b;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Alpha 128 of 255 is 32896 on the 16-bit scale.
      if (p.At(x, y)[3] < 128) continue;
      if (!b) {
        b = Bounds{x, y, x + 1, y + 1};
      } else {
        b->x0 = std::min(b->x0, x), b->y0 = std::min(b->y0, y);
        b->x1 = std::max(b->x1, x + 1), b->y1 = std::max(b->y1, y + 1);
      }
    }
  }
  return b;
}

double CatmullRom(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

struct Contribution {
  int coord;
  double weight;
};

// For each destination pixel, the weighted source pixels of a Catmull-Rom
// resampling of `source` pixels into `dest` pixels.
std::vector<std::vector<Contribution>> Distribution(int dest, int source) {
  const double scale = static_cast<double>(source) / dest;
  double half_width = 2, arg_scale = 1;
  if (scale > 1) {
    half_width *= scale;
    arg_scale = 1 / scale;
  }
  std::vector<std::vector<Contribution>> out(static_cast<std::size_t>(dest));
  for (int x = 0; x < dest; ++x) {
    const double center = (x + 0.5) * scale - 0.5;
    const int i = std::max(0, static_cast<int>(std::floor(center - half_width)));
    const int j = std::max(i, std::min(source, static_cast<int>(std::ceil(center + half_width))));
    double total = 0;
    for (int c = i; c < j; ++c) {
      const double t = std::abs((center - c) * arg_scale);
      if (t >= 2) continue;
      const double w = CatmullRom(t);
      if (w == 0) continue;
      total += w;
      out[x].push_back({c, w});
    }
    for (auto& contribution : out[x]) contribution.weight /= total;
  }
  return out;
}

// Scales `r` of `src` into the destination rectangle of a transparent
// canvas, in premultiplied colour.
Picture Resample(const Picture& src, Bounds r, Bounds dst) {
  Picture out = Blank();
  const int sw = r.x1 - r.x0, sh = r.y1 - r.y0, dw = dst.x1 - dst.x0, dh = dst.y1 - dst.y0;
  const auto xs = Distribution(dw, sw);
  const auto ys = Distribution(dh, sh);
  std::vector<std::array<double, 4>> tmp(static_cast<std::size_t>(dw) * sh);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < dw; ++x) {
      std::array<double, 4> acc{};
      for (const auto& c : xs[x]) {
        const std::uint8_t* px = src.At(r.x0 + c.coord, r.y0 + y);
        const double a = px[3] / 255.0;
        acc[0] += px[0] / 255.0 * a * c.weight;
        acc[1] += px[1] / 255.0 * a * c.weight;
        acc[2] += px[2] / 255.0 * a * c.weight;
        acc[3] += a * c.weight;
      }
      tmp[static_cast<std::size_t>(y) * dw + x] = acc;
    }
  }
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      std::array<double, 4> acc{};
      for (const auto& c : ys[y]) {
        const auto& t = tmp[static_cast<std::size_t>(c.coord) * dw + x];
        for (int k = 0; k < 4; ++k) acc[k] += t[k] * c.weight;
      }
      const double a = std::clamp(acc[3], 0.0, 1.0);
      std::uint8_t* px = out.At(dst.x0 + x, dst.y0 + y);
      for (int k = 0; k < 3; ++k) {
        const double premul = std::clamp(acc[k], 0.0, a);
        px[k] = static_cast<std::uint8_t>(std::lround(a > 0 ? premul / a * 255 : 0));
      }
      px[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return out;
}

Picture Normalize(const Picture& p) {
  auto bounds = ArtworkBounds(p);
  if (!bounds) return Blank();
  const Bounds source{std::max(0, bounds->x0 - 1), std::max(0, bounds->y0 - 1), std::min(p.width, bounds->x1 + 1),
                      std::min(p.height, bounds->y1 + 1)};
  const double scale = static_cast<double>(kArtwork) / std::max(bounds->x1 - bounds->x0, bounds->y1 - bounds->y0);
  const int w = static_cast<int>(std::lround((source.x1 - source.x0) * scale));
  const int h = static_cast<int>(std::lround((source.y1 - source.y0) * scale));
  const int dx = (kCanvas - w) / 2, dy = (kCanvas - h) / 2;
  return Resample(p, source, Bounds{dx, dy, dx + w, dy + h});
}

const Theme* FindTheme(std::string_view id) {
  for (const auto& t : kThemes) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> CustomIconThemes() {
  std::vector<std::string> out;
  for (const auto& t : kThemes) out.emplace_back(t.id);
  return out;
}

bool ValidCustomIconTheme(std::string_view theme) { return FindTheme(theme) != nullptr; }

std::string NormalizeCustomIconTheme(std::string_view theme) {
  return ValidCustomIconTheme(theme) ? std::string(theme) : std::string("teal");
}

namespace {

base::Result<Picture> ThemePicture(const Theme& theme) {
  const auto& templ = TemplatePicture();
  if (!templ) return base::Fail(templ.error());
  if (theme.id == "teal") return *templ;
  const auto& themes = LoadedThemePictures();
  if (!themes) return base::Fail(themes.error());
  return themes->pictures[static_cast<std::size_t>(&theme - kThemes.data())];
}

base::Result<Picture> DrawnCanvas(std::string_view identifier, std::string_view theme_id) {
  if (identifier.empty()) return base::Fail(base::Error::New("自定义图标缺少环境 ID"));
  if (theme_id.empty()) theme_id = "teal";
  const Theme* theme = FindTheme(theme_id);
  if (theme == nullptr) return base::Fail(base::Error::New("请选择有效的浏览器图标配色"));
  WRENMOOR_ASSIGN_OR_RETURN(Picture canvas, ThemePicture(*theme));
  WRENMOOR_RETURN_IF_ERROR(DrawIdentifier(canvas, theme->text, identifier, 56));
  return canvas;
}

}  // namespace

base::Result<IconCanvases> CustomIconCanvases(std::string_view identifier, std::string_view theme) {
  WRENMOOR_ASSIGN_OR_RETURN(Picture drawn, DrawnCanvas(identifier, theme));
  WRENMOOR_ASSIGN_OR_RETURN(Picture picture, ThemePicture(*FindTheme(theme.empty() ? "teal" : theme)));
  return IconCanvases{std::move(picture.pixels), std::move(drawn.pixels)};
}

base::Result<std::string> RenderCustomIcon(std::string_view identifier, std::string_view /*platform*/,
                                           std::string_view theme) {
  // The icons drawn last, by identifier and theme: a launch writes its
  // profile's icon again, and drawing one takes a while.
  constexpr std::size_t kKeptIcons = 64;
  static std::mutex kept_mutex;
  static std::deque<std::pair<std::string, std::string>> kept;
  std::string key = std::string(identifier) + '\0' + std::string(theme);
  {
    std::lock_guard lock(kept_mutex);
    for (const auto& [name, png] : kept) {
      if (name == key) return png;
    }
  }
  WRENMOOR_ASSIGN_OR_RETURN(Picture canvas, DrawnCanvas(identifier, theme));
  WRENMOOR_ASSIGN_OR_RETURN(std::string png, EncodePNG(Normalize(canvas)));
  std::lock_guard lock(kept_mutex);
  kept.emplace_front(std::move(key), png);
  if (kept.size() > kKeptIcons) kept.pop_back();
  return png;
}

base::Result<std::string> RenderCustomIconPreview(std::string_view theme) { return RenderCustomIcon("15", "", theme); }

base::Error WriteCustomIcon(int root_fd, std::string_view identifier, std::string_view platform,
                            std::string_view theme) {
  if (root_fd < 0 || identifier.empty()) return base::Error::New("自定义图标缺少环境目录或 ID");
  WRENMOOR_RETURN_IF_ERROR(RejectSymlinkFile(root_fd, "custom-icon.png"));
  WRENMOOR_ASSIGN_OR_RETURN(std::string png, RenderCustomIcon(identifier, platform, theme));
  if (auto err = WritePrivate(root_fd, "custom-icon.png", png); err) {
    return base::Errorf("write Larkspire custom icon: %w", err);
  }
  return {};
}

std::string_view FontListDocument() {
  for (const auto& f : EmbeddedDocuments()) {
    if (f.name == "fonts.json") return f.data;
  }
  return {};
}

std::string_view SpeechVoicesDocument() {
  for (const auto& f : EmbeddedDocuments()) {
    if (f.name == "voices.json") return f.data;
  }
  return {};
}

}  // namespace wrenmoor::browser::larkconfig
