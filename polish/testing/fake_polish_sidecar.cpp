// A scripted stand-in for the polish sidecar. Started as `fake_polish_sidecar --model
// <script.json>`; the script says how it behaves:
//   "ready_after_ms"  wait before the ready line (default 0)
//   "ready"           print a ready line at all (default true)
//   "loaded"          the ready line's model_loaded (default true)
//   "reply"           the answer text (default: the request's text, upper-cased first letter)
//   "err"             answer with ok false and this failure word
//   "delay_ms"        wait before each answer
//   "exit_on_request" exit without answering when a request arrives
//   "foreign_first"   write noise and an answer for another id before the real one
//   "record"          append every request line to this file
//   "silent"          read requests and never answer
//   "replies"         answers by the request's mode ("map", "headline", ...), used before "reply"
//   "flags"           extra keys merged into every successful answer ({"truncated": true})
// A count_tokens request is answered with the number of space-separated words.
#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--model") return 2;
  nlohmann::json script = nlohmann::json::object();
  if (std::ifstream in(argv[2]); in) script = nlohmann::json::parse(in, nullptr, false);
  if (script.is_discarded()) script = nlohmann::json::object();
  const auto sleep_ms = [](long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };

  std::cerr << "fake sidecar starting" << std::endl;
  sleep_ms(script.value("ready_after_ms", 0LL));
  if (script.value("ready", true))
    std::cout << nlohmann::json{{"type", "ready"}, {"version", "fake-1"}, {"model_loaded", script.value("loaded", true)}}.dump()
              << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (script.contains("record")) std::ofstream(script["record"].get<std::string>(), std::ios::app) << line << "\n";
    if (script.value("exit_on_request", false)) return 3;
    if (script.value("silent", false)) continue;
    const auto req = nlohmann::json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.contains("id")) continue;
    const auto id = req["id"].get<std::uint64_t>();
    sleep_ms(script.value("delay_ms", 0LL));
    if (script.value("foreign_first", false)) {
      std::cout << "not json at all" << std::endl;
      std::cout << nlohmann::json{{"id", id + 1000}, {"ok", true}, {"text", "someone else's answer"}}.dump() << std::endl;
    }
    nlohmann::json resp{{"id", id}};
    const std::string mode = req.value("mode", "");
    if (req.value("kind", "") == "count_tokens" && !script.contains("err")) {
      std::istringstream words(req.value("text", ""));
      std::uint32_t n = 0;
      for (std::string w; words >> w;) ++n;
      resp["ok"] = true;
      resp["tokens"] = n;
    } else if (script.contains("replies") && script["replies"].contains(mode)) {
      resp["ok"] = true;
      resp["text"] = script["replies"][mode];
      if (script.contains("flags")) resp.update(script["flags"]);
    } else if (script.contains("err")) {
      resp["ok"] = false;
      resp["err"] = script["err"];
    } else {
      std::string text = script.contains("reply") ? script["reply"].get<std::string>() : req.value("text", "");
      if (!script.contains("reply") && !text.empty()) text[0] = char(std::toupper((unsigned char)text[0]));
      resp["ok"] = true;
      resp["text"] = text;
    }
    std::cout << resp.dump() << std::endl;
  }
  return 0;
}
