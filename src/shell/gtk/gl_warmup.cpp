#include "shell/gtk/gl_warmup.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <thread>

namespace corvane {
namespace {

// libEGL is opened, not linked: a program that never draws with GL (the
// user's GDK_GL or WebKit switches) pays nothing for it before main().
struct Egl {
  void* library = nullptr;
  PFNEGLGETPLATFORMDISPLAYEXTPROC get_platform_display = nullptr;
  decltype(&eglInitialize) initialize = nullptr;
  decltype(&eglTerminate) terminate = nullptr;
  decltype(&eglReleaseThread) release_thread = nullptr;
};

Egl open_egl() {
  Egl egl;
  egl.library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl.library) return egl;
  auto lookup = reinterpret_cast<decltype(&eglGetProcAddress)>(dlsym(egl.library, "eglGetProcAddress"));
  if (lookup)
    egl.get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(lookup("eglGetPlatformDisplayEXT"));
  egl.initialize = reinterpret_cast<decltype(egl.initialize)>(dlsym(egl.library, "eglInitialize"));
  egl.terminate = reinterpret_cast<decltype(egl.terminate)>(dlsym(egl.library, "eglTerminate"));
  egl.release_thread = reinterpret_cast<decltype(egl.release_thread)>(dlsym(egl.library, "eglReleaseThread"));
  return egl;
}

}  // namespace

struct GlWarmup::State {
  Egl egl;
  EGLDisplay display = EGL_NO_DISPLAY;
  std::thread thread;
};

GlWarmup::GlWarmup() : state_(std::make_unique<State>()) {
  state_->thread = std::thread([state = state_.get()] {
    state->egl = open_egl();
    auto& egl = state->egl;
    if (!egl.get_platform_display || !egl.initialize || !egl.terminate || !egl.release_thread) return;
    // A display with no window system loads the same driver the web
    // context's display does, and needs no connection of its own.
    EGLDisplay display = egl.get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) return;
    if (egl.initialize(display, nullptr, nullptr))
      state->display = display;
    egl.release_thread();
  });
}

GlWarmup::~GlWarmup() {
  state_->thread.join();
  auto& egl = state_->egl;
  if (state_->display != EGL_NO_DISPLAY) egl.terminate(state_->display);
  // The library stays: unloading it would throw away what was loaded.
}

}  // namespace corvane
