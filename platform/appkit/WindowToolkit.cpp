/*
 * Keeps the table of prepared dialog answers, the screenshot requests and the record of shown
 * dialogs, all behind one mutex so any thread may use them. Also holds the process's installed
 * window toolkit. Answers and screenshot requests are keyed by title in multimaps, so several may
 * wait for one title, and taking one removes it.
 */
#include "appkit/WindowToolkit.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace dialogs {
namespace {

struct Answers {
  std::mutex lock;
  std::multimap<std::string, DialogAnswer> byTitle;
  std::multimap<std::string, std::string> screenshots;
  std::vector<std::string> shown;
};
Answers& answers() {
  static Answers* a = new Answers;  // process lifetime, like the windows that consult it
  return *a;
}

}  // namespace

void answerDialog(const std::string& title, DialogAnswer answer) {
  std::lock_guard<std::mutex> lock(answers().lock);
  answers().byTitle.emplace(title, std::move(answer));
}

std::optional<DialogAnswer> takeDialogAnswer(const std::string& title) {
  std::lock_guard<std::mutex> lock(answers().lock);
  auto it = answers().byTitle.find(title);
  if (it == answers().byTitle.end()) return std::nullopt;
  DialogAnswer a = std::move(it->second);
  answers().byTitle.erase(it);
  return a;
}

bool hasDialogAnswer(const std::string& title) {
  std::lock_guard<std::mutex> lock(answers().lock);
  return answers().byTitle.contains(title);
}

// Splits at ';' and then at the last '=' of each piece, so a title may contain '=' but a button
// may not. "A=OK;B=Cancel" adds two answers. An empty piece, as from a trailing ';', is skipped,
// as is a piece with no '=' or nothing before it. Only the button is set; suppress and file keep
// their defaults.
void readAnswersFromEnvironment() {
  const char* text = std::getenv("MAILHOST_ANSWER_DIALOGS");
  if (!text) return;
  std::string all = text;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string pair = all.substr(start, end - start);
    std::size_t eq = pair.rfind('=');
    if (eq != std::string::npos && eq > 0) {
      DialogAnswer answer;
      answer.button = pair.substr(eq + 1);
      answerDialog(pair.substr(0, eq), answer);
    }
    start = end + 1;
  }
}

void screenshotDialog(const std::string& title, const std::string& path) {
  std::lock_guard<std::mutex> lock(answers().lock);
  answers().screenshots.emplace(title, path);
}

std::optional<std::string> takeDialogScreenshot(const std::string& title) {
  std::lock_guard<std::mutex> lock(answers().lock);
  auto it = answers().screenshots.find(title);
  if (it == answers().screenshots.end()) return std::nullopt;
  std::string path = std::move(it->second);
  answers().screenshots.erase(it);
  return path;
}

std::vector<std::string> shownDialogTitles() {
  std::lock_guard<std::mutex> lock(answers().lock);
  return answers().shown;
}

void recordShownDialog(const std::string& title) {
  std::lock_guard<std::mutex> lock(answers().lock);
  answers().shown.push_back(title);
}

}  // namespace dialogs

namespace windowtoolkit {
namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// toolkit fully built.
std::atomic<WindowToolkit*> gToolkit{nullptr};

}  // namespace

void install(WindowToolkit* toolkit) { gToolkit.store(toolkit, std::memory_order_release); }

WindowToolkit* installed() { return gToolkit.load(std::memory_order_acquire); }

WindowToolkit* started() {
  WindowToolkit* toolkit = gToolkit.load(std::memory_order_acquire);
  // Starts the toolkit on first use, on the calling thread; returns null when start fails.
  return toolkit && (toolkit->isStarted() || toolkit->start()) ? toolkit : nullptr;
}

WindowToolkit* ifStarted() {
  WindowToolkit* toolkit = gToolkit.load(std::memory_order_acquire);
  return toolkit && toolkit->isStarted() ? toolkit : nullptr;
}

}  // namespace windowtoolkit
