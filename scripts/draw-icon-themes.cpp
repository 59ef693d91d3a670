// Draws the six custom browser icon theme pictures with Cairo. Run once;
// the pictures are committed under src/browser/larkconfig/data/customicons:
//   g++ -std=c++20 scripts/draw-icon-themes.cpp $(pkg-config --cflags --libs cairo) -o /tmp/draw-icon-themes
//   /tmp/draw-icon-themes src/browser/larkconfig/data/customicons
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

struct Rgb {
  double r, g, b;
};

struct Theme {
  const char* id;
  Rgb top, bottom;  // background gradient
  Rgb ring;         // the emblem ring
  Rgb band;         // behind the text rectangle, contrasting with the text colour
};

const Theme kThemes[] = {
    {"teal", {0.16, 0.62, 0.60}, {0.05, 0.36, 0.38}, {0.86, 0.97, 0.94}, {0.03, 0.24, 0.26}},
    {"graphite-amber", {0.30, 0.32, 0.36}, {0.13, 0.14, 0.17}, {1.00, 0.75, 0.28}, {1.00, 0.76, 0.30}},
    {"porcelain-cobalt", {0.95, 0.96, 0.98}, {0.80, 0.84, 0.92}, {0.13, 0.29, 0.70}, {0.10, 0.25, 0.66}},
    {"forest-mint", {0.13, 0.40, 0.30}, {0.06, 0.22, 0.17}, {0.66, 0.93, 0.80}, {0.62, 0.92, 0.78}},
    {"violet-silver", {0.55, 0.40, 0.85}, {0.30, 0.18, 0.55}, {0.89, 0.89, 0.93}, {0.22, 0.12, 0.42}},
    {"coral-cream", {1.00, 0.55, 0.45}, {0.86, 0.33, 0.27}, {1.00, 0.95, 0.86}, {1.00, 0.94, 0.84}},
};

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void Draw(const Theme& t, const std::string& dir) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  // The rounded artwork, transparent margins around it.
  RoundedRect(cr, 11, 11, 234, 234, 52);
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 11, 0, 245);
  cairo_pattern_add_color_stop_rgb(bg, 0, t.top.r, t.top.g, t.top.b);
  cairo_pattern_add_color_stop_rgb(bg, 1, t.bottom.r, t.bottom.g, t.bottom.b);
  cairo_set_source(cr, bg);
  cairo_fill(cr);
  cairo_pattern_destroy(bg);

  // A globe-like emblem in the upper part.
  cairo_set_line_width(cr, 9);
  cairo_set_source_rgb(cr, t.ring.r, t.ring.g, t.ring.b);
  cairo_arc(cr, 128, 98, 58, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 6);
  cairo_save(cr);
  cairo_translate(cr, 128, 98);
  cairo_scale(cr, 0.45, 1);
  cairo_arc(cr, 0, 0, 58, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_stroke(cr);
  cairo_move_to(cr, 70, 98);
  cairo_line_to(cr, 186, 98);
  cairo_stroke(cr);

  // The band behind the text rectangle (54,178)-(202,220).
  RoundedRect(cr, 46, 172, 164, 54, 14);
  cairo_set_source_rgb(cr, t.band.r, t.band.g, t.band.b);
  cairo_fill(cr);

  cairo_surface_flush(surface);
  const std::string path = dir + "/" + t.id + ".png";
  if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) std::perror(path.c_str());
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  for (const Theme& t : kThemes) Draw(t, dir);
  return 0;
}
