#pragma once
// What the X screen shows, read from the server itself: a test waits for a window the way a
// person sees it appear (mapped, with a shape that is not empty) and looks at its pixels.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace tolvdl::testing {

struct ShownWindow {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// A window's pixels, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;

  // How many pixels lie within `tolerance` of the colour on each channel.
  std::size_t count_near(Rgb colour, int tolerance) const;
  // Written as a PNG (through ImageMagick); false when that failed.
  bool save_png(const std::filesystem::path& file) const;
};

class XScreen {
 public:
  // The display of $DISPLAY, or nothing.
  static std::unique_ptr<XScreen> open();
  ~XScreen();

  // A top-level window of that size that a person can see now.
  std::optional<ShownWindow> shown(int width, int height);
  // Its pixels now; empty when it cannot be read (it went meanwhile).
  Picture grab(const ShownWindow& window);
  // Whether the window has the keyboard: the keys typed now go to it.
  bool has_focus(const ShownWindow& window);
  // Whether `upper` lies above `lower` among the top-level windows.
  bool above(const ShownWindow& upper, const ShownWindow& lower);

 private:
  struct Server;
  explicit XScreen(Server* server);
  Server* server_;
};

}  // namespace tolvdl::testing
