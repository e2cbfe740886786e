#pragma once
// The pane's Directory… sheet: the company directory the directory source asks (server
// address, base, bind name, StartTLS, and whether a password may go unencrypted) and the bind
// password, which Save puts into the desktop's secret store, never into the settings file.
// Test asks the server with what the sheet shows and says in words what it answered: how many
// people it found, that it refused the bind, or that it could not be reached.
//
// The sheet is the interface file "MiroviaDirectorySheet" with this object as its owner; its
// fields are found by their identifiers.
//
// Threads: main thread. Test's query runs on a thread of its own; its answer comes back on the
// main queue (to a sheet that may have gone by then: it is then dropped).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSWindow.h"
#include "directory/ODDirectory.h"
#include "foundation/NSObject.h"

class NSControl;

class MRVDirectorySheet : public NSObject {
 public:
  static constexpr const char* kNibName = "MiroviaDirectorySheet";
  // Test counts people up to this many.
  static constexpr std::int64_t kMostPeopleCounted = 1000;

  static RTClass* runtimeClass();
  // A sheet with its interface loaded and its fields filled from the settings (nullptr when
  // the interface file cannot be loaded).
  static std::shared_ptr<MRVDirectorySheet> create();
  MRVDirectorySheet();

  NSWindowRef window() const { return window_; }
  // The words under the Test button (empty until something was tested or refused).
  std::string answer() const;
  bool isTesting() const { return testing_; }

  // ---- Actions ----
  // Writes the settings and stores a typed password in the secret store, forgets the directory
  // source's pictures so the directory is asked anew, and ends the sheet. When the secret
  // store refuses the password, nothing is written and the answer says why.
  void save(RTObject* sender);
  void cancel(RTObject* sender);
  // Asks the directory with what the sheet shows; the answer arrives later (isTesting).
  void test(RTObject* sender);

  // The words for what a people query answered (the count, or the error).
  static std::string describe(const std::optional<std::size_t>& people, const NSError& error);

  const KVPropertyTable& keyValueProperties() const override;

 private:
  void fill();
  ODConfiguration shown() const;
  NSControl* control(const char* identifier) const;
  void setAnswer(const std::string& text);
  void end();

  NSWindowRef window_;
  std::vector<NSObjectRef> topLevelObjects_;
  bool testing_ = false;
};
