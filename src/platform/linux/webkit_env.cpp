#include "platform/linux/webkit_env.h"

#include <cstdlib>

#include "platform/linux/linux_platform.h"

namespace tovren::platform {

namespace {

// The program's own process draws its windows with cairo; the pages are drawn by the web engine's web
// processes, which keep the graphics driver. Without these two settings the toolkit's GL probe and the
// web engine's EGL display each load the driver stack into this process as well (with the software
// rasteriser: its compiler and ~10 MB of relocated data) although nothing here renders with it; the
// engine then hands its pages over in shared memory. They are set before any thread starts and taken out
// again once the toolkit and the engine have read them, so that no child process inherits them. A value
// the user set is left alone.
struct OwnSetting {
  const char* name;
  const char* value;
  bool ours = false;
};
OwnSetting g_toolkit_gl{"GDK_GL", "disable"};
// An EGL vendor list naming no vendor: the engine's EGL display in this process finds no driver.
OwnSetting g_engine_egl{"__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/tovren-desktop-no-egl-vendor.json"};

void take_out(OwnSetting& setting) {
  if (!setting.ours) return;
  // Removing a name shifts the environment in place; nothing is freed under a concurrent reader.
  unsetenv(setting.name);
  setting.ours = false;
}

}  // namespace

void take_out_toolkit_gl() { take_out(g_toolkit_gl); }

void take_out_engine_egl() { take_out(g_engine_egl); }

void prepare_linux_process() {
  for (OwnSetting* setting : {&g_toolkit_gl, &g_engine_egl}) {
    if (std::getenv(setting->name)) continue;
    setting->ours = setenv(setting->name, setting->value, 0) == 0;
  }
  // The web engine's periodic memory probe only matters for browsers with many pages.
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

}  // namespace tovren::platform
