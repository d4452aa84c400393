# The Debian package of the agent: `cpack -G DEB` in the build folder makes
# ferrolux-agent_<version>_amd64.deb (scripts/release.sh does it). Linux builds only; the install
# rules put the files where the package has them:
#   /usr/bin/ferrolux-agent                          the program, stripped
#   /usr/share/man/man1/ferrolux-agent.1.gz          made from `ferrolux-agent -h` and the README
#   /usr/share/doc/ferrolux-agent/{copyright,changelog.gz}
#   /lib/systemd/system/ferrolux-agent{,@}.service   the units
#   /etc/ferrolux-agent/agent.env                    mode 0600, every line commented
#   /etc/default/ferrolux-agent                      the package's own setting (the drain's bound)
#   /usr/lib/ferrolux-agent/drain-agents             the drain of the running agents on upgrade
#                                                    and removal
#   /usr/share/lintian/overrides/ferrolux-agent      the deliberate exceptions, with reasons
# The maintainer scripts in packaging/debian make and remove the ferrolux user.
set(FX_PKG ${CMAKE_SOURCE_DIR}/packaging)
# Packaging builds the agent and its pages only (scripts/release.sh builds those targets), not the
# tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The manual page, made again when the program or the README changes.
set(FX_MANPAGE ${CMAKE_BINARY_DIR}/packaging/ferrolux-agent.1)
add_custom_command(
  OUTPUT ${FX_MANPAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${FX_PKG}/manpage.sh $<TARGET_FILE:ferrolux-agent> ${CMAKE_SOURCE_DIR}/README.md
          ${PROJECT_VERSION} ${FX_MANPAGE}
  COMMAND gzip -9nf ${FX_MANPAGE}
  DEPENDS ferrolux-agent ${FX_PKG}/manpage.sh ${CMAKE_SOURCE_DIR}/README.md
  COMMENT "Manual page ferrolux-agent(1)"
  VERBATIM)
# The Debian changelog of the package; its newest entry names the version being packaged.
set(FX_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_command(
  OUTPUT ${FX_CHANGELOG}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${CMAKE_COMMAND} -E copy ${FX_PKG}/debian/changelog ${FX_CHANGELOG}
  COMMAND gzip -9nf ${FX_CHANGELOG}
  DEPENDS ${FX_PKG}/debian/changelog
  VERBATIM)
add_custom_target(ferrolux-agent-docs ALL DEPENDS ${FX_MANPAGE}.gz ${FX_CHANGELOG}.gz)

install(TARGETS ferrolux-agent RUNTIME DESTINATION bin)
install(FILES ${FX_MANPAGE}.gz DESTINATION share/man/man1)
install(FILES ${FX_PKG}/copyright ${FX_CHANGELOG}.gz DESTINATION share/doc/ferrolux-agent)
install(FILES ${FX_PKG}/systemd/ferrolux-agent.service ${FX_PKG}/systemd/ferrolux-agent@.service
        DESTINATION /lib/systemd/system)
install(FILES ${FX_PKG}/agent.env DESTINATION /etc/ferrolux-agent
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${FX_PKG}/debian/default DESTINATION /etc/default RENAME ferrolux-agent)
install(PROGRAMS ${FX_PKG}/debian/drain-agents DESTINATION lib/ferrolux-agent)
install(FILES ${FX_PKG}/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME ferrolux-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrolux-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ferrolux")
set(CPACK_PACKAGE_CONTACT "Ferrolux maintainers <maintainers@ferrolux.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "build agent of the Ferrolux CI/CD service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description; dpkg puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The agent registers with a Ferrolux control plane, claims build jobs,\n"
    "checks the repository out with git, runs each step in a throw-away docker\n"
    "container or in the host shell, streams masked build logs, keeps a\n"
    "per-pipeline cache, uploads artifacts, can deploy over ssh, and reports\n"
    "the outcome.\n"
    ".\n"
    "The package runs it as the ferrolux system user under systemd\n"
    "(ferrolux-agent.service), or several agents on one machine through the\n"
    "template unit ferrolux-agent@.service.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# The shared libraries' packages are found by dpkg-shlibdeps; these come on top.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, git, openssh-client")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "docker.io | docker-ce, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${FX_PKG}/debian/postinst ${FX_PKG}/debian/prerm ${FX_PKG}/debian/postrm ${FX_PKG}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
