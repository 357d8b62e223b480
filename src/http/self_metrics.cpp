/*
 * Builds the text a Prometheus scrape receives. Exposition collects the registry's families, fills
 * in missing help texts, appends what AgentFamilies makes of the statistics and readings, and
 * serializes the lot. The small helpers wrap plain numbers as samples and families, and
 * ReadSpillBacklog supplies the directory totals that a caller places in AgentReadings beforehand.
 * Nothing is kept between calls, so each scrape reads the counters afresh.
 */
#include "http/self_metrics.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <prometheus/text_serializer.h>

#include "metrics/stats.h"

namespace agent::http {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

using Labels = std::vector<ClientMetric::Label>;

// The value goes into the field that matches the type, since the serializer picks the field by the
// family's type. A sample made as a gauge but put in a counter family would be printed as 0, so
// both must be given the same type.
ClientMetric sample(MetricType type, double value, Labels labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return m;
}

MetricFamily family(std::string name, std::string help, MetricType type, std::vector<ClientMetric> samples) {
  return MetricFamily{std::move(name), std::move(help), type, std::move(samples)};
}

// Wraps one unlabelled total as a whole family. Prometheus samples are doubles, so the integer is
// exact up to 2^53 and rounded beyond that.
MetricFamily counter(std::string name, std::string help, int64_t value) {
  return family(std::move(name), std::move(help), MetricType::Counter,
                {sample(MetricType::Counter, static_cast<double>(value))});
}

// One sample per cluster, the gray one only when configured.
std::vector<ClientMetric> perCluster(MetricType type, double primary, double gray, bool hasGray) {
  // The primary sample carries its label even when it stands alone, so its series keeps the same
  // identity when a gray cluster is configured later.
  std::vector<ClientMetric> samples{sample(type, primary, {{"cluster", "primary"}})};
  if (hasGray) {
    samples.push_back(sample(type, gray, {{"cluster", "gray"}}));
  }
  return samples;
}

}  // namespace

// Adds up the directory's own entries without descending into subdirectories. Files may be deleted
// during the walk, so the result is a reading of the moment and not an exact snapshot.
SpillBacklog ReadSpillBacklog(const std::string& dir) {
  SpillBacklog backlog;
  std::error_code error;
  // With the error code passed in, a directory that cannot be opened yields an end iterator
  // instead of an exception, and both totals stay 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::error_code statError;
    // A failed status query also answers false here, so an entry that has just vanished is skipped
    // like a subdirectory.
    if (!entry.is_regular_file(statError)) {
      continue;
    }
    const auto size = entry.file_size(statError);
    if (statError) {
      continue;  // resent and deleted meanwhile
    }
    // Counted only once the size is known, so both totals cover the same files.
    ++backlog.files;
    backlog.bytes += static_cast<int64_t>(size);
  }
  return backlog;
}

