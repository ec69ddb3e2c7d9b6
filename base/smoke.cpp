#include "base/smoke.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/app_paths.h"

namespace base::smoke {

std::string Refusal::message() const {
  switch (code) {
    case Code::DataDirUnset:
      return fmt::format(
          "{}: {} / {} requires {} to name a scratch state root. It is unset, so this launch would read "
          "and write the real dictation history. Refusing to start.",
          "SMOKE_REFUSED_DATA_DIR_UNSET", kSmokeFlag, kReleaseSmokeFlag, app_paths::kOverrideVariable);
    case Code::DataDirIsDefaultRoot:
      return fmt::format(
          "{}: {} / {} was given {}={} , which is the default state root. A smoke run must not touch the "
          "real dictation history. Refusing to start.",
          "SMOKE_REFUSED_DATA_DIR_IS_DEFAULT_ROOT", kSmokeFlag, kReleaseSmokeFlag, app_paths::kOverrideVariable, root);
  }
  return {};
}

PreflightResult preflight_flag(const std::vector<std::string>& args,
                               std::optional<std::string_view> data_dir_var, std::string_view flag) {
  if (std::find(args.begin(), args.end(), flag) == args.end()) return {};
  auto paths = app_paths::resolve(data_dir_var);
  if (!paths.overridden) return {Preflight::Refused, Refusal{Refusal::Code::DataDirUnset, {}}};
  if (app_paths::is_default_root(paths.root))
    return {Preflight::Refused, Refusal{Refusal::Code::DataDirIsDefaultRoot, paths.root.string()}};
  return {Preflight::Armed, std::nullopt};
}

}  // namespace base::smoke
