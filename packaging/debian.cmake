# The Debian package orvane-agent, built by `cpack -G DEB` in the build
# directory (or the target "package") from what the build holds: the
# programs of the component "agent" and the component "deb" below, laid out
# after the FHS:
#
#   /usr/lib/orvane-agent/bin/agent    the agent (and any helper program of "agent")
#   /usr/lib/orvane-agent/etc          -> /etc/orvane-agent, so the default
#                                      configuration path (installation
#                                      directory + /etc/cfg.json) is the conffile
#   /usr/sbin/orvane-agent             the agent for a shell
#   /etc/orvane-agent/cfg.json         the configuration (conffile)
#   /var/log/orvane-agent, /var/lib/orvane-agent
#                                      logs and spilled values, made by postinst
#                                      for the system user orvane-agent
#   /lib/systemd/system/orvane-agent.service, the manual page agent(8),
#   /usr/share/doc/orvane-agent        copyright, changelog, the reference pages

set(AGENT_PACKAGE_MAINTAINER "Orvane agent developers <agent-dev@orvane.example>"
  CACHE STRING "Maintainer field of the Debian package")

# The version the agent reports, from the one place it is written.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/cron/heartbeat.h AGENT_VERSION_LINE REGEX "kAgentVersion\\[\\] = \"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" AGENT_VERSION "${AGENT_VERSION_LINE}")

set(AGENT_DEB_LIB /usr/lib/orvane-agent)
set(AGENT_DEB_CONFIG_DIR /etc/orvane-agent)
set(AGENT_DEB_LOG_DIR /var/log/orvane-agent)
set(AGENT_DEB_STATE_DIR /var/lib/orvane-agent)
set(deb_sources ${PROJECT_SOURCE_DIR}/packaging/debian)
set(deb_stage ${CMAKE_CURRENT_BINARY_DIR}/packaging/deb)
file(MAKE_DIRECTORY ${deb_stage})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/etc/cfg.example.json
  ${PROJECT_SOURCE_DIR}/packaging/orvane-agent.service.in
  ${PROJECT_SOURCE_DIR}/packaging/agent.8
  ${deb_sources}/changelog)

# The packaged configuration: the example with the FHS directories.
file(READ ${PROJECT_SOURCE_DIR}/etc/cfg.example.json deb_cfg)
foreach(setting
    "logdir=${AGENT_DEB_LOG_DIR}"
    "datadir=${AGENT_DEB_STATE_DIR}/resend"
    "datadirgray=${AGENT_DEB_STATE_DIR}/resendgray")
  string(REPLACE "=" ";" setting "${setting}")
  list(GET setting 0 key)
  list(GET setting 1 value)
  if(NOT deb_cfg MATCHES "\"${key}\": \"[^\"]*\"")
    message(FATAL_ERROR "etc/cfg.example.json: no \"${key}\" to place for the package")
  endif()
  string(REGEX REPLACE "\"${key}\": \"[^\"]*\"" "\"${key}\": \"${value}\"" deb_cfg "${deb_cfg}")
endforeach()
file(WRITE ${deb_stage}/cfg.json.new "${deb_cfg}")
file(COPY_FILE ${deb_stage}/cfg.json.new ${deb_stage}/cfg.json ONLY_IF_DIFFERENT)

set(AGENT_PROGRAM ${AGENT_DEB_LIB}/bin/agent)
set(AGENT_CONFIG ${AGENT_DEB_CONFIG_DIR}/cfg.json)
set(AGENT_WORKDIR ${AGENT_DEB_STATE_DIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/orvane-agent.service.in ${deb_stage}/orvane-agent.service @ONLY)

# Compressed as Debian wants them: the most, without a time stamp.
foreach(source ${deb_sources}/changelog ${PROJECT_SOURCE_DIR}/packaging/agent.8)
  get_filename_component(name ${source} NAME)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${deb_stage}/${name}.gz RESULT_VARIABLE gzipped)
  if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endforeach()

file(GLOB deb_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${deb_stage}/cfg.json DESTINATION ${AGENT_DEB_CONFIG_DIR} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_stage}/orvane-agent.service DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
install(PROGRAMS ${deb_sources}/orvane-agent DESTINATION /usr/sbin COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_stage}/agent.8.gz DESTINATION /usr/share/man/man8 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_sources}/copyright ${deb_stage}/changelog.gz ${deb_docs}
  DESTINATION /usr/share/doc/orvane-agent COMPONENT deb EXCLUDE_FROM_ALL)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${AGENT_DEB_LIB}\")
  file(CREATE_LINK ${AGENT_DEB_CONFIG_DIR} \"\$ENV{DESTDIR}${AGENT_DEB_LIB}/etc\" SYMBOLIC)
  file(CREATE_LINK agent.8.gz \"\$ENV{DESTDIR}/usr/share/man/man8/orvane-agent.8.gz\" SYMBOLIC)
" COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-agent)
set(CPACK_PACKAGE_VERSION ${AGENT_VERSION})
set(CPACK_PACKAGE_CONTACT "${AGENT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Linux host-monitoring agent")
# CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The agent reads the kernel's statistics of the host (CPU, memory, load,
filesystems, disk I/O, network interfaces, processes, open files, TCP socket
states), watches named processes, listening ports and kernel-log keywords,
and delivers the values in batches over gRPC to transfer servers found
through ZooKeeper. Values that cannot be delivered are spilled to disk and
sent again later. It reports its liveness to heartbeat servers and serves a
local HTTP API on which programs of the host push their own values.")
# The install scripts see the package's paths, not a staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${AGENT_DEB_LIB})
set(CPACK_PACKAGING_INSTALL_PREFIX ${AGENT_DEB_LIB})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};agent;agent;/;${CMAKE_BINARY_DIR};agent;deb;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the system user; the programs the collectors run besides the
# essential ones (ss, ps, top, pgrep; curl for the reachability check of the
# "wget" address).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, iproute2, procps, curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${deb_sources}/conffiles
    ${deb_sources}/postinst
    ${deb_sources}/prerm
    ${deb_sources}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
