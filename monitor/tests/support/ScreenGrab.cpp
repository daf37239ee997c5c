#include "monitor/tests/support/ScreenGrab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace guitest {

namespace {

// The position of a colour's lowest bit in a pixel, and its width.
struct Channel {
  int shift = 0;
  unsigned long max = 0;
};

Channel ChannelOf(unsigned long mask) {
  Channel c;
  if (mask == 0) return c;
  while ((mask & 1) == 0) {
    mask >>= 1;
    ++c.shift;
  }
  c.max = mask;
  return c;
}

// XDestroyImage is a macro: the image's own function frees it.
struct ImageFree {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

guchar Scaled(unsigned long pixel, const Channel& c) {
  if (c.max == 0) return 0;
  return static_cast<guchar>((((pixel >> c.shift) & c.max) * 255 + c.max / 2) / c.max);
}

}  // namespace

// A screenshot program's start (ImageMagick's import loads its whole
// configuration and every coder) cost several times the processor time of
// the picture itself, and the window tests take hundreds of them on a
// machine whose cores the other tests need.
bool SaveScreen(const std::string& display, const std::string& path) {
  std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display.empty() ? nullptr : display.c_str()),
                                                 XCloseDisplay);
  if (!x) return false;
  const Window root = DefaultRootWindow(x.get());
  XWindowAttributes attributes;
  if (XGetWindowAttributes(x.get(), root, &attributes) == 0) return false;
  const int width = attributes.width;
  const int height = attributes.height;
  std::unique_ptr<XImage, ImageFree> image(
      XGetImage(x.get(), root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap));
  if (!image) return false;
  const Channel red = ChannelOf(image->red_mask);
  const Channel green = ChannelOf(image->green_mask);
  const Channel blue = ChannelOf(image->blue_mask);
  std::vector<guchar> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  guchar* out = rgb.data();
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
      image->green_mask == 0xff00 && image->blue_mask == 0xff) {
    // The usual true-colour screen: each pixel's bytes as they lie.
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const guchar*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
      for (int column = 0; column < width; ++column, row += 4) {
        *out++ = row[2];
        *out++ = row[1];
        *out++ = row[0];
      }
    }
  } else {
    for (int y = 0; y < height; ++y) {
      for (int column = 0; column < width; ++column) {
        const unsigned long pixel = XGetPixel(image.get(), column, y);
        *out++ = Scaled(pixel, red);
        *out++ = Scaled(pixel, green);
        *out++ = Scaled(pixel, blue);
      }
    }
  }
  GdkPixbuf* picture =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr);
  if (picture == nullptr) return false;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(picture, path.c_str(), "png", &error, "compression", "1", nullptr);
  if (error != nullptr) g_error_free(error);
  g_object_unref(picture);
  return saved != FALSE;
}

std::string SaveScreenshot(const std::string& display, const std::string& name) {
  ::mkdir("screenshots", 0755);
  const std::string path = "screenshots/" + name + ".png";
  SaveScreen(display, path);
  return path;
}

std::string DisplayOf(const std::vector<std::string>& environment) {
  for (const std::string& line : environment) {
    if (line.rfind("DISPLAY=", 0) == 0) return line.substr(8);
  }
  return std::string();
}

}  // namespace guitest
