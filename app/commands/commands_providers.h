#pragma once
// The model-provider commands of the settings page: list, choose per task, delete with
// its key, and the connection test (on the blocking pool).
#include <functional>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "platform/secret_store.h"
#include "polish/model_providers.h"
#include "storage/db.h"

namespace app::commands {

struct ProvidersContext {
  std::shared_ptr<storage::db::Database> db;
  std::shared_ptr<platform::SecretStore> secrets;
  // The "polishModel" setting, read when a test starts.
  std::function<std::string()> polish_model;
  polish::model_providers::EventSender send;
  polish::model_providers::BundledMaker maker = polish::model_providers::make_bundled_provider;
  polish::http_client::ClientCache* cache = &polish::http_client::clients();
};

void add_provider_handlers(dispatcher::Handlers& handlers, ProvidersContext context);

}  // namespace app::commands
