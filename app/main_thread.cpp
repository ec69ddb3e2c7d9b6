#include "app/main_thread.h"

#include <libnotify/notify.h>

#include "app/runtime.h"
#include "base/logging.h"

namespace app::main_thread {

DesktopNotifier::DesktopNotifier(std::string app_name, runtime::Runtime& runtime) : pools_(runtime.spawner()) {
  static std::once_flag once;
  std::call_once(once, [&] { notify_init(app_name.c_str()); });
}

void DesktopNotifier::show(std::string title, std::string body) {
  // The texts go to the service as arguments; nothing is interpreted by a shell.
  pools_.spawn([title = std::move(title), body = std::move(body)] {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (!n) return;
    GError* error = nullptr;
    notify_notification_show(n, &error);
    if (error) g_error_free(error);
    g_object_unref(G_OBJECT(n));
  });
}

void notify(Notifier& notifier, std::string title, std::string body) { notifier.show(std::move(title), std::move(body)); }

std::function<void(std::string_view, const nlohmann::json&)> provider_test_emitter(base::events::Emitter& emitter) {
  return [&emitter](std::string_view event, const nlohmann::json& payload) {
    if (!emitter.emit(event, payload))
      base::logging::warn("murmel::model_providers", "model_providers emit failed event={} error={}", event,
                          "the pages could not be reached");
  };
}

}  // namespace app::main_thread
