#pragma once
// The model's windows on the screen: installed by gtkui::start, it makes a GTK window for an
// NSWindow when it is ordered front, and a widget for every view of its content (views at
// their frames, in flipped coordinates). Each view and window gets a peer that keeps the
// widget in step with the model; user input goes back through the model's user-action calls
// (performClick, takeValueFromUser, chooseItemAtIndex, clickRow, performClose), so bindings and
// actions run as they do for a person.
//
// Text fields that do not edit, and table rows, are drawn by their cells: the text goes where
// the cell's drawingRectForBounds puts it, so a cell class that centres its text vertically
// really draws it centred. Sheets are attached to their parent (transient-for and modal);
// windows above the normal level are modal to the window in use (GTK 4 has no stacking levels).
//
// Threads: main thread only.
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
class NSView;
class NSWindow;

namespace gtkui {

void installWindowRealizer();
// The GTK widget showing the view, or null while it is not on the screen.
GtkWidget* widgetForView(const NSView& view);
// The GTK window showing the model window, or null while it is not on the screen.
GtkWindow* gtkWindowFor(const NSWindow& window);

}  // namespace gtkui
