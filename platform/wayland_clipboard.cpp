#include "platform/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logging.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform {
namespace {

constexpr std::string_view kTarget = "murmel::clipboard";

// The text types offered, and asked for in this order of preference.
constexpr std::array<const char*, 6> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                   "STRING", "TEXT", "COMPOUND_TEXT"};
// Clipboard managers leave out an item that carries this type with the value "secret".
constexpr const char* kConcealedType = "x-kde-passwordManagerHint";
constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr int kReadWaitMs = 1000;
constexpr std::size_t kMaxRead = 16u << 20;

bool is_text_type(std::string_view type) {
  return std::ranges::any_of(kTextTypes, [&](const char* t) { return type == t; });
}

// Writes all of `data` to a pipe another client reads, waiting at most a second for room;
// the pipe is closed either way, which ends the reader's transfer.
void write_and_close(int fd, std::string_view data) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (n < 0 && errno != EAGAIN) break;
    if (left.count() <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
  }
  ::close(fd);
}

// Reads a pipe to its end within `wait_ms`; nothing when the writer is slower or sends
// more than `cap` bytes.
std::optional<std::string> read_to_end(int fd, int wait_ms, std::size_t cap) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Another client's selection, with the types it offers.
struct Offer {
  zwlr_data_control_offer_v1* proxy = nullptr;
  std::vector<std::string> types;
  ~Offer() {
    if (proxy) zwlr_data_control_offer_v1_destroy(proxy);
  }
};

// A selection of ours: the text it answers with, and the promise's callbacks.
struct Owned {
  zwlr_data_control_source_v1* proxy = nullptr;
  std::string text;
  bool concealed = false;
  std::function<void()> on_read, on_owner_change;
  ~Owned() {
    if (proxy) zwlr_data_control_source_v1_destroy(proxy);
  }
};

