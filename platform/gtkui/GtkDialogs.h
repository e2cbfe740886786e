#pragma once
// The GTK halves of the model's modal things (appkit/WindowToolkit.h): what GtkUI's toolkit
// answers when the model asks it to show an alert, an open panel or the picture taker, or for
// the desktop's icon of a file. Only the toolkit calls these.
//
// Threads: main thread only; the camera runs on GStreamer's threads and hands its frame over.
#include <string>

#include "appkit/WindowToolkit.h"

namespace gtkui {

AlertAnswer runAlert(const AlertOnScreen& alert);
void beginOpenPanel(OpenPanelOnScreen panel);
void beginPictureTaker(PictureTakerOnScreen sheet);
bool hasCamera();
NSImageRef iconForFile(const std::string& path, int pixels);

}  // namespace gtkui
