# Install rules and the Debian package of the agent (CPack DEB). Only the device's share goes in: the
# agent, its systemd unit, the environment file, its manual page, the README, the copyright file and
# the changelog; the development server, the sample apps and the tests have no install rules.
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
# The compilers' version notes (.comment) are no use on a device; the package's strip keeps them.
if(CMAKE_OBJCOPY)
  install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/tovra/tovra\" COMMAND_ERROR_IS_FATAL ANY)")
endif()
install(FILES ${CMAKE_BINARY_DIR}/deploy/tovra-link DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tovra)
install(FILES ${CMAKE_BINARY_DIR}/deploy/tovra.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/tovra.env DESTINATION /etc/tovra
        PERMISSIONS OWNER_READ OWNER_WRITE)
# The trust directory of release keys, shipped empty but for its README: an operator adds keys, and
# a build with -DTOVRA_TRUST_DIR=/etc/tovra/trust (scripts/package.sh) reads them by default.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/trust/README DESTINATION /etc/tovra/trust)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# tovra(1): its options, exit statuses, signals and key come from the README's sections of those
# names (deploy/man/manpage.awk). The uncompressed page stays in the build tree for `man ./tovra.1`.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/tovra.1 ${CMAKE_BINARY_DIR}/tovra.1.gz
  COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${CMAKE_SOURCE_DIR}/deploy/man/tovra.1.in
          -DREADME=${CMAKE_SOURCE_DIR}/README.md -DOUT=${CMAKE_BINARY_DIR}/tovra.1
          -DVERSION=${PROJECT_VERSION} -DDATE=${TOVRA_RELEASE_DATE} -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/deploy/man/tovra.1.in ${CMAKE_SOURCE_DIR}/README.md
          ${CMAKE_SOURCE_DIR}/deploy/man/manpage.awk ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
  VERBATIM)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/deploy/changelog.gz
  COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh ${TOVRA_CHANGELOG} ${CMAKE_BINARY_DIR}/deploy/changelog.gz
  DEPENDS ${TOVRA_CHANGELOG}
  VERBATIM)
# What the package carries beside the agent that the build makes (scripts/package.sh builds both).
add_custom_target(package_files ALL DEPENDS ${CMAKE_BINARY_DIR}/tovra.1.gz ${CMAKE_BINARY_DIR}/deploy/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/tovra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/debian/copyright ${CMAKE_BINARY_DIR}/deploy/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Where the package is right against lintian's defaults on purpose; each override says why.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME tovra)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# An image that ships its own build of the package names itself here.
set(TOVRA_MAINTAINER "tovra maintainers <tovra-maintainers@lists.tovra.dev>" CACHE STRING
    "Maintainer field of the Debian package (name <address>)")
set(CPACK_PACKAGE_CONTACT "${TOVRA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOVRA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sync agent that keeps a device's applications in step with a manifest")
set(CPACK_PACKAGE_DESCRIPTION [[
tovra keeps the applications of a Linux edge device in step with a manifest
published by a remote manifest server. It installs only files that verify
against their SHA-256 checksums, rolls back a failed swap, throttles failing
downloads, keeps guarded applications running and replaces itself when the
manifest carries a new version of the agent.

The package holds the agent, its systemd unit and a root-only environment file
for the signing key and the options. The service is neither enabled nor
started until it has been configured.]])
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
