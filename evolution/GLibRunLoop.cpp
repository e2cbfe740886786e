// The platform's main run loop as a source of the default GLib main context, so the plug-in's
// main-queue blocks and timers run inside Evolution's own main loop, between its events.
#include <cmath>
#include <mutex>

#include <glib.h>

#include "EvolutionHost.h"
#include "foundation/RunLoop.h"

namespace evolution {
namespace {

gboolean prepare(GSource*, gint* timeout) {
  if (NSRunLoop::hasPendingBlocks()) {
    *timeout = 0;
    return TRUE;
  }
  const double untilTimer = NSRunLoop::secondsUntilNextTimer();
  if (untilTimer < 0) {
    *timeout = -1;
    return FALSE;
  }
  if (untilTimer <= 0) {
    *timeout = 0;
    return TRUE;
  }
  // A timer due in under a millisecond runs a millisecond late rather than being spun for.
  *timeout = static_cast<gint>(std::ceil(untilTimer * 1000.0));
  return FALSE;
}

gboolean check(GSource*) {
  if (NSRunLoop::hasPendingBlocks()) return TRUE;
  const double untilTimer = NSRunLoop::secondsUntilNextTimer();
  return untilTimer >= 0 && untilTimer <= 0;
}

gboolean dispatch(GSource*, GSourceFunc, gpointer) {
  NSRunLoop::runOnce();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs gFuncs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

// Blocks dispatched from the engine's queues wake the GLib loop.
void wake() { g_main_context_wakeup(nullptr); }

gboolean stopWaiting(gpointer) { return G_SOURCE_REMOVE; }

// One turn of the GLib loop (for anyone who waits on the run loop itself).
void iterate(double maxWaitSeconds) {
  GSource* limit = g_timeout_source_new(static_cast<guint>(std::max(0.0, maxWaitSeconds) * 1000.0));
  g_source_set_callback(limit, stopWaiting, nullptr, nullptr);
  g_source_attach(limit, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
}

const NSRunLoopDriver gDriver = {wake, iterate};

}  // namespace

void attachRunLoopToGLib() {
  static std::once_flag attached;
  std::call_once(attached, [] {
    NSRunLoop::setMainThreadToCurrent();
    GSource* source = g_source_new(&gFuncs, sizeof(GSource));
    g_source_set_name(source, "Mirovia main run loop");
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    NSRunLoop::setDriver(&gDriver);
  });
}

}  // namespace evolution
