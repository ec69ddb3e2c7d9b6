#include "base/threads.h"

#include <pthread.h>

namespace base {
namespace {
thread_local std::string t_name;
}

void set_current_thread_name(const std::string& name) {
  t_name = name;
  std::string kernel = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel.c_str());
}

std::string current_thread_name() { return t_name; }

}  // namespace base
