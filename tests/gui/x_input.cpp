/*
 * Acts on the X display as a user and as a second application would. Keyboard finds a window by
 * title, gives it the focus and sends key events through XTEST; they go to whatever holds the
 * focus, so `focus_window` comes before `press`. Clipboard owns the CLIPBOARD selection and
 * answers paste requests on its own thread with the text last given to `set_text`, counting each
 * text answer so that a test can wait for a paste to be served.
 */
#include "x_input.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

namespace corvane::guitest {
namespace {

using namespace std::chrono_literals;

// A window that went away between the listing and the call is no failure of
// the test's; Xlib's own handler would end the process.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Empty when the window has no UTF-8 title. The length limit of 1024 counts 32-bit units, so up to
// 4096 bytes are read. The buffer is freed even if its type does not fit.
std::string window_title(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    if (type == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

}  // namespace

Keyboard::Keyboard() {
  display_ = XOpenDisplay(nullptr);
  if (!display_) {
    error_ = "no X display";
    return;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) error_ = "the X server has no XTEST";
  // The handler applies to the whole process, not just this connection, and stays set after this
  // object is gone.
  XSetErrorHandler(ignore_errors);
}

Keyboard::~Keyboard() {
  if (display_) XCloseDisplay(display_);
}

bool Keyboard::focus_window(const std::vector<std::string>& titles, std::chrono::milliseconds timeout) {
  if (!error_.empty()) return false;
  // Polls because the window may not be up yet. The sleep sits in the loop header, so `continue`
  // waits too. With a timeout of zero not even one look is taken.
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) continue;
    std::vector<Window> windows(children, children + count);
    if (children) XFree(children);
    // Without a window manager the application's windows are the root's children.
    for (Window window : windows) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) continue;
      if (std::ranges::find(titles, window_title(display_, window)) == titles.end()) continue;
      // The window is a child of the root, so its position is in screen coordinates: at 100,50
      // with a size of 800x600 the pointer goes to 500,350.
      XTestFakeMotionEvent(display_, -1, attributes.x + attributes.width / 2, attributes.y + attributes.height / 2,
                           CurrentTime);
      XSetInputFocus(display_, window, RevertToParent, CurrentTime);
      XSync(display_, False);
      return true;
    }
  }
  return false;
}

// `key` is an X keysym name such as "Return". Modifiers go down first and come up last: "v" with
// `control` sends Control down, v down, v up, Control up. A modifier left down would alter later
// presses. The display is not checked here, so it must have opened.
void Keyboard::press(const char* key, bool control, bool alt) {
  std::vector<KeyCode> held;
  if (control) held.push_back(XKeysymToKeycode(display_, XK_Control_L));
  if (alt) held.push_back(XKeysymToKeycode(display_, XK_Alt_L));
  KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(key));
  for (KeyCode modifier : held) XTestFakeKeyEvent(display_, modifier, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  for (KeyCode modifier : held) XTestFakeKeyEvent(display_, modifier, False, CurrentTime);
  XSync(display_, False);
}

void Keyboard::rest_pointer_aside() {
  if (!display_) return;
  Screen* screen = DefaultScreenOfDisplay(display_);
  // Coordinates start at 0, so on a 1280x800 screen the far corner is 1279,799.
  XTestFakeMotionEvent(display_, -1, WidthOfScreen(screen) - 1, HeightOfScreen(screen) - 1, CurrentTime);
  XSync(display_, False);
}

// `mutex` guards `content` alone. The other fields are set before the thread starts, and from then
// on the display connection belongs to that thread until it is joined.
struct Clipboard::State {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = None, targets = None, utf8 = None, text = None;
  std::mutex mutex;
  std::string content;
};

Clipboard::Clipboard() : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.display = XOpenDisplay(nullptr);
  if (!s.display) {
    error_ = "no X display";
    return;
  }
  s.window = XCreateSimpleWindow(s.display, DefaultRootWindow(s.display), 0, 0, 1, 1, 0, 0, 0);
  s.clipboard = XInternAtom(s.display, "CLIPBOARD", False);
  s.targets = XInternAtom(s.display, "TARGETS", False);
  s.utf8 = XInternAtom(s.display, "UTF8_STRING", False);
  s.text = XInternAtom(s.display, "TEXT", False);
  XSetSelectionOwner(s.display, s.clipboard, s.window, CurrentTime);
  XSync(s.display, False);
  // Setting the owner reports no result, so the server is asked who owns the selection now.
  if (XGetSelectionOwner(s.display, s.clipboard) != s.window) {
    error_ = "the clipboard could not be taken";
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

Clipboard::~Clipboard() {
  // `serve` sees the flag within about 50 ms when idle. The display may be closed only after the
  // join, as the thread uses it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (state_->display) XCloseDisplay(state_->display);
}

void Clipboard::set_text(const std::string& text) {
  std::lock_guard lock(state_->mutex);
  state_->content = text;
}

// `count` is the number of answers seen before the paste: with 2 passed in, this returns true once
// the third text has been served.
bool Clipboard::wait_served(int count, std::chrono::milliseconds timeout) const {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms))
    if (served_.load() > count) return true;
  return false;
}

void Clipboard::serve() {
  auto& s = *state_;
  pollfd descriptor{ConnectionNumber(s.display), POLLIN, 0};
  while (!stop_) {
    // Checked before polling, because events Xlib has already read into its queue no longer make
    // the socket readable. The short poll lets `stop_` be noticed.
    if (!XPending(s.display)) {
      ::poll(&descriptor, 1, 50);
      continue;
    }
    XEvent event;
    XNextEvent(s.display, &event);
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // A client of the old rules names no property: the target is the property then.
    Atom property = request.property != None ? request.property : request.target;
    bool text = false;
    if (request.target == s.targets) {
      // Xlib takes format 32 data as an array of longs, which is what Atom is.
      Atom offered[] = {s.targets, s.utf8, s.text, XA_STRING};
      XChangeProperty(s.display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 4);
      reply.property = property;
    } else if (request.target == s.utf8 || request.target == s.text || request.target == XA_STRING) {
      std::string content;
      {
        // Copied so that `set_text` is not held up while the X calls run.
        std::lock_guard lock(s.mutex);
        content = s.content;
      }
      // TEXT leaves the encoding to the owner, so it is answered as UTF8_STRING.
      XChangeProperty(s.display, request.requestor, property, request.target == XA_STRING ? XA_STRING : s.utf8, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(content.data()),
                      static_cast<int>(content.size()));
      reply.property = property;
      text = true;
    } else {
      // None tells the requestor that the conversion was refused.
      reply.property = None;
    }
    // Sent after the property is written, since the requestor reads it on this event.
    XSendEvent(s.display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // Counted once the server holds the answer, so a key pressed after the
    // count reaches the pasting window behind it.
    XSync(s.display, False);
    // Requests for TARGETS are not counted, so a paste that asks for them first and then for the
    // text adds one.
    if (text) ++served_;
  }
}

}  // namespace corvane::guitest
