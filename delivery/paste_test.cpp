#include "delivery/paste.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "delivery/fake_insert_backend.h"

namespace delivery::paste {
namespace {

using fakes::FakeBackend;
using Fb = InsertFallback;
using Ip = InsertPath;

bool called(const FakeBackend& b, std::string_view what) {
  return std::find(b.calls.begin(), b.calls.end(), what) != b.calls.end();
}

struct Case {
  std::string name;
  std::function<void(FakeBackend&)> setup;
  InsertPath planned;
  bool auto_paste;
  InsertTarget target;
  PasteOutcome outcome;
  InsertTrace trace;
  std::optional<CopyCardReason> card;  // none: no card shown
  std::optional<std::string> clipboard_after;
};

TEST(InsertRouting, DecisionOrder) {
  const auto app = [](const char* id) { return InsertTarget::app(std::string(id)); };
  const std::vector<Case> cases = {
      {"secure field wins over copy-only and keeps the clipboard",
       [](FakeBackend& b) { b.secure = true; b.front = "org.gnome.Terminal"; }, Ip::PasteBridge, false,
       app("org.gnome.Terminal"),
       {"Not pasted: that's a password field. Held in the pill, not on your clipboard.", false, false},
       {"org.gnome.Terminal", Ip::CopyCard, Fb::SecureField}, CopyCardReason::SecureField, "prior"},
      {"another app in front is held, copied",
       [](FakeBackend& b) { b.front = "firefox"; }, Ip::PasteBridge, true, app("gedit"),
       {"The app you dictated into isn't in front — held in the pill. Insert puts it where you are now.", true, false},
       {"gedit", Ip::CopyCard, Fb::WrongTarget}, CopyCardReason::TargetMoved, "take"},
      {"nothing readable in front is named \"no app\"", [](FakeBackend&) {}, Ip::PasteBridge, true, app("gedit"),
       {"The app you dictated into isn't in front — held in the pill. Insert puts it where you are now.", true, false},
       {"gedit", Ip::CopyCard, Fb::WrongTarget}, CopyCardReason::TargetMoved, "take"},
      {"an element that takes no text is held, copied, and the card says why",
       [](FakeBackend& b) {
         b.front = "gedit";
         b.refusal = "the focused element of gedit (role \"push button\") does not take text";
       },
       Ip::PasteBridge, true, app("gedit"),
       {"Not pasted: the focused element doesn't take text — copied, press Ctrl+V.", true, false},
       {"gedit", Ip::CopyCard, Fb::NotTextField}, CopyCardReason::NotTextField, "take"},
      {"case and white space do not make another app",
       [](FakeBackend& b) { b.front = "  GEdit "; }, Ip::PasteBridge, true, app("gedit"),
       {"Pasted into frontmost app", true, true}, {"gedit", Ip::PasteBridge, Fb::None}, std::nullopt, "prior"},
      {"frontmost, copy only", [](FakeBackend& b) { b.front = "gedit"; }, Ip::PasteBridge, false,
       InsertTarget::frontmost(), {"Copied to clipboard (Ctrl+V to paste)", true, false},
       {std::nullopt, Ip::PasteBridge, Fb::None}, std::nullopt, "take"},
      {"unknown identity and no permissions: the no-permission card",
       [](FakeBackend& b) { b.front = "gedit"; }, Ip::CopyCard, true, InsertTarget::app(std::nullopt),
       {"Copied — press Ctrl+V. Repair to auto-insert.", true, false}, {"gedit", Ip::CopyCard, Fb::NoPermission},
       CopyCardReason::NoPermission, "take"},
      {"unknown identity with permissions is held",
       [](FakeBackend& b) { b.front = "gedit"; }, Ip::PasteBridge, true, InsertTarget::app(std::nullopt),
       {"I couldn't tell which app you dictated into — held in the pill. Insert puts it where you are now.", true,
        false},
       {"gedit", Ip::CopyCard, Fb::UnknownTarget}, CopyCardReason::TargetMoved, "take"},
      {"Ax planned, denylisted app goes straight to the bridge",
       [](FakeBackend& b) { b.front = "com.microsoft.vscode"; }, Ip::Ax, true, InsertTarget::frontmost(),
       {"Pasted into frontmost app", true, true}, {"com.microsoft.vscode", Ip::PasteBridge, Fb::ElectronDenylist},
       std::nullopt, "prior"},
      {"Ax confirmed", [](FakeBackend& b) { b.front = "gedit"; }, Ip::Ax, true, app("gedit"),
       {"Inserted into frontmost app", true, true}, {"gedit", Ip::Ax, Fb::PostEventDenied}, std::nullopt, "prior"},
      {"Ax refused unchanged, then the bridge lands",
       [](FakeBackend& b) {
         b.front = "gedit";
         b.ax = AxVerdict::refused("ax_unverified_unchanged: nothing moved");
       },
       Ip::Ax, true, app("gedit"), {"Pasted into frontmost app", true, true},
       {"gedit", Ip::PasteBridge, Fb::AxUnverifiedUnchanged}, std::nullopt, "prior"},
      {"Ax unverified shows the card and never pastes",
       [](FakeBackend& b) {
         b.front = "gedit";
         b.ax = AxVerdict::unverified("caret unreadable");
       },
       Ip::Ax, true, app("gedit"), {"Copied — press Ctrl+V.", true, false}, {"gedit", Ip::CopyCard, Fb::AxUnverified},
       CopyCardReason::AxUnverified, "take"},
      {"bridge failed", [](FakeBackend& b) { b.front = "gedit"; b.bridge = PasteVerdict::failed("no display"); },
       Ip::PasteBridge, true, InsertTarget::frontmost(), {"Copied — press Ctrl+V.", true, false},
       {"gedit", Ip::CopyCard, Fb::PasteFailed}, CopyCardReason::PasteFailed, "take"},
      {"no receipt: the text is copied again",
       [](FakeBackend& b) {
         b.front = "gedit";
         b.bridge = PasteVerdict::no_receipt("no app read the clipboard within 1500ms of Ctrl+V", false);
       },
       Ip::PasteBridge, true, InsertTarget::frontmost(),
       {"Paste didn't land (no app read the clipboard within 1500ms of Ctrl+V) — text is on your clipboard", true, false},
       {"gedit", Ip::CopyCard, Fb::NoReceipt}, CopyCardReason::NoReceipt, "take"},
      {"no receipt after another owner: the user's copy is left alone",
       [](FakeBackend& b) {
         b.front = "gedit";
         b.bridge_changes_clipboard = true;
         b.bridge = PasteVerdict::no_receipt("the clipboard changed before the paste was read", true);
       },
       Ip::PasteBridge, true, InsertTarget::frontmost(),
       {"Paste didn't land (the clipboard changed before the paste was read) — your own copy was left alone", false,
        false},
       {"gedit", Ip::CopyCard, Fb::NoReceipt}, CopyCardReason::NoReceipt, "user's own copy"},
      {"no receipt and the clipboard fails",
       [](FakeBackend& b) {
         b.front = "gedit";
         b.copy_error = "no owner";
         b.bridge = PasteVerdict::no_receipt("late", false);
       },
       Ip::PasteBridge, true, InsertTarget::frontmost(),
       {"Paste didn't land (late) and the clipboard failed: no owner", false, false},
       {"gedit", Ip::CopyCard, Fb::NoReceipt}, CopyCardReason::NoReceipt, "prior"},
      {"note delivered", [](FakeBackend& b) { b.secure = true; }, Ip::CopyCard, true, InsertTarget::note("n1"),
       {"Added to your Scratchpad note", true, true}, {"murmel.scratchpad", Ip::CopyCard, Fb::NoPermission},
       std::nullopt, "prior"},
      {"note closed before the take finished",
       [](FakeBackend& b) { b.note_error = "the Scratchpad was closed before the take finished"; }, Ip::PasteBridge,
       true, InsertTarget::note("n1"),
       {"The Scratchpad note closed before the take finished — it's held on the pill", true, false},
       {"murmel.scratchpad", Ip::CopyCard, Fb::WrongTarget}, CopyCardReason::TargetMoved, "take"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend b;
    c.setup(b);
    auto [out, trace] = insert_traced(b, c.planned, "take", c.auto_paste, c.target);
    EXPECT_EQ(out, c.outcome);
    EXPECT_EQ(trace, c.trace);
    if (c.card) {
      ASSERT_EQ(b.cards.size(), 1u);
      EXPECT_EQ(b.cards[0].reason, *c.card);
      EXPECT_EQ(b.cards[0].text, "take");
      EXPECT_FALSE(b.cards[0].detail.empty());  // the card names why it was not typed
    } else {
      EXPECT_TRUE(b.cards.empty());
    }
    EXPECT_EQ(b.clipboard, c.clipboard_after);
  }
}

TEST(InsertRouting, SafetyPromisesHoldOnEveryBranch) {
  // Unverified never pastes; a secure field never touches the clipboard; another app
  // in front never gets keys.
  FakeBackend unverified;
  unverified.front = "gedit";
  unverified.ax = AxVerdict::unverified("x");
  insert_traced(unverified, Ip::Ax, "t", true, InsertTarget::frontmost());
  EXPECT_FALSE(called(unverified, "paste_bridge"));

  FakeBackend secure;
  secure.secure = true;
  secure.front = "gedit";
  insert_traced(secure, Ip::Ax, "t", true, InsertTarget::app("gedit"));
  EXPECT_FALSE(called(secure, "copy"));
  EXPECT_FALSE(called(secure, "ax_insert"));
  EXPECT_FALSE(called(secure, "paste_bridge"));

  FakeBackend moved;
  moved.front = "firefox";
  insert_traced(moved, Ip::Ax, "t", true, InsertTarget::app("gedit"));
  EXPECT_FALSE(called(moved, "ax_insert"));
  EXPECT_FALSE(called(moved, "paste_bridge"));
  ASSERT_EQ(moved.cards.size(), 1u);
  EXPECT_EQ(moved.cards[0].detail, "dictated into gedit — firefox is in front now");
}

TEST(InsertRouting, CardsCarryTheirRepairFieldsAndKeyOrder) {
  FakeBackend b;
  b.product_name = "Murmel Beta";
  b.front = "gedit";
  insert_traced(b, Ip::CopyCard, "hello", true, InsertTarget::frontmost());
  ASSERT_EQ(b.cards.size(), 1u);
  EXPECT_EQ(b.cards[0].to_json().dump(),
            R"({"text":"hello","reason":"no_permission","detail":"PostEvent and Accessibility are both off for Murmel )"
            R"(Beta, so it cannot type into this app","copied":true,"repairService":"accessibility",)"
            R"("blockedPermissions":["PostEvent","Accessibility"],"product":"Murmel Beta"})");

