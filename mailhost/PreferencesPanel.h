#pragma once
// The host's preferences window on the screen: a toolbar with one button per pane (the
// controller's toolbar items, in order, including any a plug-in inserted) and the selected
// pane below it. The host's own "Viewing" pane holds the option to show contact pictures in
// message lists; a plug-in's pane (registered with addPreferenceNamed:owner:) is asked
// `willBeDisplayed` and `imageForPreferenceNamed:` as the host asks it, and its view shown.
//
// The window follows the controller: shown when the host shows its preferences, closed when
// anyone closes them (the plug-in's close action included).
//
// Threads: main thread only.
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace mailhost {

class PreferencesController;

// The host pane that holds the contact pictures option, and the option's label.
inline constexpr const char* kViewingPaneName = "Viewing";
inline constexpr const char* kShowContactPhotosLabel = "Show contact photos in the message list";

class PreferencesPanel {
 public:
  explicit PreferencesPanel(PreferencesController& controller);
  ~PreferencesPanel();
  PreferencesPanel(const PreferencesPanel&) = delete;
  PreferencesPanel& operator=(const PreferencesPanel&) = delete;

  GtkWidget* window() const;
  // Shows the pane with that toolbar identifier; false when there is none.
  bool selectPane(const std::string& identifier);
  std::string selectedPane() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mailhost
