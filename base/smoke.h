#pragma once
// The smoke-test launch modes. They are only allowed against a scratch data root, so
// a test run can never read or write the user's real dictation history.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::smoke {

inline std::atomic<bool> ARMED{false};
inline std::atomic<bool> RELEASE_ARMED{false};
// In the release smoke run, synthesized input is refused unless this is set.
inline std::atomic<bool> INSERT_PERMIT{false};
// Taken by one atomic swap: a release smoke run inserts its text at most once.
inline std::atomic<bool> INSERT_SPENT{false};

inline constexpr std::string_view kSmokeFlag = "--smoke";
inline constexpr std::string_view kReleaseSmokeFlag = "--release-smoke";

struct Refusal {
  enum class Code { DataDirUnset, DataDirIsDefaultRoot };
  Code code;
  std::string root;  // the named root, for DataDirIsDefaultRoot

  std::string message() const;
};

enum class Preflight { NotArmed, Armed, Refused };
struct PreflightResult {
  Preflight state = Preflight::NotArmed;
  std::optional<Refusal> refusal;
};

// Whether `flag` is among `args`, and if so whether `data_dir_var` (the value of
// MURMEL_DATA_DIR, or nothing) names a scratch root that is not the default root.
PreflightResult preflight_flag(const std::vector<std::string>& args,
                               std::optional<std::string_view> data_dir_var, std::string_view flag);

}  // namespace base::smoke