// One connection to the compositor, with the thread that reads its events. Requests are
// made and events handled under `mu`; the callbacks of a promise run on that thread.
class Link {
 public:
  explicit Link(std::atomic<std::int64_t>& count) : count_(count) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  ~Link() {
    if (reader_.joinable()) {
      {
        std::lock_guard lk(mu_);
        stop_ = true;
      }
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      reader_.join();
    }
    owned_.clear();
    selection_.reset();
    offers_.clear();
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) {
      wl_display_flush(display_);
      wl_display_disconnect(display_);
    }
    if (wake_ >= 0) ::close(wake_);
  }

  // Connects and reads the registry; with `device`, also takes the seat's data device and
  // starts the reader.
  std::expected<void, std::string> open(bool device) {
    display_ = wl_display_connect(nullptr);
    if (!display_) return std::unexpected(std::string("the Wayland compositor cannot be reached (WAYLAND_DISPLAY)"));
    static const wl_registry_listener listener = {&Link::global, &Link::global_remove};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &listener, this);
    if (wl_display_roundtrip(display_) < 0) return std::unexpected(std::string("the Wayland compositor hung up"));
    if (!manager_)
      return std::unexpected(std::string("the compositor offers no data-control clipboard (zwlr_data_control_manager_v1)"));
    if (!seat_) return std::unexpected(std::string("the compositor offers no seat"));
    if (!device) return {};
    static const zwlr_data_control_device_v1_listener device_listener = {&Link::data_offer, &Link::selection,
                                                                          &Link::finished};
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &device_listener, this);
    // The first selection event comes with the device.
    if (wl_display_roundtrip(display_) < 0) return std::unexpected(std::string("the compositor refused the clipboard"));
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::unexpected(fmt::format("no wake-up descriptor ({})", std::strerror(errno)));
    reader_ = std::thread([this] { read_events(); });
    return {};
  }

  bool offers_manager() const { return manager_ != nullptr; }

  bool dead() {
    std::lock_guard lk(mu_);
    return dead_;
  }

  std::optional<std::string> read_text() {
    std::unique_lock lk(mu_);
    if (dead_) return std::nullopt;
    // What another client made the selection a moment ago is known once every event the
    // compositor sent before this call is in: a read would otherwise get the offer it
    // replaced.
    if (!answered(lk)) return std::nullopt;
    if (!owned_.empty()) return owned_.back()->text;  // ours is the selection
    if (!selection_) return std::nullopt;
    const char* type = nullptr;
    for (const char* t : kTextTypes)
      if (std::ranges::find(selection_->types, t) != selection_->types.end()) {
        type = t;
        break;
      }
    if (!type) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    zwlr_data_control_offer_v1_receive(selection_->proxy, type, fds[1]);
    wl_display_flush(display_);
    ::close(fds[1]);
    lk.unlock();
    auto text = read_to_end(fds[0], kReadWaitMs, kMaxRead);
    ::close(fds[0]);
    return text;
  }

  // Waits until every event the compositor sent before this call is in.
  void catch_up() {
    std::unique_lock lk(mu_);
    if (!dead_) (void)answered(lk);
  }

  // Makes `item` (nothing: an empty clipboard) the seat's selection, and waits until the
  // compositor has said so; the clipboard's change count then, or an error.
  std::expected<std::int64_t, std::string> select(std::unique_ptr<Owned> item) {
    std::unique_lock lk(mu_);
    if (dead_) return std::unexpected(why_);
    zwlr_data_control_source_v1* source = nullptr;
    if (item) {
      static const zwlr_data_control_source_v1_listener source_listener = {&Link::send, &Link::cancelled};
      source = zwlr_data_control_manager_v1_create_data_source(manager_);
      item->proxy = source;
      zwlr_data_control_source_v1_add_listener(source, &source_listener, this);
      for (const char* t : kTextTypes) zwlr_data_control_source_v1_offer(source, t);
      if (item->concealed) zwlr_data_control_source_v1_offer(source, kConcealedType);
    }
    // An earlier selection of ours stays until the compositor cancels it: other clients
    // may still be reading it.
    if (item) owned_.push_back(std::move(item));
    zwlr_data_control_device_v1_set_selection(device_, source);
    if (!answered(lk)) return std::unexpected(dead_ ? why_ : std::string("the compositor did not answer"));
    return count_.load();
  }

 private:
  // Waits, with `lk` held on mu_, until the compositor has handled every request so far.
  bool answered(std::unique_lock<std::mutex>& lk) {
    struct Done {
      bool seen = false;
    } done;
    static const wl_callback_listener listener = {[](void* data, wl_callback*, std::uint32_t) {
      static_cast<Done*>(data)->seen = true;
    }};
    wl_callback* cb = wl_display_sync(display_);
    wl_callback_add_listener(cb, &listener, &done);
    wl_display_flush(display_);
    const auto wake = [&] {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);  // the reader flushes what the socket had no room for
    };
    wake();
    cv_.wait_for(lk, kAnswerWait, [&] { return done.seen || dead_; });
    // A late answer must not reach the finished wait: the proxy goes first.
    wl_callback_destroy(cb);
    return done.seen;
  }

  void read_events() {
    const int fd = wl_display_get_fd(display_);
    while (true) {
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        while (wl_display_prepare_read(display_) != 0)
          if (wl_display_dispatch_pending(display_) < 0) return hung_up();
        wl_display_flush(display_);
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) {
        wl_display_cancel_read(display_);
        std::lock_guard lk(mu_);
        return hung_up();
      }
      if (r > 0 && (p[0].revents & POLLIN)) {
        if (wl_display_read_events(display_) < 0) {
          std::lock_guard lk(mu_);
          return hung_up();
        }
      } else {
        wl_display_cancel_read(display_);
        if (r > 0 && (p[0].revents & (POLLERR | POLLHUP))) {
          std::lock_guard lk(mu_);
          return hung_up();
        }
      }
      if (r > 0 && (p[1].revents & POLLIN)) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
      std::lock_guard lk(mu_);
      if (wl_display_dispatch_pending(display_) < 0) return hung_up();
      cv_.notify_all();
    }
  }

  // Called with mu_ held, on the reader's way out.
  void hung_up() {
    const int err = wl_display_get_error(display_);
    dead_ = true;
    why_ = fmt::format("the compositor hung up on the clipboard ({})", err ? std::strerror(err) : "closed");
    base::logging::warn(kTarget, "{}", why_);
    cv_.notify_all();
  }

  static void global(void* data, wl_registry* registry, std::uint32_t id, const char* iface, std::uint32_t) {
    auto* l = static_cast<Link*>(data);
    if (std::strcmp(iface, wl_seat_interface.name) == 0 && !l->seat_)
      l->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
    else if (std::strcmp(iface, zwlr_data_control_manager_v1_interface.name) == 0 && !l->manager_)
      l->manager_ = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, id, &zwlr_data_control_manager_v1_interface, 1));
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}

  static void data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
    auto* l = static_cast<Link*>(data);
    static const zwlr_data_control_offer_v1_listener offer_listener = {&Link::offer_type};
    auto offer = std::make_unique<Offer>();
    offer->proxy = proxy;
    zwlr_data_control_offer_v1_add_listener(proxy, &offer_listener, offer.get());
    l->offers_.push_back(std::move(offer));
  }
  static void offer_type(void* data, zwlr_data_control_offer_v1*, const char* type) {
    static_cast<Offer*>(data)->types.emplace_back(type);
  }
  static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* proxy) {
    auto* l = static_cast<Link*>(data);
    l->selection_.reset();
    if (proxy)
      for (auto it = l->offers_.begin(); it != l->offers_.end(); ++it)
        if ((*it)->proxy == proxy) {
          l->selection_ = std::move(*it);
          l->offers_.erase(it);
          break;
        }
    l->offers_.clear();  // introduced but never made the selection
    ++l->count_;
  }
  static void finished(void* data, zwlr_data_control_device_v1*) {
    auto* l = static_cast<Link*>(data);
    l->dead_ = true;
    l->why_ = "the compositor took the clipboard back (its seat went away)";
    l->cv_.notify_all();
  }

  Owned* owned_of(zwlr_data_control_source_v1* proxy) {
    for (auto& o : owned_)
      if (o->proxy == proxy) return o.get();
    return nullptr;
  }
  static void send(void* data, zwlr_data_control_source_v1* proxy, const char* type, std::int32_t fd) {
    auto* l = static_cast<Link*>(data);
    Owned* o = l->owned_of(proxy);
    if (!o) {
      ::close(fd);
      return;
    }
    if (std::strcmp(type, kConcealedType) == 0) return write_and_close(fd, "secret");
    if (!is_text_type(type)) {
      ::close(fd);
      return;
    }
    if (o->on_read) o->on_read();
    write_and_close(fd, o->text);
  }
  static void cancelled(void* data, zwlr_data_control_source_v1* proxy) {
    auto* l = static_cast<Link*>(data);
    for (auto it = l->owned_.begin(); it != l->owned_.end(); ++it)
      if ((*it)->proxy == proxy) {
        auto gone = std::move(*it);
        l->owned_.erase(it);
        if (gone->on_owner_change) gone->on_owner_change();
        return;
      }
  }

  std::atomic<std::int64_t>& count_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, dead_ = false;
  std::string why_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  std::unique_ptr<Offer> selection_;
  std::vector<std::unique_ptr<Offer>> offers_;
  std::list<std::unique_ptr<Owned>> owned_;  // the newest last; it is the selection
  int wake_ = -1;
  std::thread reader_;
};

