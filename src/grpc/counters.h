#pragma once

// Counters of the delivery path, read by the statistics report and the self
// metrics. 64-bit, atomic, never reset.

#include <atomic>
#include <cstdint>

namespace agent::metrics {
class Gauges;
}  // namespace agent::metrics

namespace agent::grpc {

// The process's gauges, on which the pools set their connection counts; start-up
// hands the same object to the collectors.
metrics::Gauges& ProcessGauges();

// Pooled connections created so far; the matching gauges follow them.
inline std::atomic<int64_t> TransferCreateGrpcConnections{0};
inline std::atomic<int64_t> HbsCreateGrpcConnections{0};

// Update: values delivered and the server's reported latency.
inline std::atomic<int64_t> TransferSuccessNum{0};
inline std::atomic<int64_t> TransferCurrentLatency{0};
inline std::atomic<int64_t> TransferMaxLatency{0};

// Raised by the flush and the resender before their second and third attempts.
inline std::atomic<int64_t> TransferRetryNum{0};
inline std::atomic<int64_t> TransferGrayRetryNum{0};

// ThirdPartUpload.
inline std::atomic<int64_t> ThirdPartSuccessNum{0};
inline std::atomic<int64_t> ThirdPartCurrentLatency{0};
inline std::atomic<int64_t> ThirdPartMaxLatency{0};
inline std::atomic<int64_t> ThirdPartInvalidPoints{0};

// ThirdPartGaryUpload.
inline std::atomic<int64_t> ThirdPartGraySuccessNum{0};
inline std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
inline std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
inline std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};

// Counts a new pooled connection and sets the gauge that exposes the count.
void NoteTransferConnCreated();
void NoteHbsConnCreated();

// Sets `current` to `latency` and raises `max` to it when larger.
void RecordLatency(std::atomic<int64_t>& current, std::atomic<int64_t>& max, int64_t latency);

}  // namespace agent::grpc
