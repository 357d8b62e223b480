# Run at install time: writes the systemd unit for the installation at the
# prefix, from AGENT_UNIT_SOURCE, staged below AGENT_INSTALL_STAGE.
set(AGENT_PROGRAM "${CMAKE_INSTALL_PREFIX}/bin/agent")
set(AGENT_CONFIG "${CMAKE_INSTALL_PREFIX}/etc/cfg.json")
set(AGENT_WORKDIR "${CMAKE_INSTALL_PREFIX}")
# A staging directory of this run's own, as for the configuration.
string(RANDOM LENGTH 12 run)
set(stage "${AGENT_INSTALL_STAGE}/${run}")
configure_file("${AGENT_UNIT_SOURCE}" "${stage}/orvane-agent.service" @ONLY)
file(INSTALL "${stage}/orvane-agent.service" DESTINATION /lib/systemd/system)
file(REMOVE_RECURSE "${stage}")
