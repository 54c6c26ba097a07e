#pragma once
// Between the engine and the client handles.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/http/client.hpp"

namespace platform::http::detail {

// Submits `request` to the engine and waits for its outcome; owns everything it uses.
boost::asio::awaitable<Outcome> run(std::shared_ptr<Engine::Core> core, std::shared_ptr<const ClientSettings> settings,
                                    Request request);

}  // namespace platform::http::detail
