#include "shell/gtk/egl_vendors.hpp"

#include <EGL/egl.h>
#include <dlfcn.h>

#include <cstdlib>

namespace corvane {

void offer_no_egl_vendors() {
  constexpr const char* vendor_files = "__EGL_VENDOR_LIBRARY_FILENAMES";
  if (std::getenv(vendor_files) || std::getenv("__EGL_VENDOR_LIBRARY_DIRS")) return;
  // Opened, not linked: the toolkit opens the same library later and finds
  // its vendor list already read. It stays open for that.
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return;
  auto query = reinterpret_cast<decltype(&eglQueryString)>(dlsym(egl, "eglQueryString"));
  if (!query) return;
  if (setenv(vendor_files, "/dev/null", 1) != 0) return;
  // The client extensions are gathered from every vendor, so this call
  // reads the vendor list.
  query(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  unsetenv(vendor_files);
}

}  // namespace corvane
