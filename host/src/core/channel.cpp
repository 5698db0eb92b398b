/*
 * Waits in two stages: a scan from the rotating start, then one Waiter registered with every armed
 * channel, woken by any push or by the last sender leaving.
 */
#include "core/channel.h"

namespace core {

std::optional<size_t> Select::scan() {
  for (size_t k = 0; k < arms_.size(); ++k) {
    size_t i = (next_ + k) % arms_.size();
    if (arms_[i] != nullptr && arms_[i]->ready()) {
      next_ = (i + 1) % arms_.size();
      return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> Select::wait_until(Clock::time_point deadline) {
  if (auto i = scan()) return i;
  detail::Waiter waiter;
  for (auto* a : arms_)
    if (a) a->add_waiter(&waiter);
  std::optional<size_t> found;
  while (true) {
    {
      std::lock_guard lock(waiter.mutex);
      // Cleared before each rescan, so a wake that arrives after the scan sets it again and the
      // wait below cannot miss it.
      waiter.woken = false;
    }
    if ((found = scan())) break;
    std::unique_lock lock(waiter.mutex);
    if (deadline == Clock::time_point::max()) {
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    } else if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.woken; })) {
      lock.unlock();
      found = scan();
      break;
    }
  }
  for (auto* a : arms_)
    if (a) a->remove_waiter(&waiter);
  return found;
}

}  // namespace core
