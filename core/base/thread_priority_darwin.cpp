#include "core/base/thread_priority.h"

#include <pthread.h>
#include <pthread/qos.h>

namespace tw {
namespace {
thread_local bool have_normal = false;
thread_local qos_class_t normal_qos = QOS_CLASS_DEFAULT;
}  // namespace

bool SetThreadPlace(ThreadPlace place) {
  // setpriority acts on the whole process here; a thread's own place is its quality of service,
  // which a thread may lower and raise again within its process's bounds.
  if (!have_normal) {
    normal_qos = ::qos_class_self();
    if (normal_qos == QOS_CLASS_UNSPECIFIED) normal_qos = QOS_CLASS_DEFAULT;
    have_normal = true;
  }
  qos_class_t want = normal_qos;
  if (place == ThreadPlace::kAhead) want = QOS_CLASS_USER_INTERACTIVE;
  if (place == ThreadPlace::kBehind) want = QOS_CLASS_UTILITY;
  return ::pthread_set_qos_class_self_np(want, 0) == 0;
}

}  // namespace tw
