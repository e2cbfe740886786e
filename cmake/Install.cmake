# `make install` (cmake --install): mailhost in bin/, the platform libraries and mailhost's
# own (with its window module) in lib/mirovia/, the bundle in share/mirovia/ (where mailhost
# searches the XDG data directories), a desktop entry (the applications menu's launcher, also the handler of mirovia: links) with its
# icon, and the manual page. The entry is named after the host
# application's bundle identifier, the name under which the plug-in finds mailhost when it
# makes it the handler of its URL scheme.
set(MRV_INSTALL_LIB_DIR lib/mirovia)
set(MRV_INSTALL_BUNDLE_DIR share/mirovia/Mirovia.mailbundle)

# The platform, its window toolkit, and mailhost's own libraries (the window module is loaded
# from beside mailhostlib) find each other in the same folder.
install(TARGETS mrvplatform mrvgtk LIBRARY DESTINATION ${MRV_INSTALL_LIB_DIR})
set_target_properties(mrvgtk PROPERTIES INSTALL_RPATH "$ORIGIN")
if(TARGET mailhostlib)
  set_target_properties(mailhostlib mailhostgui PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS mailhostlib mailhostgui LIBRARY DESTINATION ${MRV_INSTALL_LIB_DIR})
endif()
if(TARGET mailhost)
  set_target_properties(mailhost PROPERTIES INSTALL_RPATH "$ORIGIN/../${MRV_INSTALL_LIB_DIR}")
  install(TARGETS mailhost RUNTIME DESTINATION bin)
endif()
if(TARGET Mirovia)
  # Contents/Linux is five levels below the prefix.
  set_target_properties(Mirovia PROPERTIES INSTALL_RPATH "$ORIGIN/../../../../../${MRV_INSTALL_LIB_DIR}")
  install(TARGETS Mirovia LIBRARY DESTINATION ${MRV_INSTALL_BUNDLE_DIR}/Contents/Linux)
  install(FILES ${MRV_BUNDLE_DIR}/Contents/Info.plist DESTINATION ${MRV_INSTALL_BUNDLE_DIR}/Contents)
  install(DIRECTORY ${MRV_BUNDLE_DIR}/Contents/Resources DESTINATION ${MRV_INSTALL_BUNDLE_DIR}/Contents)
endif()
# The desktop starts the handler by its Exec line and ignores an entry whose program is not on
# its PATH, so the entry names the installed program by its full path.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/data/com.apple.mail.desktop\" entry)
  string(REPLACE \"Exec=mailhost \" \"Exec=\\\"\${CMAKE_INSTALL_PREFIX}/bin/mailhost\\\" \" entry \"\${entry}\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/com.apple.mail.desktop\" \"\${entry}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/com.apple.mail.desktop\")
")
install(FILES ${PROJECT_SOURCE_DIR}/data/mailhost.1 DESTINATION share/man/man1)
# The applications menu shows the entry with this icon (Icon=mailhost).
install(FILES ${PROJECT_SOURCE_DIR}/data/mailhost.svg DESTINATION share/icons/hicolor/scalable/apps)