class DataControlBoard final : public Pasteboard {
 public:
  // Connects at once, so that a compositor without data control is known at start-up.
  std::expected<void, std::string> connect() {
    std::lock_guard lk(mu_);
    if (!link()) return std::unexpected(why_);
    return {};
  }

  std::optional<std::string> read_text() override {
    std::lock_guard lk(mu_);
    auto* l = link();
    return l ? l->read_text() : std::nullopt;
  }

  std::int64_t publish_lazy(std::string text, std::function<void()> on_read,
                            std::function<void()> on_owner_change) override {
    auto item = std::make_unique<Owned>();
    item->text = std::move(text);
    item->concealed = true;
    item->on_read = std::move(on_read);
    item->on_owner_change = std::move(on_owner_change);
    std::lock_guard lk(mu_);
    auto* l = link();
    if (!l) return 0;
    auto r = l->select(std::move(item));
    if (!r) {
      base::logging::warn(kTarget, "the clipboard could not be taken: {}", r.error());
      return 0;
    }
    return *r;
  }

  // The count as of now: a change another client made a moment ago is in it.
  std::int64_t change_count() override {
    std::lock_guard lk(mu_);
    if (link_ && !link_->dead()) link_->catch_up();
    return count_.load();
  }

  std::expected<void, std::string> write_text(std::string_view text) override {
    auto item = std::make_unique<Owned>();
    item->text = std::string(text);
    return select(std::move(item));
  }

  std::expected<void, std::string> clear() override { return select(nullptr); }

 private:
  std::expected<void, std::string> select(std::unique_ptr<Owned> item) {
    std::lock_guard lk(mu_);
    auto* l = link();
    if (!l) return std::unexpected(why_);
    auto r = l->select(std::move(item));
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // The live connection, or a new one after the compositor hung up. Called with mu_ held.
  Link* link() {
    if (link_ && !link_->dead()) return link_.get();
    link_.reset();
    auto l = std::make_unique<Link>(count_);
    if (auto r = l->open(true); !r) {
      why_ = r.error();
      return nullptr;
    }
    ++count_;  // a new connection is a new clipboard as far as a pending paste knows
    link_ = std::move(l);
    return link_.get();
  }

  std::atomic<std::int64_t> count_{0};  // before link_: the link counts into it
  std::mutex mu_;
  std::string why_;
  std::unique_ptr<Link> link_;
};

}  // namespace

bool wayland_offers_data_control() {
  std::atomic<std::int64_t> count{0};
  Link l(count);
  return l.open(false).has_value();
}

std::expected<std::shared_ptr<Pasteboard>, std::string> make_data_control_pasteboard() {
  auto board = std::make_shared<DataControlBoard>();
  if (auto r = board->connect(); !r) return std::unexpected(r.error());
  return board;
}

}  // namespace platform
