#include "common/thread_name.h"

#include <pthread.h>

#include <string>

namespace agent {

void NameThisThread(const char* name) {
  constexpr std::size_t kLongest = 15;
  const std::string shortened = std::string(name).substr(0, kLongest);
  // Fails only for a name that is too long, which the shortening rules out.
  (void)pthread_setname_np(pthread_self(), shortened.c_str());
}

ThreadNameScope::ThreadNameScope(const char* name) {
  (void)pthread_getname_np(pthread_self(), saved_, sizeof saved_);
  NameThisThread(name);
}

ThreadNameScope::~ThreadNameScope() { NameThisThread(saved_); }

}  // namespace agent
