// Draws the application icon, the tray template image and the title-bar
// logo with Cairo. Run once; the pictures are committed under
// src/desktop/data:
//   g++ -std=c++20 scripts/draw-app-icons.cpp $(pkg-config --cflags --libs cairo) -o /tmp/draw-app-icons
//   /tmp/draw-app-icons src/desktop/data
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The mark: a "W" of two valleys drawn as one stroke over the unit square.
void Mark(cairo_t* cr, double size, double inset, double width) {
  const double s = size - 2 * inset;
  auto at = [&](double fx, double fy) { return std::pair{inset + fx * s, inset + fy * s}; };
  const std::pair<double, double> points[] = {at(0.10, 0.22), at(0.30, 0.80), at(0.50, 0.38), at(0.70, 0.80),
                                              at(0.90, 0.22)};
  cairo_move_to(cr, points[0].first, points[0].second);
  for (int i = 1; i < 5; ++i) cairo_line_to(cr, points[i].first, points[i].second);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

bool Save(cairo_surface_t* surface, const std::string& path) {
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  cairo_surface_destroy(surface);
  return ok;
}

// A tile with a moorland gradient and the mark in white.
bool Tile(const std::string& path, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double margin = size * 0.08;
  RoundedRect(cr, margin, margin, size - 2 * margin, size - 2 * margin, size * 0.2);
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, margin, 0, size - margin);
  cairo_pattern_add_color_stop_rgb(gradient, 0, 0.36, 0.27, 0.55);
  cairo_pattern_add_color_stop_rgb(gradient, 1, 0.12, 0.30, 0.33);
  cairo_set_source(cr, gradient);
  cairo_fill(cr);
  cairo_pattern_destroy(gradient);
  cairo_set_source_rgb(cr, 0.97, 0.96, 0.92);
  Mark(cr, size, size * 0.2, size * 0.075);
  cairo_destroy(cr);
  return Save(surface, path);
}

// The mark alone in black on transparency: the system tints it.
bool Template(const std::string& path, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  Mark(cr, size, size * 0.08, size * 0.12);
  cairo_destroy(cr);
  return Save(surface, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok =
      Tile(dir + "/app-icon.png", 1024) && Template(dir + "/tray-icon.png", 1026) && Tile(dir + "/logo.png", 1254);
  return ok ? 0 : 1;
}
