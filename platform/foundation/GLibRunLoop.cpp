#include "foundation/GLibRunLoop.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "foundation/RunLoop.h"

namespace glibrunloop {
namespace {

std::atomic<bool> gAttached{false};

// The main run loop as a GLib source: ready when a block waits or a timer is due; otherwise
// it asks GLib to come back when the next timer is due. Blocks dispatched from other threads
// wake the GLib loop through the driver below.
gboolean runLoopPrepare(GSource*, gint* timeout) {
  if (NSRunLoop::hasPendingBlocks()) {
    *timeout = 0;
    return TRUE;
  }
  double untilTimer = NSRunLoop::secondsUntilNextTimer();
  if (untilTimer < 0) {
    *timeout = -1;
    return FALSE;
  }
  if (untilTimer <= 0) {
    *timeout = 0;
    return TRUE;
  }
  // A timer due in under a millisecond is run a millisecond late rather than spun for.
  *timeout = static_cast<gint>(std::ceil(untilTimer * 1000.0));
  return FALSE;
}

gboolean runLoopCheck(GSource*) {
  if (NSRunLoop::hasPendingBlocks()) return TRUE;
  double untilTimer = NSRunLoop::secondsUntilNextTimer();
  return untilTimer >= 0 && untilTimer <= 0;
}

gboolean runLoopDispatch(GSource*, GSourceFunc, gpointer) {
  NSRunLoop::runOnce();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs gRunLoopFuncs = {runLoopPrepare, runLoopCheck, runLoopDispatch, nullptr, nullptr, nullptr};

void wakeGLib() { g_main_context_wakeup(nullptr); }

gboolean stopWaiting(gpointer) { return G_SOURCE_REMOVE; }

void iterateGLib(double maxWaitSeconds) {
  // The time-out only bounds the wait; whatever is ready runs in this turn.
  GSource* limit = g_timeout_source_new(static_cast<guint>(std::max(0.0, maxWaitSeconds) * 1000.0));
  g_source_set_callback(limit, stopWaiting, nullptr, nullptr);
  g_source_attach(limit, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
}

const NSRunLoopDriver gDriver = {wakeGLib, iterateGLib};

}  // namespace

void attachToDefaultContext() {
  if (gAttached.exchange(true)) return;
  GSource* source = g_source_new(&gRunLoopFuncs, sizeof(GSource));
  g_source_set_name(source, "main run loop");
  // Modal loops run inside blocks and timers; the run loop must keep running in them.
  g_source_set_can_recurse(source, TRUE);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  NSRunLoop::setDriver(&gDriver);
}

bool isAttached() { return gAttached.load(); }

}  // namespace glibrunloop
