#pragma once

// Command line of transfer-sink.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace agent::sink {

struct Options {
  int port = 0;                            // 0: any free loopback port (printed when ready)
  std::string record = "-";                // JSON-lines record, "-" for standard output
  bool recordValues = false;               // also record every value of a batch
  bool summary = false;                    // one line per accepted batch on standard output
  std::set<std::string> fail;              // methods answered with UNAVAILABLE ("all" for every one)
  int64_t stallMs = 0;                     // pause before every answer
  int64_t invalid = 0;                     // values of each batch reported as rejected
  std::string control;                     // file that overrides fail/stall while it exists
  std::string monitorItems;                // JSON of a MonitorItemsResponse
  std::string klog;                        // JSON of a KernelLogConfResponse
  std::string expectToken;                 // transfer calls with another token are refused
  std::string zk;                          // ZooKeeper servers, host:port[,host:port...]
  std::vector<std::string> registerNodes;  // service nodes to register under
  std::string advertiseIp = "127.0.0.1";   // ip written into the registration
};

// `args` without the program name. kHelp is reported as an error whose text is
// empty.
Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string Usage();

// The methods the sink serves, as named in --fail and in the control file.
const std::set<std::string>& MethodNames();

}  // namespace agent::sink
