// mailhost's window on a 10,000-message mailbox (run under a display, for example
// `tests/support/with-display build/default/bench/bench_gui`):
//   BM_FirstFrame   read the mailbox, build the viewer and its window, show it, ask every row
//                   to draw, until the window's first frame is painted (the bundle is loaded
//                   once beforehand, with the example contacts and the web sources offline)
//   BM_ScrollPage   scroll the settled list by one page until that frame is painted; the time
//                   is the frame's work (layout, binding the new rows, drawing), and the
//                   counter `wall_ms` the time from the scroll to the painted frame, which
//                   includes waiting for the frame clock's next tick
//   BM_FilterRows   type a word into the search field of the settled list (10,000 rows) until
//                   the list shows the matching rows and that frame is painted; the time is
//                   the filtering plus the frame's work, not the search field's typing delay
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Commands.h"
#include "HostClasses.h"
#include "Mailbox.h"
#include "MessageList.h"
#include "ViewerWindow.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/PropertyList.h"
#include "foundation/RunLoop.h"
#include "gtkui/GtkUI.h"
#include "host/MRVHostInterface.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 10000;
constexpr int kSenders = 2000;

std::string gMailbox;

void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  char pattern[] = "/tmp/mrv-bench-gui.XXXXXX";
  std::string home = mkdtemp(pattern);
  setenv("HOME", home.c_str(), 1);
  NSUserDefaults::standardUserDefaults().reload();
  fs::create_directories(fs::path(home) / ".local/share");
  fs::copy(fs::path(MRV_SOURCE_DIR) / "examples/contacts", fs::path(home) / ".local/share/contacts",
           fs::copy_options::recursive);
  auto& defaults = NSUserDefaults::standardUserDefaults();
  for (const char* key : {"MRVGravatarURL", "MRVAvatarsIoURL", "MRVFlickrAPIURL", "MRVFlickrWebURL",
                          "MRVGoogleProfilesURL", "MRVGooglePlusURL", "MRVFacebookURL", "MRVFacebookGraphURL"})
    defaults.setObject(PlistValue(std::string("http://127.0.0.1:9")), key);
  defaults.setBool(false, "MRVUseCompany");
  // The plug-in's first-start dialogs would wait for a person; the window is measured here.
  for (const char* key : {"MiroviaShowedWelcome", "MPTSuppressMissingMPMAlert", "VelorimDontAskForPlugins"})
    defaults.setBool(true, key);

  gMailbox = home + "/big.mbox";
  std::ofstream box(gMailbox);
  const char* names[] = {"ana.lima@example.com", "zoe.mueller@example.org", "priya.raman@example.net"};
  for (int i = 0; i < kMessages; ++i) {
    int s = i % kSenders;
    std::string address = s < 3 ? names[s] : "person" + std::to_string(s) + "@example.com";
    box << "From sender@example.invalid Mon Mar  3 09:00:00 2025\n"
        << "From: Person " << s << " <" << address << ">\nTo: me@example.org\nSubject: Message number " << i
        << "\nDate: Mon, 03 Mar 2025 09:00:00 +0000\n\nBody of message " << i << ".\n\n";
  }
  box.close();

  if (!gtkui::start()) {
    std::cerr << "bench_gui: no display (run it under tests/support/with-display)\n";
    std::exit(1);
  }
  mailhost::startApplication();
  if (mailhost::startBundle(MRV_BUNDLE_PATH, std::cerr)) std::exit(1);
}

void settle() {
  mailhost::runUntilSettled(mailhost::startApplication(), 60, 0.2, {});
}

