#include "cache/delivery.h"

#include <condition_variable>

#include <algorithm>

#include "cache/resend_task.h"
#include "common/thread_name.h"
#include "log/log.h"

namespace agent::cache {

Delivery::Delivery(DeliveryEnv env, std::shared_ptr<ReceiveData> queue)
    : env_(std::move(env)),
      queue_(std::move(queue)),
      states_(*env_.clock),
      spill_(env_, states_),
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
  startTask([this, queueLen] {
    NameThisThread("consumer");
    consumer_.Run(queueLen);
  });
}

void Delivery::PackageDataTimer(int64_t interval) { timer_.Start(interval); }

void Delivery::FillPointTimmer(const std::string& dataDir, Direction direct) {
  const auto cfg = env_.config->Get();
  const auto& resend = cfg->Resend();
  if (resend.retentiontime <= resend.splittime) {
    log::WARNF(
        "[cache][FillPointTimmer] resend.retentiontime %lld is not above resend.splittime %lld: spill "
        "files of %s expire before they can be resent\n",
        static_cast<long long>(resend.retentiontime), static_cast<long long>(resend.splittime), dataDir.c_str());
  }
  auto task = std::make_shared<ResendTask>(env_, states_, latestFileName_, *env_.timers, dataDir, direct);
  startTask([task] {
    NameThisThread("resender");
    task->Run();
  });
}

int64_t Delivery::spillEverywhere(const Batch& values) {
  if (values.empty()) {
    return 0;
  }
  auto cfg = env_.config->Get();
  int64_t written = spill_.startToStore(cfg->Resend().datadir, values);
  if (!cfg->Transfer().gray.empty()) {
    spill_.startToStore(cfg->Resend().datadirgray, values);
  }
  return written;
}

Delivery::Remaining Delivery::takeEverything() {
  // Closed: no value enters the queue after this, so every value put is now
  // here, in the consumer's hands, or in the batch.
  Batch values = queue_->Close();
  {
    // A value the consumer has taken reaches the batch before this returns.
    auto hold = consumer_.HoldTakes();
  }
  Batch batch;
  {
    // Waits for a flush in progress, which spills or delivers its own batch
    // (or, without resend, leaves it here).
    auto lock = queue_->LockItems();
    batch = queue_->TakeItems(lock);
  }
  const std::size_t batched = batch.size();
  batch.insert(batch.end(), values.begin(), values.end());
  return Remaining{.values = std::move(batch), .batched = batched};
}

int64_t Delivery::lastFlush(const Batch& values) {
  auto cfg = env_.config->Get();
  const std::size_t size = static_cast<std::size_t>(std::max<int64_t>(cfg->Package().size, 1));
  int64_t delivered = 0;
  for (std::size_t start = 0; start < values.size(); start += size) {
    Batch chunk(values.begin() + static_cast<std::ptrdiff_t>(start),
                values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), start + size)));
    if (env_.update(chunk, 0).ok()) {
      delivered += static_cast<int64_t>(chunk.size());
    }
    if (!cfg->Transfer().gray.empty()) {
      (void)env_.updateGray(chunk);
    }
  }
  return delivered;
}

int64_t Delivery::Stop(std::chrono::nanoseconds budget) {
  std::lock_guard<std::mutex> stopLock(stopMu_);
  if (env_.pauser->Stopping()) {
    return 0;
  }
  const auto cfg = env_.config->Get();
  const bool resend = cfg->Resend().enabled;
  const std::string dir = cfg->Resend().datadir;
  // From here on every pause ends at once: a flush in progress gives up its
  // retries, the consumer and the timer end.
  env_.pauser->Stop();
  queue_->StopTakes();
  // With resend the values go to disk, so calls in flight need not be waited
  // for; without it the last flush below is their only way out.
  if (resend && env_.cancelCalls) {
    env_.cancelCalls();
  }

  struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool taken = false;  // `total` is known: the values are in the task's hands
    int64_t total = 0;
    int64_t batched = 0;
    int64_t kept = 0;  // spilled, or delivered by the last flush
  };
  auto progress = std::make_shared<Progress>();
  startTask([this, progress, resend, dir] {
    Remaining left = takeEverything();
    {
      std::lock_guard<std::mutex> lock(progress->mu);
      progress->taken = true;
      progress->total = static_cast<int64_t>(left.values.size());
    }
    int64_t kept = 0;
    if (!resend) {
      kept = lastFlush(left.values);
    } else if (!dir.empty()) {
      kept = spillEverywhere(left.values);
    }
    std::lock_guard<std::mutex> lock(progress->mu);
    progress->batched = static_cast<int64_t>(left.batched);
    progress->kept = kept;
    progress->done = true;
    progress->cv.notify_all();
  });

  std::unique_lock<std::mutex> lock(progress->mu);
  if (!progress->cv.wait_for(lock, budget, [&] { return progress->done; })) {
    if (!resend && env_.cancelCalls) {
      env_.cancelCalls();
    }
    // Once taken, the values are the task's, which the end of the process
    // cuts short; before, they are still in the queue and the batch.
    const int64_t left = progress->taken ? progress->total
                                         : static_cast<int64_t>(queue_->ItemsLen() + queue_->QueueLen());
    env_.stats->StopLostNum.fetch_add(left);
    log::ERRORF("[cache][StopDelivery] %s not finished after %lld ms: about %lld values are lost\n",
                resend ? "spilling" : "last flush",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()),
                static_cast<long long>(left));
    return 0;
  }
  const int64_t lost = progress->total - progress->kept;
  // A spill write counts what it could not keep itself.
  const bool spillCounted = resend && !dir.empty();
  if (!spillCounted) {
    env_.stats->StopLostNum.fetch_add(lost);
  }
  if (!resend) {
    log::INFOF("[cache][StopDelivery] resend disabled: %lld of %lld values delivered by the last flush, %lld lost\n",
               static_cast<long long>(progress->kept), static_cast<long long>(progress->total),
               static_cast<long long>(lost));
  } else if (dir.empty()) {
    log::ERRORF("[cache][StopDelivery] resend.datadir is empty: %lld values lost\n", static_cast<long long>(lost));
  } else if (lost > 0) {
    log::ERRORF("[cache][StopDelivery] %lld of %lld values spilled to %s, %lld lost\n",
                static_cast<long long>(progress->kept), static_cast<long long>(progress->total), dir.c_str(),
                static_cast<long long>(lost));
  } else {
    log::INFOF("[cache][StopDelivery] %lld values (%lld queued, %lld batched) spilled to %s for the next run\n",
               static_cast<long long>(progress->total), static_cast<long long>(progress->total - progress->batched),
               static_cast<long long>(progress->batched), dir.c_str());
  }
  return progress->kept;
}

}  // namespace agent::cache
