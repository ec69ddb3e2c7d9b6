#pragma once

namespace murmel {
// Takes the process from its first instruction to the window shell's event loop and
// returns when that loop ends. Every refusal ends the process from inside with its
// exit status.
void run();
}  // namespace murmel