void BM_FirstFrame(benchmark::State& state) {
  prepare();
  auto& app = mailhost::startApplication();
  for (auto _ : state) {
    auto start = Steady::now();
    mailhost::Mailbox box = mailhost::readMailbox(gMailbox);
    mailhost::MessageViewer& viewer = app.addViewer(box.messages);
    auto window = std::make_unique<mailhost::ViewerWindow>(app, viewer, "Inbox");
    window->present();
    RTObject* view = msgSend<MRVHost::TableView>(msgSend<MRVHost::TableManager>(&viewer, MRVHost::selTableManager()),
                                                 MRVHost::selTableView());
    msgSend<MRVHost::ReloadData>(view, MRVHost::selReloadData());
    NSRunLoop::runUntil([&] { return window->hasDrawnFirstFrame(); }, 30);
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
    if (!window->hasDrawnFirstFrame()) state.SkipWithError("no frame");
    settle();
    window.reset();
  }
}
BENCHMARK(BM_FirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

struct FrameTimes {
  Steady::time_point before, after;
  bool painted = false;
};

void BM_ScrollPage(benchmark::State& state) {
  prepare();
  auto& app = mailhost::startApplication();
  mailhost::Mailbox box = mailhost::readMailbox(gMailbox);
  mailhost::MessageViewer& viewer = app.addViewer(box.messages);
  mailhost::ViewerWindow window(app, viewer, "Inbox");
  window.present();
  RTObject* view = msgSend<MRVHost::TableView>(msgSend<MRVHost::TableManager>(&viewer, MRVHost::selTableManager()),
                                               MRVHost::selTableView());
  msgSend<MRVHost::ReloadData>(view, MRVHost::selReloadData());
  NSRunLoop::runUntil([&] { return window.hasDrawnFirstFrame(); }, 30);
  settle();
  gtkui::runUntilIdle(5);

  GdkFrameClock* clock = gtk_widget_get_frame_clock(window.window());
  FrameTimes times;
  gulong b = g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                                static_cast<FrameTimes*>(d)->before = Steady::now();
                              }), &times);
  gulong a = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                                auto* t = static_cast<FrameTimes*>(d);
                                t->after = Steady::now();
                                t->painted = true;
                              }), &times);
  GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(window.scroller()));
  double wall = 0;
  for (auto _ : state) {
    double next = gtk_adjustment_get_value(adj) + gtk_adjustment_get_page_size(adj);
    if (next + gtk_adjustment_get_page_size(adj) > gtk_adjustment_get_upper(adj)) next = 0;
    times.painted = false;
    auto start = Steady::now();
    gtk_adjustment_set_value(adj, next);
    NSRunLoop::runUntil([&] { return times.painted; }, 5);
    wall += std::chrono::duration<double, std::milli>(times.after - start).count();
    state.SetIterationTime(std::chrono::duration<double>(times.after - times.before).count());
  }
  state.counters["wall_ms"] = benchmark::Counter(wall / static_cast<double>(state.iterations()));
  g_signal_handler_disconnect(clock, a);
  g_signal_handler_disconnect(clock, b);
}
BENCHMARK(BM_ScrollPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_FilterRows(benchmark::State& state) {
  prepare();
  auto& app = mailhost::startApplication();
  mailhost::Mailbox box = mailhost::readMailbox(gMailbox);
  mailhost::MessageViewer& viewer = app.addViewer(box.messages);
  mailhost::ViewerWindow window(app, viewer, "Inbox");
  window.present();
  NSRunLoop::runUntil([&] { return window.hasDrawnFirstFrame(); }, 30);
  settle();
  gtkui::runUntilIdle(5);

  GdkFrameClock* clock = gtk_widget_get_frame_clock(window.window());
  FrameTimes times;
  gulong a = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                                auto* t = static_cast<FrameTimes*>(d);
                                t->after = Steady::now();
                                t->painted = true;
                              }), &times);
  GtkWidget* search = window.searchEntry();
  // A word most rows lack, then none again: each turn filters the whole list.
  const char* words[] = {"person17", ""};
  int turn = 0;
  std::size_t shown = 0;
  for (auto _ : state) {
    const char* word = words[turn++ % 2];
    times.painted = false;
    auto start = Steady::now();
    gtk_editable_set_text(GTK_EDITABLE(search), word);
    // What the field's typing delay would send: the filter runs now.
    g_signal_emit_by_name(search, "search-changed");
    shown = window.visibleRows();
    NSRunLoop::runUntil([&] { return times.painted; }, 5);
    state.SetIterationTime(std::chrono::duration<double>(times.after - start).count());
  }
  state.counters["rows_shown_last"] = benchmark::Counter(static_cast<double>(shown));
  g_signal_handler_disconnect(clock, a);
}
BENCHMARK(BM_FilterRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
