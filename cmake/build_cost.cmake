# Build cost. Most of a clean build went into parsing the same headers again in
# every source file (the standard library, protobuf, GoogleTest) and into full
# debug information for the test programs.
#
# Precompiled headers: one for the agent library, reused by the programs built
# on it, and one for test_support, reused by every test program. Only system
# headers go into them: a project header there (a generated .pb.h included)
# would make every source file of the target depend on it, so that editing it
# would rebuild them all.
#
# A precompiled header is not free for a file that does not need all of it:
# gcc instantiates the header's pending templates again in every file that
# loads it. nlohmann/json, cpp-httplib, the gRPC headers, GoogleMock and
# prometheus-cpp cost the many files that do not use them about as much as, or
# more than, they save the few that do, so they are left out; so are all but
# the standard library for the agent library.
#
# gcc uses a precompiled header only if the file is compiled with the same
# definitions and flags, and otherwise parses the headers as usual, which
# shows only as a -Winvalid-pch warning (CMake passes that option). So a target
# reuses the header of the target its usage requirements come from: the test
# programs that of test_support (whose public definitions and flags are
# theirs), the programs linked to agentcore that of agentcore. A definition of
# the target's own, such as test_docs' AGENT_DOCS_DIR, does no harm as long as
# no header in the precompiled one mentions it.

set(AGENT_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable>
  <cstdint> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
  <variant> <vector>)

target_precompile_headers(agentcore PRIVATE ${AGENT_PCH_HEADERS})
foreach(target agent transfer-sink transfer_sink_summary bench_delivery bench_micro)
  if(TARGET ${target})
    target_precompile_headers(${target} REUSE_FROM agentcore)
  endif()
endforeach()

if(TARGET test_support)
  target_precompile_headers(test_support PRIVATE ${AGENT_PCH_HEADERS} <regex>
    <google/protobuf/message.h> <google/protobuf/generated_message_reflection.h>
    <google/protobuf/generated_message_util.h> <google/protobuf/extension_set.h>
    <google/protobuf/repeated_field.h>
    <gtest/gtest.h>)
  # Line tables are enough for a failing test's locations and stack traces;
  # the agent itself keeps full debug information.
  target_compile_options(test_support PUBLIC $<$<CONFIG:RelWithDebInfo>:-g1>)
  # gcc 12 does not keep "#pragma GCC diagnostic" in a precompiled header, so
  # the warnings libstdc++ turns off around its string copies (char_traits.h)
  # come back as false positives in the tests that build strings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(test_support PUBLIC -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  get_property(agent_test_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${agent_test_targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM test_support)
    endif()
  endforeach()
endif()