// Loads each counter separately while other threads may be adding to them, so totals within one
// scrape can be slightly out of step with each other. Per-cluster families take their gray sample
// from hasGray alone: without it, gray numbers are left out even if they are not 0.
std::vector<MetricFamily> AgentFamilies(const metrics::Stats& s, const AgentReadings& r) {
  std::vector<MetricFamily> out;
  out.push_back(
      counter("agent_values_produced_total", "Values produced by the built-in collectors.", s.BuiltInProcesNum.load()));
  out.push_back(counter("agent_values_delivered_total",
                        "Values accepted by the transfer servers, resent and pushed ones included.",
                        s.TransferSuccessNum.load()));
  out.push_back(family("agent_values_failed_total", "Values of batches whose last delivery attempt failed.",
                       MetricType::Counter,
                       perCluster(MetricType::Counter, static_cast<double>(s.TransferFailedNum.load()),
                                  static_cast<double>(s.TransferGrayFailedNum.load()), r.hasGray)));
  out.push_back(counter("agent_values_spilled_total", "Values written to spill files.", s.SpillWrittenNum.load()));
  out.push_back(counter("agent_values_resent_total", "Values delivered from spill files.", s.ResentNum.load()));
  out.push_back(counter("agent_values_dropped_resend_disabled_total",
                        "Values dropped after their last attempt because resend is disabled.",
                        s.ResendDisabledDropNum.load()));
  out.push_back(
      counter("agent_values_spill_failed_total", "Values a spill write could not keep.", s.SpillLostNum.load()));
  out.push_back(counter("agent_values_lost_at_stop_total",
                        "Values still queued when a stop ran out of time or had nowhere to spill them.",
                        s.StopLostNum.load()));
  out.push_back(counter("agent_values_dropped_queue_full_total", "Values discarded because the send queue stayed full.",
                        s.QueueFullDropNum.load()));
  out.push_back(family("agent_values_expired_total", "Values of spill files deleted unsent at the retention time.",
                       MetricType::Counter,
                       perCluster(MetricType::Counter, static_cast<double>(s.SpillExpiredNum.load()),
                                  static_cast<double>(s.SpillExpiredGrayNum.load()), r.hasGray)));
  out.push_back(counter("agent_spill_lines_undecodable_total", "Spill file lines the resender could not decode.",
                        s.UnmarshalFailedNum.load()));
  out.push_back(counter("agent_spill_files_unreadable_total",
                        "Spill files the resender could not open or read and passed over.",
                        s.SpillUnreadableNum.load()));
  out.push_back(family("agent_transfer_retries_total", "Delivery attempts after a failed first one.",
                       MetricType::Counter,
                       perCluster(MetricType::Counter, static_cast<double>(s.TransferRetryNum.load()),
                                  static_cast<double>(s.TransferGrayRetryNum.load()), r.hasGray)));

  // From here on the families are mostly gauges, taken from the readings the caller passed in, and
  // may fall as well as rise.
  out.push_back(
      family("agent_backoff_active", "1 while the cluster's back-off window sends every flush to the spill, else 0.",
             MetricType::Gauge,
             perCluster(MetricType::Gauge, r.delivery.backoff ? 1 : 0, r.delivery.backoffGray ? 1 : 0, r.hasGray)));
  out.push_back(family("agent_queue_length", "Values waiting in the send queue.", MetricType::Gauge,
                       {sample(MetricType::Gauge, static_cast<double>(r.delivery.queueLen))}));
  out.push_back(family("agent_queue_blocked_producers", "Collection tasks waiting for room in a full send queue.",
                       MetricType::Gauge,
                       {sample(MetricType::Gauge, static_cast<double>(r.delivery.blockedProducers))}));
  out.push_back(family("agent_spill_backlog_files", "Spill files waiting to be resent.", MetricType::Gauge,
                       perCluster(MetricType::Gauge, static_cast<double>(r.primary.files),
                                  static_cast<double>(r.gray.files), r.hasGray)));
  out.push_back(family("agent_spill_backlog_bytes", "Bytes of the spill files waiting to be resent.", MetricType::Gauge,
                       perCluster(MetricType::Gauge, static_cast<double>(r.primary.bytes),
                                  static_cast<double>(r.gray.bytes), r.hasGray)));

  // One sample per collector group, told apart by the "group" label. Before any group is recorded
  // the family is still added, with no samples.
  std::vector<ClientMetric> latencies;
  for (const auto& [group, cycle] : s.GroupLatency.Snapshot()) {
    // Converted to double before dividing, so fractions survive: 1500 ms becomes 1.5 and not 1, in
    // the seconds the family's name promises.
    latencies.push_back(sample(MetricType::Gauge, static_cast<double>(cycle.latencyMs) / 1000, {{"group", group}}));
  }
  out.push_back(family("agent_collect_cycle_duration_seconds",
                       "Duration of the latest collection cycle of each collector group.", MetricType::Gauge,
                       std::move(latencies)));
  return out;
}

// Collect returns the families by value, so the help texts filled in below change this answer only
// and not the registry. The agent's families are appended without a check for equal names, so a
// gauge registered elsewhere must not reuse one of theirs.
std::string Exposition(prometheus::Registry& registry, const metrics::Stats& stats, const AgentReadings& readings) {
  std::vector<MetricFamily> families = registry.Collect();
  // A family without help text fails the exposition linters; its name, in
  // words, says what it is.
  for (MetricFamily& f : families) {
    if (f.help.empty()) {
      f.help = f.name;
      // For example, a family named "disk_io_util" without help gets "disk io util".
      std::replace(f.help.begin(), f.help.end(), '_', ' ');
    }
  }
  for (MetricFamily& f : AgentFamilies(stats, readings)) {
    families.push_back(std::move(f));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace agent::http
