# Install rules and the Debian package of the agent (CPack DEB). Only the device's share goes in: the
# agent, its systemd unit, the environment file and the README; the development server, the sample
# apps and the tests have no install rules.
#
# CPack rather than a debian/ directory: the package comes from the same configured build as the
# binary it carries (production or loopback settings, native or cross), with the version of project()
# and without a second build system to keep in step.
# The package always installs under /usr (the unit names its paths); a plain `cmake --install`
# defaults to the same prefix.
set(TOVRA_PACKAGE_PREFIX /usr)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${TOVRA_PACKAGE_PREFIX} CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

# The agent lives in a directory of its own: the self-update writes its ".new" and ".backup" files
# beside the executable, and the service may write there and nowhere else under /usr.
set(TOVRA_AGENT_DIR ${TOVRA_PACKAGE_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/tovra)
set(TOVRA_AGENT_PATH ${TOVRA_AGENT_DIR}/tovra)
set(TOVRA_ENV_FILE /etc/tovra/tovra.env)
set(TOVRA_DOC_DIR ${TOVRA_PACKAGE_PREFIX}/${CMAKE_INSTALL_DOCDIR})
configure_file(${CMAKE_SOURCE_DIR}/deploy/systemd/tovra.service.in ${CMAKE_BINARY_DIR}/deploy/tovra.service @ONLY)
file(CREATE_LINK ../libexec/tovra/tovra ${CMAKE_BINARY_DIR}/deploy/tovra-link SYMBOLIC)

install(TARGETS tovra RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tovra)
install(FILES ${CMAKE_BINARY_DIR}/deploy/tovra-link DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tovra)
install(FILES ${CMAKE_BINARY_DIR}/deploy/tovra.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/tovra.env DESTINATION /etc/tovra
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tovra maintainers <tovra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sync agent that keeps a device's applications in step with a manifest")
set(CPACK_PACKAGING_INSTALL_PREFIX ${TOVRA_PACKAGE_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The binary is stripped in the package; the build tree keeps its symbols.
set(CPACK_STRIP_FILES ON)
include(CPack)
