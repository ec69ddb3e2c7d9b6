// `murmel-key`: the key commands of `murmel` (`--ptt press`, `--ptt release`, `--toggle`
// and the chords) in a program that loads none of the interface libraries, so a key the
// desktop's own binding passes on reaches the running Murmel in a few milliseconds.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/remote_key_send.h"

int main(int argc, char** argv) {
  if (auto code = app::remote_keys::send_from_args(std::vector<std::string>(argv, argv + argc))) return *code;
  std::fputs("murmel-key: give one key command, such as --ptt press, --ptt release or --toggle\n", stderr);
  return 2;
}
