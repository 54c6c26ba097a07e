#pragma once
// Between the engine and the client handles.
#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/http/client.hpp"

namespace platform::http::detail {

// Submits `request` to the engine and waits for its outcome; owns everything it uses.
boost::asio::awaitable<Outcome> run(std::shared_ptr<Engine::Core> core, std::shared_ptr<const ClientSettings> settings,
                                    Request request);

// The idle easy handles the latest engine to recycle one keeps (tests watch them come down).
std::atomic<std::size_t>& idle_counts() noexcept;

}  // namespace platform::http::detail
