# What the executable's resources carry elsewhere becomes, on a Linux
# desktop, a desktop entry named after the application identifier and the
# application picture in the hicolor icon theme.
set(SOLVANE_IDENTIFIER "duro.morvek.solvane")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/solvane.desktop.in
               ${PROJECT_BINARY_DIR}/generated/${SOLVANE_IDENTIFIER}.desktop @ONLY)
include(GNUInstallDirs)
install(FILES ${PROJECT_BINARY_DIR}/generated/${SOLVANE_IDENTIFIER}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
set(icon_theme ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${PROJECT_SOURCE_DIR}/icons/32x32.png DESTINATION ${icon_theme}/32x32/apps
        RENAME ${SOLVANE_IDENTIFIER}.png)
install(FILES ${PROJECT_SOURCE_DIR}/icons/128x128.png DESTINATION ${icon_theme}/128x128/apps
        RENAME ${SOLVANE_IDENTIFIER}.png)
# The 256 image exists only inside icon.ico; the build decodes it anyway, so
# the same decoder writes it out as a PNG for the theme.
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/generated/icon-256.png
  COMMAND solvane_context_generator png256 ${PROJECT_BINARY_DIR}/generated/icon-256.png
          --ico ${PROJECT_SOURCE_DIR}/icons/icon.ico
  DEPENDS solvane_context_generator ${PROJECT_SOURCE_DIR}/icons/icon.ico
  VERBATIM)
add_custom_target(solvane_icon_256 ALL DEPENDS ${PROJECT_BINARY_DIR}/generated/icon-256.png)
install(FILES ${PROJECT_BINARY_DIR}/generated/icon-256.png DESTINATION ${icon_theme}/256x256/apps
        RENAME ${SOLVANE_IDENTIFIER}.png)
