#include "cache/delivery.h"

#include <condition_variable>

#include "common/rand.h"
#include "config/config.h"
#include "grpc/counters.h"
#include "grpc/transfer.h"
#include "log/log.h"

namespace agent::cache {

Delivery::Delivery(DeliveryEnv env, std::shared_ptr<ReceiveData> queue)
    : env_(std::move(env)),
      queue_(std::move(queue)),
      states_(*env_.clock),
      spill_(*env_.clock, states_),
      flusher_(env_, *queue_, spill_, state_),
      consumer_(env_, *queue_, flusher_),
      timer_(env_, *queue_, flusher_) {}

Delivery::~Delivery() {
  Stop(kStopBudget);
  std::lock_guard<std::mutex> lock(tasksMu_);
  for (std::thread& task : tasks_) {
    task.join();
  }
}

void Delivery::startTask(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(tasksMu_);
  tasks_.emplace_back(std::move(task));
}

void Delivery::StoreMetricValue(int64_t queueLen) {
  startTask([this, queueLen] { consumer_.Run(queueLen); });
}

void Delivery::PackageDataTimer(int64_t interval) {
  startTask([this, interval] { timer_.Run(interval); });
}

void Delivery::FillPointTimmer(const std::string& dataDir, Direction direct) {
  const auto cfg = config::Get();
  const auto& resend = cfg->Resend();
  if (resend.retentiontime <= resend.splittime) {
    log::WARNF(
        "[cache][FillPointTimmer] resend.retentiontime %lld is not above resend.splittime %lld: spill "
        "files of %s expire before they can be resent\n",
        static_cast<long long>(resend.retentiontime), static_cast<long long>(resend.splittime), dataDir.c_str());
  }
  startTask([this, dataDir, direct] { Resender(env_, states_, latestFileName_).Run(dataDir, direct); });
}

int64_t Delivery::spillEverywhere(const Batch& values) {
  if (values.empty()) {
    return 0;
  }
  auto cfg = config::Get();
  int64_t written = spill_.startToStore(cfg->Resend().datadir, values);
  if (!cfg->Transfer().gray.empty()) {
    spill_.startToStore(cfg->Resend().datadirgray, values);
  }
  return written;
}

int64_t Delivery::spillQueued() {
  int64_t taken = 0;
  for (;;) {
    Batch values = queue_->Drain();
    if (values.empty()) {
      return taken;
    }
    taken += static_cast<int64_t>(values.size());
    spillEverywhere(values);
  }
}

int64_t Delivery::Stop(std::chrono::nanoseconds budget) {
  std::lock_guard<std::mutex> stopLock(stopMu_);
  if (env_.pauser->Stopping()) {
    return 0;
  }
  // From here on every pause ends at once: a flush in progress spills its
  // batch instead of retrying, the consumer and the timer end.
  env_.pauser->Stop();
  if (env_.cancelCalls) {
    env_.cancelCalls();
  }

  struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int64_t queued = 0;
    int64_t batched = 0;
  };
  auto progress = std::make_shared<Progress>();
  startTask([this, progress] {
    int64_t queued = spillQueued();
    {
      // A value the consumer has taken reaches the batch before this returns.
      auto hold = consumer_.HoldTakes();
      queued += spillQueued();
    }
    Batch batch;
    {
      // Waits for a flush in progress, which spills its own batch.
      auto lock = queue_->LockItems();
      batch = queue_->TakeItems(lock);
    }
    spillEverywhere(batch);
    queued += spillQueued();
    std::lock_guard<std::mutex> lock(progress->mu);
    progress->queued = queued;
    progress->batched = static_cast<int64_t>(batch.size());
    progress->done = true;
    progress->cv.notify_all();
  });

  std::unique_lock<std::mutex> lock(progress->mu);
  const std::string dir = config::Get()->Resend().datadir;
  if (!progress->cv.wait_for(lock, budget, [&] { return progress->done; })) {
    log::ERRORF(
        "[cache][StopDelivery] spilling not finished after %lld ms: about %zu batched and %zu queued "
        "values are lost\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()),
        queue_->ItemsLen(), queue_->QueueLen());
    return 0;
  }
  const int64_t total = progress->queued + progress->batched;
  log::INFOF("[cache][StopDelivery] %lld values (%lld queued, %lld batched) spilled to %s for the next run\n",
             static_cast<long long>(total), static_cast<long long>(progress->queued),
             static_cast<long long>(progress->batched), dir.c_str());
  return total;
}

namespace {

// The process-wide delivery path; never destroyed, its tasks run until the end.
std::mutex gDeliveryMu;
Delivery* gDelivery = nullptr;

DeliveryEnv realEnv() {
  static Pauser* pauser = new Pauser;
  DeliveryEnv env;
  env.update = [](const Batch& values, int attempt) { return grpc::Update(values, attempt); };
  env.updateGray = [](const Batch& values) { return grpc::UpdateGary(values); };
  env.retryNum = &grpc::TransferRetryNum;
  env.grayRetryNum = &grpc::TransferGrayRetryNum;
  env.clock = &SystemClock();
  env.randInt = [](int n) { return RandInt(n); };
  env.pauser = pauser;
  env.cancelCalls = grpc::CancelTransferCalls;
  return env;
}

Delivery* processDelivery() {
  std::lock_guard<std::mutex> lock(gDeliveryMu);
  if (gDelivery == nullptr) {
    std::shared_ptr<ReceiveData> queue = ReceiveDataCache();
    if (!queue) {
      log::ERROR("[cache][Delivery] the send queue is not published: delivery not started");
      return nullptr;
    }
    gDelivery = new Delivery(realEnv(), std::move(queue));
  }
  return gDelivery;
}

}  // namespace

void StoreMetricValue(int64_t queueLen) {
  if (Delivery* delivery = processDelivery()) {
    delivery->StoreMetricValue(queueLen);
  }
}

void PackageDataTimer(int64_t interval) {
  if (Delivery* delivery = processDelivery()) {
    delivery->PackageDataTimer(interval);
  }
}

void FillPointTimmer(const std::string& dataDir, Direction direct) {
  if (Delivery* delivery = processDelivery()) {
    delivery->FillPointTimmer(dataDir, direct);
  }
}

void StopDelivery(std::chrono::nanoseconds budget) {
  Delivery* delivery = nullptr;
  {
    std::lock_guard<std::mutex> lock(gDeliveryMu);
    delivery = gDelivery;
  }
  if (delivery != nullptr) {
    delivery->Stop(budget);
  }
}

}  // namespace agent::cache
