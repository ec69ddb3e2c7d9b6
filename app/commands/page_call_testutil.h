#pragma once
// Tests: one page command dispatched from the main window, waited for.
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"

namespace app::fixtures {

inline dispatcher::Reply call_page(dispatcher::Dispatcher& page, std::string command,
                                   nlohmann::json args = nlohmann::json::object()) {
  std::promise<dispatcher::Reply> reply;
  page.dispatch(dispatcher::Call{"main", std::string(dispatcher::kAppPageOrigin), std::move(command), std::move(args),
                                 [&](dispatcher::Reply r) { reply.set_value(std::move(r)); }});
  return reply.get_future().get();
}

}  // namespace app::fixtures
