# Installation and the Debian package (`cmake --build --preset default --target package`): the
# tool, the PC/SC handler with its reader.conf.d entry, the card profiles for reference (the
# tool embeds them) and the README. The package provides pcsc-ifd-handler, so that the daemon
# installs with this handler alone.

set(VK_PACKAGE_PREFIX /usr)
# Where Debian's daemon keeps drivers named by a reader.conf entry rather than by USB bundles.
set(VK_HANDLER_DIR lib/pcsc/drivers/serial)
set(VK_HANDLER_PATH ${VK_PACKAGE_PREFIX}/${VK_HANDLER_DIR}/libifd-vk7310.so)

install(TARGETS vk7310 RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/profiles/README.md DESTINATION share/vk7310/profiles)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/profiles/ DESTINATION share/vk7310/profiles
        FILES_MATCHING PATTERN "*.json")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/vk7310)

if(TARGET ifd-vk7310)
  install(TARGETS ifd-vk7310 LIBRARY DESTINATION ${VK_HANDLER_DIR} NAMELINK_SKIP)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/reader.conf.in ${PROJECT_BINARY_DIR}/packaging/vk7310 @ONLY)
  # The daemon reads only /etc/reader.conf.d, whatever the prefix.
  install(FILES ${PROJECT_BINARY_DIR}/packaging/vk7310 DESTINATION /etc/reader.conf.d)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vk7310)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Veskarn 7310 developers <vk7310@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Veskarn 7310 smart card reader driver, emulated, for the PC/SC daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "The driver of the Veskarn 7310 PC Card smart card reader, on an emulation
of its platform, its reader and its cards, served to the PC/SC daemon as an
IFD handler; and the vk7310 tool, which drives the same stack with scripts,
a shell and a demonstration.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VK_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS pcscd)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PROVIDES pcsc-ifd-handler)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
