/*
 * Asks the X server which top-level windows exist, where they stack, which one has the keyboard
 * and what their pixels are. open() makes the connection that the other XScreen methods share;
 * shown() finds a window by its size, and the ShownWindow it returns is the key for grab(),
 * above() and has_focus(). That value is only a snapshot, since the window may vanish before the
 * next call. Picture then works on the copied pixels without the server.
 */
#include "x_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvdl::testing {

// Defined here so that the header needs no Xlib include; it knows windows only as unsigned long
// ids.
struct XScreen::Server {
  Display* display = nullptr;
};

namespace {

// A window that goes between a look-up and a read is no failure of the test's.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

// The colour of a pixel value in the window's visual.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // Without a set bit the loop below would never find its end.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

std::size_t Picture::count_near(Rgb colour, int tolerance) const {
  std::size_t found = 0;
  for (const Rgb& p : pixels) {
    // The bytes are promoted to int before subtracting, so differences may be negative. The bound
    // is inclusive: 200 with tolerance 5 accepts 195 to 205.
    if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
        std::abs(p.b - colour.b) <= tolerance) {
      ++found;
    }
  }
  return found;
}

bool Picture::save_png(const std::filesystem::path& file) const {
  if (pixels.empty()) return false;
  const std::filesystem::path raw = file.string() + ".ppm";
  FILE* out = std::fopen(raw.c_str(), "wb");
  if (out == nullptr) return false;
  // Binary PPM: a text header, then three bytes a pixel, so pixels must hold exactly width *
  // height entries.
  std::fprintf(out, "P6\n%d %d\n255\n", width, height);
  for (const Rgb& p : pixels) {
    const unsigned char bytes[3] = {p.r, p.g, p.b};
    std::fwrite(bytes, 1, 3, out);
  }
  std::fclose(out);
  const std::string command = "convert '" + raw.string() + "' '" + file.string() + "'";
  const bool converted = std::system(command.c_str()) == 0;
  std::filesystem::remove(raw);
  return converted;
}

std::unique_ptr<XScreen> XScreen::open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  // The handler holds for the whole process, not just for this connection.
  XSetErrorHandler(ignore_errors);
  return std::unique_ptr<XScreen>(new XScreen(new Server{display}));
}

XScreen::XScreen(Server* server) : server_(server) {}

// The connection must be closed before the struct that holds its pointer is deleted.
XScreen::~XScreen() {
  XCloseDisplay(server_->display);
  delete server_;
}

std::optional<ShownWindow> XScreen::shown(int width, int height) {
  Display* display = server_->display;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return std::nullopt;
  }
  std::optional<ShownWindow> found;
  // Stops at the first match, which is the lowest in the stack when several windows have this
  // size. Breaking off through the condition still reaches XFree.
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width != width ||
        attributes.height != height) {
      continue;
    }
    int bounding = 0, clip = 0, x = 0, y = 0, clip_x = 0, clip_y = 0;
    unsigned w = 0, h = 0, clip_w = 0, clip_h = 0;
    if (!XShapeQueryExtents(display, children[i], &bounding, &x, &y, &w, &h, &clip, &clip_x,
                            &clip_y, &clip_w, &clip_h)) {
      continue;
    }
    // Extents count only when a bounding shape is set; a window without one is a plain rectangle.
    if (bounding && (w == 0 || h == 0)) continue;  // mapped, but nothing of it on the screen
    found = ShownWindow{children[i], width, height};
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool XScreen::has_focus(const ShownWindow& window) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(server_->display, &focus, &revert);
  return focus == window.id;
}

bool XScreen::above(const ShownWindow& upper, const ShownWindow& lower) {
  Display* display = server_->display;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return false;
  }
  // Bottom to top.
  std::optional<unsigned> upper_at, lower_at;
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == upper.id) upper_at = i;
    if (children[i] == lower.id) lower_at = i;
  }
  if (children != nullptr) XFree(children);
  // If either window is gone, its place stays unset and the answer is false whichever way round
  // the two are given.
  return upper_at && lower_at && *upper_at > *lower_at;
}

Picture XScreen::grab(const ShownWindow& window) {
  Picture picture;
  XImage* image = XGetImage(server_->display, window.id, 0, 0, static_cast<unsigned>(window.width),
                            static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  // XGetImage fails if the window is gone, unmapped or smaller than the recorded size; the picture
  // then keeps width and height 0.
  if (image == nullptr) return picture;
  picture.width = window.width;
  picture.height = window.height;
  picture.pixels.reserve(static_cast<std::size_t>(window.width) * window.height);
  for (int y = 0; y < window.height; ++y) {
    for (int x = 0; x < window.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      picture.pixels.push_back(Rgb{channel(pixel, image->red_mask),
                                   channel(pixel, image->green_mask),
                                   channel(pixel, image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return picture;
}

}  // namespace tolvdl::testing