  FakeBackend f;
  f.front = "gedit";
  f.copy_error = "x";
  f.bridge = PasteVerdict::failed("boom");
  auto [out, trace] = insert_traced(f, Ip::PasteBridge, "hello", true, InsertTarget::frontmost());
  EXPECT_EQ(out.message, "Clipboard failed — use Copy on the card.");
  EXPECT_EQ(f.cards[0].to_json()["repairService"], nullptr);
  EXPECT_TRUE(f.cards[0].to_json()["blockedPermissions"].empty());
}

TEST(InsertRouting, SerializedInsertRecordsItsHealth) {
  FakeBackend b;
  b.front = "gedit";
  b.bridge = PasteVerdict::failed("boom");
  const auto before = base::diagnostics::counter("paste.copied").value_or(base::diagnostics::Stat{}).count;
  insert_serialized(b, Ip::PasteBridge, "t", true, InsertTarget::frontmost());
  EXPECT_EQ(base::diagnostics::state("insert.path"), "CopyCard/paste_failed");
  EXPECT_EQ(base::diagnostics::state("insert.outcome"), "copied");
  EXPECT_EQ(base::diagnostics::counter("paste.copied")->count, before + 1);
}

TEST(DeleteSelection, PermissionAndTargetChecksComeFirst) {
  struct D {
    InsertPath planned;
    std::optional<std::string> expected, front, error;
    PasteOutcome out;
    bool posted;
  };
  const std::vector<D> cases = {
      {Ip::CopyCard, "gedit", "gedit", {}, {"Accessibility is off for Murmel — Repair to let me edit your selection.", false, false}, false},
      {Ip::PasteBridge, "gedit", "firefox", {}, {"You switched apps, so I didn't delete anything", false, false}, false},
      {Ip::PasteBridge, "gedit", std::nullopt, {}, {"You switched apps, so I didn't delete anything", false, false}, false},
      {Ip::Ax, std::nullopt, "firefox", {}, {"Deleted in frontmost app", false, true}, true},
      {Ip::PasteBridge, "gedit", "GEDIT", "no keyboard", {"Couldn't delete (no keyboard).", false, false}, true},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    b.front = c.front;
    b.delete_error = c.error;
    EXPECT_EQ(delete_with(b, c.planned, c.expected), c.out);
    EXPECT_EQ(called(b, "post_delete"), c.posted);
  }
}

TEST(InsertRouting, HelpersOnOddInput) {
  EXPECT_FALSE(same_app("  ", "  "));
  EXPECT_FALSE(same_app("gedit", "gedit2"));
  EXPECT_TRUE(same_app("\tGedit\n", "gEDIT"));
  EXPECT_EQ(named("Murmel cannot type; Murmels and xMurmel stay", "Notes"), "Notes cannot type; Murmels and xMurmel stay");
  EXPECT_TRUE(is_ax_async_app(std::nullopt, true));
  EXPECT_FALSE(is_ax_async_app(std::nullopt, false));
  EXPECT_TRUE(is_ax_async_app(" COM.Google.Chrome ", false));
  EXPECT_EQ(planned_path({true, false}), Ip::PasteBridge);
  EXPECT_EQ(planned_path({false, true}), Ip::Ax);
  EXPECT_EQ(planned_path({false, false}), Ip::CopyCard);
}

}  // namespace
}  // namespace delivery::paste
