# Embeds the status page into the agent library: the page stays one plain HTML
# file that can be opened and edited as such, and needs no build step of its
# own. Editing it re-runs the configuration, which regenerates the source.

set(STATUS_PAGE_HTML ${CMAKE_CURRENT_SOURCE_DIR}/src/http/status_page.html)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${STATUS_PAGE_HTML})
file(READ ${STATUS_PAGE_HTML} AGENT_STATUS_PAGE)
string(FIND "${AGENT_STATUS_PAGE}" ")status_page\"" STATUS_PAGE_CLASH)
if(NOT STATUS_PAGE_CLASH EQUAL -1)
  message(FATAL_ERROR "status_page.html contains the raw string's closing delimiter )status_page\"")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/http/status_page.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/status_page.cpp @ONLY)
target_sources(agentcore PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/status_page.cpp)
