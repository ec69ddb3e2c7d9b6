#pragma once
// The sending side of the keys the desktop's own bindings pass on: `murmel --ptt press`
// and the other key commands hand their action to the running instance over the
// single-instance socket and exit.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "hotkeys/remote_keys.h"

namespace app::remote_keys {

// `process_args` as start-up reads them (program path first). Nothing when they name no
// key action; otherwise the exit code, with a sentence on `err` for anything but a key
// taken by the running instance.
std::optional<int> send_from_args(const std::vector<std::string>& process_args, std::FILE* err = stderr);
// The same against a given socket and acknowledgement file (tests).
int send(hotkeys::remote_keys::Action action, std::uint64_t stamp_ms, const std::string& socket, const std::string& ack,
         std::FILE* err);

}  // namespace app::remote_keys
