# Run at install time: writes <prefix>/etc/cfg.json from AGENT_CONFIG_SOURCE
# with its relative log and spill directories made absolute under the prefix,
# staged below AGENT_INSTALL_STAGE. An existing configuration is kept: it is the
# operator's.
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/etc/cfg.json")
if(EXISTS "${target}")
  message(STATUS "Keeping: ${target}")
  return()
endif()
file(READ "${AGENT_CONFIG_SOURCE}" cfg)
foreach(key logdir datadir datadirgray)
  set(relative "\"${key}\": \"([^\"/][^\"]*)\"")
  if(NOT cfg MATCHES "${relative}")
    message(FATAL_ERROR "${AGENT_CONFIG_SOURCE}: no relative \"${key}\" to place under the installation")
  endif()
  string(REGEX REPLACE "${relative}" "\"${key}\": \"${CMAKE_INSTALL_PREFIX}/\\1\"" cfg "${cfg}")
endforeach()
# A staging directory of this run's own: installations into other prefixes
# may run at the same time from the same build tree.
string(RANDOM LENGTH 12 run)
set(stage "${AGENT_INSTALL_STAGE}/${run}")
file(WRITE "${stage}/cfg.json" "${cfg}")
file(INSTALL "${stage}/cfg.json" DESTINATION "${CMAKE_INSTALL_PREFIX}/etc")
file(REMOVE_RECURSE "${stage}")
