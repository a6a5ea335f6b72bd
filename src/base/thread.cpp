/*
 * Runs a callable on a detached pthread with threadStackSize bytes of stack. The callable reaches
 * the new thread on the heap, and trampoline frees it once the call returns.
 */
#include "base/thread.h"

#include <pthread.h>

#include <memory>

namespace ptyrelay {
namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Error spawnDetached(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, threadStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error::fromErrno("create thread", rc);
  // Released only after a successful create. On failure, owned still frees the callable.
  owned.release();  // the thread owns it now
  return Error();
}

}  // namespace ptyrelay
