#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"

namespace agent::config {
namespace {

// Readers see each published value whole while writers replace single values
// and whole records: a torn text or a record mixing two writes would show as a
// value that was never published.
TEST(ConfigStoreTest, ConcurrentReadersNeverSeeTornValues) {
  const std::string a(4096, 'a');
  const std::string b(4096, 'b');
  auto initial = std::make_shared<GlobalConfig>();
  initial->ip = a;
  initial->zk = a;
  Source source;
  source.Set(initial);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto record = source.Get();
        // ip and zk are always written together.
        if ((record->ip != a && record->ip != b) || record->zk != record->ip) {
          ++torn;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const std::string& next = (i % 2 == 0) ? b : a;
    if (i % 10 == 0) {
      auto whole = std::make_shared<GlobalConfig>();
      whole->ip = next;
      whole->zk = next;
      source.Set(whole);
    } else {
      source.Update([&next](GlobalConfig& c) {
        c.ip = next;
        c.zk = next;
      });
    }
  }
  stop = true;
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(torn.load(), 0);
}

TEST(ConfigStoreTest, ConcurrentUpdatesAreNeverLost) {
  auto initial = std::make_shared<GlobalConfig>();
  initial->interval = IntervalSection{};
  Source source;
  source.Set(initial);

  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w, &source] {
      for (int i = 0; i < 500; ++i) {
        source.Update([w](GlobalConfig& c) {
          if (w % 2 == 0) {
            ++c.interval->cpu;
          } else {
            ++c.interval->net;
          }
        });
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  EXPECT_EQ(source.Get()->Interval().cpu, 1000);
  EXPECT_EQ(source.Get()->Interval().net, 1000);
}

}  // namespace
}  // namespace agent::config
