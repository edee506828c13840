// The line of recv() calls on one receiver.
#include "receiver.h"

namespace vesnar::python {

// One call's place. Its mutex is held by the call until its body has taken
// the receiver's mutex (passed) or ended; the next call's body waits for it.
struct RecvLine::Place {
  platform::runtime::AsyncMutex mutex;
  // Written by this call (at the call, then by its body while it holds
  // `mutex`) and read by the next call's body once it holds `mutex`.
  std::shared_ptr<Place> earlier;  // the call before, until known to have passed
  bool passed = false;
};

namespace detail {

RecvTurn::RecvTurn(RecvLine& line) : place_(std::make_shared<RecvLine::Place>()) {
  held_ = place_->mutex.try_lock();  // a new mutex: always free
  place_->earlier = std::exchange(line.last, place_);
}

asio::awaitable<void> RecvTurn::wait_for_earlier() {
  for (;;) {
    std::shared_ptr<RecvLine::Place> earlier = place_->earlier;
    if (!earlier) co_return;
    {
      auto locking = earlier->mutex.lock();
      auto ended = co_await std::move(locking);
    }
    // That call took the receiver's mutex, or it ended before its turn came
    // (it was cancelled): then the calls before it are still to be waited for.
    place_->earlier = earlier->passed ? nullptr : earlier->earlier;
  }
}

void RecvTurn::pass() {
  place_->passed = true;
  place_->earlier.reset();
  held_.reset();
}

}  // namespace detail
}  // namespace vesnar::python
