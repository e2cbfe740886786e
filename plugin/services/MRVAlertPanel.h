#pragma once
// The plug-in's modal alerts: a title, a message, up to three buttons and the plug-in's icon,
// raised to the pop-up menu level (above ordinary, floating and modal-panel windows) and run
// modally. The check box variant adds "do not show this again": its state is kept in the user
// settings under the title exactly as passed (a localised title is its own key), and once it
// was ticked the alert is skipped altogether.
//
// The message is `format` filled with `arguments` as MRVFormatWithObjects fills it ("%@", "%1$@",
// "%%"). The filled message is shown as it is, so percent signs inside an argument ("%d") stay
// literal.
//
// Threads: main thread only; both calls block it until the user answers.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSAlert.h"

// Result codes.
inline constexpr long MRVAlertDefaultReturn = 1;
inline constexpr long MRVAlertAlternateReturn = 0;
inline constexpr long MRVAlertOtherReturn = -1;
inline constexpr long MRVAlertSuppressedReturn = -2;  // check box variant: skipped, nothing shown

// The window level key of the alerts (the pop-up menu level).
inline constexpr std::int32_t kMRVAlertWindowLevelKey = 11;

using MRVAlertButton = std::optional<std::string>;  // nullopt: no such button

// Shows the alert and answers 1 (default), 0 (alternate) or -1 (other). An absent default
// title gives the platform's default button.
long MRVRunAlertPanel(const std::string& title, const std::string& format, MRVAlertButton defaultButton,
                      MRVAlertButton alternateButton, MRVAlertButton otherButton,
                      const std::vector<std::string>& arguments = {});

// As MRVRunAlertPanel with the suppression check box; -2 at once, showing nothing, when the
// settings hold YES under `title`. After the alert the box's state is written under `title`.
long MRVRunAlertPanelWithCheckbox(const std::string& title, const std::string& format, MRVAlertButton defaultButton,
                                  MRVAlertButton alternateButton, MRVAlertButton otherButton,
                                  const std::vector<std::string>& arguments = {});

// The alert both calls run, made but not shown: message, buttons, icon and level.
std::shared_ptr<NSAlert> MRVMakeAlertPanel(const std::string& title, const std::string& format,
                                           MRVAlertButton defaultButton, MRVAlertButton alternateButton,
                                           MRVAlertButton otherButton, const std::vector<std::string>& arguments);
