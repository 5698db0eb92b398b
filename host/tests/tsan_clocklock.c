// The thread sanitizer's build only. Its runtime (clang 14) does not intercept
// pthread_mutex_clocklock, which libstdc++'s timed mutexes call for a wait on
// the steady clock: a lock taken there is invisible to it, and the unlock that
// follows is reported as the unlock of an unlocked mutex. Here the call goes
// to pthread_mutex_timedlock, which it does intercept, with the deadline moved
// to the real-time clock (as libstdc++ itself does without clocklock).
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* restrict mutex, clockid_t clock, const struct timespec* restrict deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  struct timespec now, real;
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  const long long second = 1000000000LL;
  const long long at = (real.tv_sec + deadline->tv_sec - now.tv_sec) * second + real.tv_nsec + deadline->tv_nsec -
                       now.tv_nsec;
  const struct timespec real_deadline = {at / second, at % second};
  return pthread_mutex_timedlock(mutex, &real_deadline);
}
