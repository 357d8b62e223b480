# Installation and the Debian package.
#
# `cmake --install build --prefix P` lays out the agent as its default
# configuration path expects: P/bin/agent reads P/etc/cfg.json. The
# configuration is etc/cfg.example.json with its relative log and spill
# directories made absolute under P, so they resolve there whatever the working
# directory; P/log and P/data are created. An existing P/etc/cfg.json is kept.
#
# The systemd unit is the component "systemd", left out of a plain install
# since it goes to /lib/systemd/system: `cmake --install build --prefix P
# --component systemd` writes it for P.
#
# `cpack -G DEB` (or the target "package") builds the package with both, under
# AGENT_PACKAGE_PREFIX.

set(AGENT_PACKAGE_PREFIX /opt/orvane-agent CACHE PATH "Installation directory of the Debian package")

install(TARGETS agent RUNTIME DESTINATION bin COMPONENT agent)
install(DIRECTORY DESTINATION log COMPONENT agent)
install(DIRECTORY DESTINATION data COMPONENT agent)

# The configuration and the unit are written at install time, when the prefix
# is known (--prefix may differ from the configured one).
set(AGENT_INSTALL_STAGE ${CMAKE_CURRENT_BINARY_DIR}/install-stage)
install(CODE "
  set(AGENT_CONFIG_SOURCE [[${CMAKE_CURRENT_SOURCE_DIR}/etc/cfg.example.json]])
  set(AGENT_INSTALL_STAGE [[${AGENT_INSTALL_STAGE}]])
  include([[${CMAKE_CURRENT_SOURCE_DIR}/packaging/install_config.cmake]])
" COMPONENT agent)
install(CODE "
  set(AGENT_UNIT_SOURCE [[${CMAKE_CURRENT_SOURCE_DIR}/packaging/orvane-agent.service.in]])
  set(AGENT_INSTALL_STAGE [[${AGENT_INSTALL_STAGE}]])
  include([[${CMAKE_CURRENT_SOURCE_DIR}/packaging/install_unit.cmake]])
" COMPONENT systemd EXCLUDE_FROM_ALL)

# The version the agent reports, from the one place it is written.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/src/cron/heartbeat.h AGENT_VERSION_LINE REGEX "kAgentVersion\\[\\] = \"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" AGENT_VERSION "${AGENT_VERSION_LINE}")

# /opt/<package>: the agent's layout keeps bin, etc, log and data side by side
# under one directory (its default configuration path is <dir>/etc/cfg.json),
# which is what /opt is for; /usr/local belongs to the local administrator,
# not to packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-agent)
set(CPACK_PACKAGE_VERSION ${AGENT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Linux host-monitoring agent")
set(CPACK_PACKAGE_CONTACT "Orvane agent maintainers <agent@localhost>")
# The install scripts above see the package's prefix, not a staging directory,
# so the paths they write are the installed ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${AGENT_PACKAGE_PREFIX})
set(CPACK_PACKAGING_INSTALL_PREFIX ${AGENT_PACKAGE_PREFIX})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};agent;agent;/;${CMAKE_BINARY_DIR};agent;systemd;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs the collectors run.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, procps, coreutils, bash, curl")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
