#pragma once
// The main run loop inside a GLib main loop: attaching makes it one source of the default
// GLib main context, so main-queue blocks and timers run whenever that context turns (a
// window toolkit's loop, or a host program's own GLib loop), nested modal loops included; and
// every NSRunLoop::runUntil turns the GLib context instead of waiting by itself, so the host's
// other sources stay alive while anyone waits for the main run loop.
//
// Threads: attach on the main thread (the thread that turns the default context). Blocks
// dispatched from other threads wake the context.
namespace glibrunloop {

// Attaches once; later calls do nothing.
void attachToDefaultContext();
bool isAttached();

}  // namespace glibrunloop
