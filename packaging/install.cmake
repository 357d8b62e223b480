# Installation and the Debian package.
#
# `cmake --install build --prefix P` lays out the agent as its default
# configuration path expects: P/bin/agent reads P/etc/cfg.json. The
# configuration is etc/cfg.example.json with its relative log and spill
# directories made absolute under P, so they resolve there whatever the working
# directory; P/log and P/data are created. An existing P/etc/cfg.json is kept.
#
# Components: "agent" holds the programs (P/bin: the agent, and any helper
# program installed beside it with `install(TARGETS ... DESTINATION bin
# COMPONENT agent)`), "tree" the configuration and the log and data
# directories of such an installation, "systemd" its unit (left out of a plain
# install since it goes to /lib/systemd/system: `cmake --install build
# --prefix P --component systemd` writes it for P). The Debian package
# (packaging/debian.cmake) takes "agent" and lays out the rest after the FHS.

install(TARGETS agent RUNTIME DESTINATION bin COMPONENT agent)
install(DIRECTORY DESTINATION log COMPONENT tree)
install(DIRECTORY DESTINATION data COMPONENT tree)

# The configuration and the unit are written at install time, when the prefix
# is known (--prefix may differ from the configured one).
set(AGENT_INSTALL_STAGE ${CMAKE_CURRENT_BINARY_DIR}/install-stage)
install(CODE "
  set(AGENT_CONFIG_SOURCE [[${CMAKE_CURRENT_SOURCE_DIR}/etc/cfg.example.json]])
  set(AGENT_INSTALL_STAGE [[${AGENT_INSTALL_STAGE}]])
  include([[${CMAKE_CURRENT_SOURCE_DIR}/packaging/install_config.cmake]])
" COMPONENT tree)
install(CODE "
  set(AGENT_UNIT_SOURCE [[${CMAKE_CURRENT_SOURCE_DIR}/packaging/orvane-agent.service.in]])
  set(AGENT_INSTALL_STAGE [[${AGENT_INSTALL_STAGE}]])
  include([[${CMAKE_CURRENT_SOURCE_DIR}/packaging/install_unit.cmake]])
" COMPONENT systemd EXCLUDE_FROM_ALL)

include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
