#pragma once
// A whole desktop of fakes for delivery tests: a main loop, a clipboard with a
// focused application that reads it on the paste chord, an accessibility tree, the
// frontmost application, the Scratchpad window and the permission answers.
#include <memory>
#include <mutex>
#include <vector>

#include "delivery/fake_main_loop.h"
#include "delivery/live_insert.h"
#include "platform/fake_accessibility.h"
#include "platform/fake_panel.h"
#include "platform/fake_pasteboard.h"
#include "platform/fake_privacy_probes.h"

namespace delivery::fakes {

struct FakeDesktop {
  std::shared_ptr<MainLoop> loop = std::make_shared<MainLoop>();
  std::shared_ptr<platform::fakes::FakePasteboard> board = std::make_shared<platform::fakes::FakePasteboard>();
  std::shared_ptr<platform::fakes::FakeFocusedApp> app = std::make_shared<platform::fakes::FakeFocusedApp>(board);
  std::shared_ptr<platform::fakes::FakeAccessibility> a11y = std::make_shared<platform::fakes::FakeAccessibility>();
  std::shared_ptr<platform::fakes::FakeFrontmost> front = std::make_shared<platform::fakes::FakeFrontmost>();
  std::shared_ptr<platform::fakes::FakePanels> panels = std::make_shared<platform::fakes::FakePanels>();
  std::shared_ptr<platform::FakePrivacyProbes> probes = std::make_shared<platform::FakePrivacyProbes>();
  std::mutex mu;
  std::vector<paste::CopyCard> held;
  std::vector<std::pair<std::string, nlohmann::json>> emitted;
  paste::Desktop desktop;

  FakeDesktop() {
    auto ctx = std::make_shared<paste_tx::Context>();
    ctx->board = board;
    ctx->keys = app;
    ctx->post_main = [l = std::weak_ptr<MainLoop>(loop)](std::function<void()> t) {
      auto loop = l.lock();
      return loop && loop->post(std::move(t));
    };
    desktop.tx = ctx;
    desktop.a11y = a11y;
    desktop.front = front;
    desktop.panels = panels;
    desktop.probes = probes;
    desktop.hold_copy_card = [this](const paste::CopyCard& c) {
      std::lock_guard lk(mu);
      held.push_back(c);
    };
    desktop.emit = [this](std::string_view e, const nlohmann::json& p) {
      std::lock_guard lk(mu);
      emitted.emplace_back(std::string(e), p);
      return true;
    };
    desktop.product = [] { return std::string("Murmel"); };
    front->set(platform::FrontmostInfo{"gedit", "/usr/bin/gedit", "Text Editor", 4242});
  }

  // Settles what is still open and lets the waiters see it, so none outlives the loop.
  ~FakeDesktop() {
    auto ctx = desktop.tx;
    loop->post([ctx] { paste_tx::flush_pending(*ctx); });
    loop->drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop->drain();
  }

  // Waits until the waiter has settled the open transaction.
  void wait_settled() {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(desktop.tx->pending_mu);
        if (!desktop.tx->pending) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    loop->drain();
  }
};

}  // namespace delivery::fakes
