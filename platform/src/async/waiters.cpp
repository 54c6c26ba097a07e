#include "platform/async/waiters.hpp"

namespace platform::async {
namespace {

class WaiterService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WaiterService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), set_(std::make_shared<WaiterSet>()) {}

  const std::shared_ptr<WaiterSet>& set() const noexcept { return set_; }

 private:
  void shutdown() override {
    std::vector<std::unique_ptr<Released>> released;
    {
      std::unique_lock lock(set_->mutex);
      set_->shut = true;
      for (HeldWaiter* waiter : set_->held) waiter->release(released);
      set_->held.clear();
      // Completions taken before the shutdown are posted within their thread's round.
      set_->posted.wait(lock, [this] { return set_->posting == 0; });
    }
    // Destroyed outside the lock: destroying a handler destroys its coroutine, which may
    // complete other waiters of this set.
    released.clear();
  }

  std::shared_ptr<WaiterSet> set_;
};

}  // namespace

std::shared_ptr<WaiterSet> WaiterSet::of(boost::asio::execution_context& context) {
  return boost::asio::use_service<WaiterService>(context).set();
}

}  // namespace platform::async
