#include "core/base/thread_priority.h"

#include <pthread.h>
#include <pthread/qos.h>

namespace tw {
namespace {
thread_local bool have_normal = false;
thread_local qos_class_t normal_qos = QOS_CLASS_DEFAULT;
}  // namespace

bool SetThreadAhead(bool ahead) {
  // setpriority acts on the whole process here; a thread's own place is its quality of service.
  if (!have_normal) {
    normal_qos = ::qos_class_self();
    if (normal_qos == QOS_CLASS_UNSPECIFIED) normal_qos = QOS_CLASS_DEFAULT;
    have_normal = true;
  }
  return ::pthread_set_qos_class_self_np(ahead ? QOS_CLASS_USER_INTERACTIVE : normal_qos, 0) == 0;
}

}  // namespace tw
