/*
 * Turns copies of the samplers' readings into JSON text: one helper builds the object for a single
 * sample, and the two exported functions pair newest with previous and dump the result without
 * line breaks.
 */
#include "http/cache_json.h"

#include <nlohmann/json.hpp>

#include "http/time_text.h"

namespace agent::http {
namespace {

using json = nlohmann::json;

// Each inner pair starts with a string, so nlohmann's list constructor makes this an object, not
// an array of arrays.
json diskRecord(const sys::DiskStats& s) {
  return {{"Major", s.Major},
          {"Minor", s.Minor},
          {"Device", s.Device},
          {"ReadRequests", s.ReadRequests},
          {"ReadMerged", s.ReadMerged},
          {"ReadSectors", s.ReadSectors},
          {"MsecRead", s.MsecRead},
          {"WriteRequests", s.WriteRequests},
          {"WriteMerged", s.WriteMerged},
          {"WriteSectors", s.WriteSectors},
          {"MsecWrite", s.MsecWrite},
          {"IosInProgress", s.IosInProgress},
          {"MsecTotal", s.MsecTotal},
          {"MsecWeightedTotal", s.MsecWeightedTotal},
          {"TS", Rfc3339(s.TS, true)}};
}

json procRecord(const std::optional<sys::ProcStat>& s) {
  if (!s) {
    return nullptr;
  }
  // Starts as an object so that a reading without CPUs gives {} and not null.
  json cpus = json::object();
  for (const auto& [name, u] : s->Cpus) {
    cpus[name] = {{"User", u.User},     {"Nice", u.Nice},  {"System", u.System},   {"Idle", u.Idle},
                  {"Iowait", u.Iowait}, {"Irq", u.Irq},    {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},
                  {"Guest", u.Guest},   {"Total", u.Total}};
  }
  return {{"Cpus", std::move(cpus)},
          {"Ctxt", s->Ctxt},
          {"Processes", s->Processes},
          {"ProcsRunning", s->ProcsRunning},
          {"ProcsBlocked", s->ProcsBlocked}};
}

}  // namespace

std::string DiskCacheJson(const funcs::DiskStatsTable& table) {
  // An empty table likewise answers {}.
  json out = json::object();
  for (const auto& [device, pair] : table) {
    // Both branches must be json, hence the wrapped nullptr; a device sampled once gives
    // "sda":[{...},null].
    out[device] = json::array({diskRecord(pair.newest), pair.previous ? diskRecord(*pair.previous) : json(nullptr)});
  }
  return out.dump();
}

std::string ProcCacheJson(const funcs::ProcStatPair& pair) {
  return json::array({procRecord(pair.first), procRecord(pair.second)}).dump();
}

}  // namespace agent::http
