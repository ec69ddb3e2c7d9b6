#include "app/commands/commands_notes.h"

#include "delivery/scratchpad.h"
#include "storage/notes.h"

namespace app::commands {

namespace {

nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

// The Scratchpad's view of a note: {id, title, body, updatedAt}.
nlohmann::json scratch(const storage::db::Note& n) {
  const auto full = storage::db::to_json(n);
  nlohmann::ordered_json j;
  j["id"] = full["id"];
  j["title"] = full["title"];
  j["body"] = full["content"];
  j["updatedAt"] = full["modified"];
  return plain(j);
}

template <class T, class F>
dispatcher::Outcome reply(std::expected<T, std::string> r, F&& to_json) {
  if (!r) return dispatcher::fail(std::move(r.error()));
  return to_json(*r);
}

dispatcher::Outcome done(std::expected<void, std::string> r) {
  if (!r) return dispatcher::fail(std::move(r.error()));
  return nullptr;
}

template <class T, class F>
nlohmann::json list(const std::vector<T>& rows, F&& one) {
  auto out = nlohmann::json::array();
  for (const auto& r : rows) out.push_back(one(r));
  return out;
}

}  // namespace

void add_notes_handlers(dispatcher::Handlers& h, NotesContext context) {
  auto db = context.db;
  auto panels = context.panels;
  const auto note = [](const storage::db::Note& n) { return plain(storage::db::to_json(n)); };

  h["list_notes"] = [db, note](const dispatcher::Args&) {
    return reply(storage::db::list_notes(*db), [&](const auto& v) { return list(v, note); });
  };
  h["search_notes"] = [db, note](const dispatcher::Args& a) {
    return reply(storage::db::search_notes(*db, a.str(0)), [&](const auto& v) { return list(v, note); });
  };
  h["save_note_draft"] = [db, note](const dispatcher::Args& a) {
    return reply(storage::db::save_note_draft(*db, a.opt_str(0), a.str(1), a.str(2)), note);
  };
  h["finalize_note"] = [db, note](const dispatcher::Args& a) {
    return reply(storage::db::finalize_note(*db, a.opt_str(0), a.str(1), a.str(2)), note);
  };
  h["set_note_pinned"] = [db](const dispatcher::Args& a) {
    return done(storage::db::set_note_pinned(*db, a.str(0), a.boolean(1)));
  };
  h["delete_note"] = [db](const dispatcher::Args& a) { return done(storage::db::delete_note(*db, a.str(0))); };
  h["list_note_versions"] = [db](const dispatcher::Args& a) {
    return reply(storage::db::list_note_versions(*db, a.str(0)), [](const auto& v) {
      return list(v, [](const storage::db::NoteVersion& x) { return plain(storage::db::to_json(x)); });
    });
  };
  h["list_scratch"] = [db](const dispatcher::Args&) {
    return reply(storage::db::list_notes(*db), [](const auto& v) { return list(v, scratch); });
  };
  h["save_scratch"] = [db](const dispatcher::Args& a) {
    return reply(storage::db::finalize_note(*db, a.opt_str(0), a.str(1), a.str(2)), scratch);
  };
  h["delete_scratch"] = [db](const dispatcher::Args& a) { return done(storage::db::delete_note(*db, a.str(0))); };
  h["scratchpad_focus"] = [](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    delivery::scratchpad::set_focused_note(a.boolean(0), a.opt_str(1));
    return nullptr;
  };
  h["open_scratchpad"] = [panels](const dispatcher::Args&) { return done(delivery::scratchpad::open(panels)); };
  h["hide_scratchpad"] = [panels](const dispatcher::Args&) -> app::dispatcher::Outcome {
    if (panels)
      delivery::scratchpad::hide(*panels);
    else
      delivery::scratchpad::set_focused_note(false, std::nullopt);
    return nullptr;
  };
}

}  // namespace app::commands
