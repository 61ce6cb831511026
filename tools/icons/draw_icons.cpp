// draw_icons: draws the programs' icons as PNG files.
//
//   draw_icons PATCHER_DIR SHUTTLER_DIR
//
// writes PATCHER_DIR/program.png (the patcher's icon 128), and
// SHUTTLER_DIR/program.png (Shuttler's icon 128) and SHUTTLER_DIR/browse.png
// (Shuttler's icon 130, the browse button's image). The pictures are this
// project's own, drawn here with cairo; the PNG files are kept in the tree and
// compiled into the programs, so this tool runs only when a picture changes.
// Exit status 0 when every file was written.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Rgb_t {
  double r, g, b;
};

constexpr Rgb_t Hex(unsigned v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

void SetColor(cairo_t* cr, Rgb_t c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// The common ground of both program icons: a rounded tile with a vertical
// gradient and a thin light rim.
void Tile(cairo_t* cr, double size, Rgb_t top, Rgb_t bottom) {
  RoundedRect(cr, 2, 2, size - 4, size - 4, size * 0.19);
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, size);
  cairo_pattern_add_color_stop_rgb(fill, 0, top.r, top.g, top.b);
  cairo_pattern_add_color_stop_rgb(fill, 1, bottom.r, bottom.g, bottom.b);
  cairo_set_source(cr, fill);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(fill);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.35);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
}

// The game's mark: a ring with a tail, the letter Q.
void QMark(cairo_t* cr, double cx, double cy, double radius, double width, Rgb_t color) {
  SetColor(cr, color);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_new_path(cr);
  cairo_arc(cr, cx, cy, radius, 0, 2 * kPi);
  cairo_stroke(cr);
  cairo_move_to(cr, cx + radius * 0.45, cy + radius * 0.45);
  cairo_line_to(cr, cx + radius * 1.05, cy + radius * 1.05);
  cairo_stroke(cr);
}

// A round badge with a white border in the lower right corner.
void Badge(cairo_t* cr, double cx, double cy, double radius, Rgb_t color) {
  cairo_new_path(cr);
  cairo_arc(cr, cx, cy, radius, 0, 2 * kPi);
  SetColor(cr, color);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 2.5);
  cairo_stroke(cr);
}

// A white arrow of length `length` centred on (cx, cy), pointing along (dx, dy).
void Arrow(cairo_t* cr, double cx, double cy, double length, double dx, double dy) {
  const double half = length / 2, head = length * 0.45;
  const double px = -dy, py = dx;  // across the arrow
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, length * 0.22);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, cx - dx * half, cy - dy * half);
  cairo_line_to(cr, cx + dx * half, cy + dy * half);
  cairo_stroke(cr);
  cairo_move_to(cr, cx + dx * half - dx * head + px * head, cy + dy * half - dy * head + py * head);
  cairo_line_to(cr, cx + dx * half, cy + dy * half);
  cairo_line_to(cr, cx + dx * half - dx * head - px * head, cy + dy * half - dy * head - py * head);
  cairo_stroke(cr);
}

// The patcher: the game's mark on deep blue, with a green "update" badge.
void DrawPatcher(cairo_t* cr, double size) {
  Tile(cr, size, Hex(0x3346a8), Hex(0x151d52));
  QMark(cr, size * 0.44, size * 0.42, size * 0.22, size * 0.095, Hex(0xf2c14e));
  Badge(cr, size * 0.73, size * 0.73, size * 0.2, Hex(0x2e9e5b));
  Arrow(cr, size * 0.73, size * 0.73, size * 0.2, 0, 1);
}

// Shuttler: a disc (the medium the patches come on) on teal, with a golden
// "copy" badge.
void DrawShuttler(cairo_t* cr, double size) {
  Tile(cr, size, Hex(0x23898a), Hex(0x0d3c44));
  const double cx = size * 0.43, cy = size * 0.43, r = size * 0.29;
  cairo_pattern_t* silver = cairo_pattern_create_linear(cx - r, cy - r, cx + r, cy + r);
  cairo_pattern_add_color_stop_rgb(silver, 0, 0.97, 0.98, 1.0);
  cairo_pattern_add_color_stop_rgb(silver, 0.5, 0.72, 0.76, 0.82);
  cairo_pattern_add_color_stop_rgb(silver, 1, 0.93, 0.95, 0.98);
  cairo_new_path(cr);
  cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
  cairo_arc_negative(cr, cx, cy, r * 0.2, 2 * kPi, 0);
  cairo_set_source(cr, silver);
  cairo_fill(cr);
  cairo_pattern_destroy(silver);
  // The game's mark printed on the disc.
  QMark(cr, cx, cy, r * 0.55, size * 0.04, Hex(0x0d3c44));
  Badge(cr, size * 0.74, size * 0.74, size * 0.19, Hex(0xd99a1e));
  Arrow(cr, size * 0.74, size * 0.74, size * 0.19, 1, 0);
}

// The browse button: an open manila folder.
void DrawBrowse(cairo_t* cr, double size) {
  const double s = size / 32.0;
  const Rgb_t edge = Hex(0x9a6b12);
  // The back with its tab.
  cairo_new_path(cr);
  cairo_move_to(cr, 3 * s, 8 * s);
  cairo_line_to(cr, 3 * s, 26 * s);
  cairo_line_to(cr, 28 * s, 26 * s);
  cairo_line_to(cr, 28 * s, 10 * s);
  cairo_line_to(cr, 15 * s, 10 * s);
  cairo_line_to(cr, 12.5 * s, 7 * s);
  cairo_line_to(cr, 4 * s, 7 * s);
  cairo_close_path(cr);
  SetColor(cr, Hex(0xe0a82e));
  cairo_fill_preserve(cr);
  SetColor(cr, edge);
  cairo_set_line_width(cr, 1.2 * s);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
  // A sheet of paper inside.
  cairo_rectangle(cr, 6 * s, 12 * s, 19 * s, 9 * s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  // The front flap, opened towards the viewer.
  cairo_new_path(cr);
  cairo_move_to(cr, 3 * s, 26 * s);
  cairo_line_to(cr, 7 * s, 15 * s);
  cairo_line_to(cr, 31 * s, 15 * s);
  cairo_line_to(cr, 28 * s, 26 * s);
  cairo_close_path(cr);
  cairo_pattern_t* front = cairo_pattern_create_linear(0, 15 * s, 0, 26 * s);
  cairo_pattern_add_color_stop_rgb(front, 0, 1.0, 0.86, 0.45);
  cairo_pattern_add_color_stop_rgb(front, 1, 0.96, 0.74, 0.25);
  cairo_set_source(cr, front);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(front);
  SetColor(cr, edge);
  cairo_stroke(cr);
}

bool Write(const std::string& path, int size, void (*draw)(cairo_t*, double)) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw(cr, size);
  cairo_destroy(cr);
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "draw_icons: cannot write %s: %s\n", path.c_str(), cairo_status_to_string(status));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: draw_icons PATCHER_DIR SHUTTLER_DIR\n");
    return 2;
  }
  const std::string patcher = argv[1], shuttler = argv[2];
  bool ok = Write(patcher + "/program.png", 64, DrawPatcher);
  ok = Write(shuttler + "/program.png", 64, DrawShuttler) && ok;
  ok = Write(shuttler + "/browse.png", 32, DrawBrowse) && ok;
  return ok ? 0 : 1;
}
