#include "app/commands/commands_vocab.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/zuzez_derive.h"
#include "dictation/zuzez_prefs.h"
#include "storage/dictionary.h"
#include "storage/snippet_store.h"
#include "storage/user_context.h"
#include "storage/vocab_corrections.h"

namespace app::commands {

namespace {

using dispatcher::Args;
using dispatcher::Outcome;

Outcome done(const std::expected<void, std::string>& r) {
  if (!r) return dispatcher::fail(r.error());
  return nlohmann::json(nullptr);
}

template <typename T>
Outcome value(const std::expected<T, std::string>& r) {
  if (!r) return dispatcher::fail(r.error());
  return nlohmann::json(storage::db::to_json(*r));
}

template <typename T>
Outcome list(const std::expected<std::vector<T>, std::string>& r) {
  if (!r) return dispatcher::fail(r.error());
  auto out = nlohmann::json::array();
  for (const auto& item : *r) out.push_back(nlohmann::json(to_json(item)));
  return out;
}

// A change to the writing context, answered with the whole context read afresh.
Outcome then_context(storage::db::Database& db, const std::expected<void, std::string>& change) {
  if (!change) return dispatcher::fail(change.error());
  return value(storage::db::user_context(db));
}

Outcome preference(
    const std::expected<dictation::zuzez_prefs::ZuzezPreference, dictation::zuzez_prefs::PreferenceError>& r) {
  if (!r) return dispatcher::fail(r.error().text());
  return nlohmann::json(dictation::zuzez_prefs::to_json(*r));
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

void add_vocab_handlers(dispatcher::Handlers& h, VocabContext context) {
  auto db = context.db;
  // ---- dictionary ----
  h["list_dictionary"] = [db](const Args&) { return list(storage::db::list_dictionary(*db)); };
  h["add_dictionary_term"] = [db](const Args& a) {
    const auto preferred = a.opt_str(1);
    return value(storage::db::add_dictionary_term(*db, a.str(0), opt_view(preferred)));
  };
  h["update_dictionary_term"] = [db](const Args& a) {
    const auto preferred = a.opt_str(2);
    return done(storage::db::update_dictionary_term(*db, a.str(0), a.str(1), opt_view(preferred)));
  };
  h["delete_dictionary_term"] = [db](const Args& a) {
    return done(storage::db::delete_dictionary_term(*db, a.str(0)));
  };
  h["set_dictionary_starred"] = [db](const Args& a) {
    return done(storage::db::set_dictionary_starred(*db, a.str(0), a.boolean(1)));
  };
  h["list_dict_candidates"] = [db](const Args&) {
    return list(storage::db::list_dict_candidates(*db, storage::db::kCandidateListSize));
  };
  h["promote_dict_candidate"] = [db](const Args& a) {
    return value(storage::db::promote_dict_candidate(*db, a.str(0)));
  };
  h["dismiss_dict_candidate"] = [db](const Args& a) {
    return done(storage::db::dismiss_dict_candidate(*db, a.str(0)));
  };
  h["correct_transcript"] = [db](const Args& a) -> Outcome {
    auto fixes = storage::db::record_correction(*db, a.str(0), a.str(1));
    if (!fixes) return dispatcher::fail(fixes.error());
    return nlohmann::json(fixes->size());
  };

  // ---- snippets ----
  h["list_snippets"] = [db](const Args&) { return list(storage::db::list_snippets(*db)); };
  h["add_snippet"] = [db](const Args& a) { return value(storage::db::add_snippet(*db, a.str(0), a.str(1))); };
  h["update_snippet"] = [db](const Args& a) {
    return done(storage::db::update_snippet(*db, a.str(0), a.str(1), a.str(2)));
  };
  h["delete_snippet"] = [db](const Args& a) { return done(storage::db::delete_snippet(*db, a.str(0))); };
  h["set_snippet_enabled"] = [db](const Args& a) {
    return done(storage::db::set_snippet_enabled(*db, a.str(0), a.boolean(1)));
  };

  // ---- writing context of polish ----
  h["get_user_context"] = [db](const Args&) { return value(storage::db::user_context(*db)); };
  h["add_writing_sample"] = [db](const Args& a) {
    auto added = storage::db::add_writing_sample(*db, a.str(0));
    return then_context(*db, added ? std::expected<void, std::string>() : std::unexpected(added.error()));
  };
  h["delete_writing_sample"] = [db](const Args& a) {
    return then_context(*db, storage::db::delete_writing_sample(*db, a.str(0)));
  };
  h["set_custom_rules"] = [db](const Args& a) {
    return then_context(*db, storage::db::set_custom_rules(*db, a.str(0)));
  };

  // ---- voice preferences ----
  h["list_zuzez_preferences"] = [db](const Args&) { return list(dictation::zuzez_prefs::list_zuzez_preferences(*db)); };
  // Runs on the blocking pool: the model may think for up to its deadline.
  h["derive_zuzez_preference"] = [db, polish_model = std::move(context.polish_model),
                                  service = std::move(context.polish)](const Args& a) {
    using dictation::zuzez_prefs::PreferenceError;
    if (!service) return preference(std::unexpected(PreferenceError{PreferenceError::Kind::NoModel, {}}));
    const std::string model_id = polish_model ? polish_model() : std::string();
    return preference(dictation::zuzez_prefs::propose_installed(*db, model_id, a.str(0), *service));
  };
  h["apply_zuzez_preference"] = [db](const Args& a) {
    return preference(
        dictation::zuzez_prefs::stamp_zuzez_preference(*db, a.str(0), dictation::zuzez_prefs::Stamp::Apply));
  };
  h["retract_zuzez_preference"] = [db](const Args& a) {
    return preference(
        dictation::zuzez_prefs::stamp_zuzez_preference(*db, a.str(0), dictation::zuzez_prefs::Stamp::Retract));
  };
}

}  // namespace app::commands
