/*
 * Opens its own connection to the X display, picks the viewable child of the root window with the
 * largest area and has cairo write its pixels to a PNG. Failures come back as text, and smart
 * pointers release the connection and the window list however the function returns.
 */
#include "screen_grab.hpp"

#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <memory>

namespace corvane::guitest {

std::string save_largest_window(const std::filesystem::path& png) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return "no X display";
  Window root = DefaultRootWindow(display.get());
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display.get(), root, &root, &parent, &children, &count)) return "the window tree could not be read";
  std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);

  // Without a window manager the application's windows are the root's children.
  Window best = 0;
  XWindowAttributes chosen{};
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display.get(), children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.c_class != InputOutput) continue;
    // Strictly greater, so of two equal areas the first listed stays. `best` and `chosen` change
    // together, since the surface needs that window's own visual and size.
    if (!best || attributes.width * attributes.height > chosen.width * chosen.height) {
      best = children[i];
      chosen = attributes;
    }
  }
  if (!best) return "no window is shown";

  // A failed creation yields a surface in an error state, which the write then reports.
  cairo_surface_t* surface = cairo_xlib_surface_create(display.get(), best, chosen.visual, chosen.width, chosen.height);
  cairo_status_t status = cairo_surface_write_to_png(surface, png.c_str());
  cairo_surface_destroy(surface);
  return status == CAIRO_STATUS_SUCCESS ? std::string() : cairo_status_to_string(status);
}

}  // namespace corvane::guitest
