// quor-invoke NAME [JSON-ARGS | @FILE | -]: one command through the real dispatcher with the real managed
// states and blocking pool, no window. The arguments come as text, from FILE, or from standard input ("-"),
// so they may be larger than one command-line argument can be. Prints {"ok":value} or {"err":value} on one line.

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "quor/context/embedded_assets.hpp"
#include "quor/json_parse.hpp"
#include "quor/lib/host.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: quor-invoke NAME [JSON-ARGS | @FILE | -]\n");
    return 2;
  }
  shell::set_process_args(argc, argv);
  shell::Invocation inv;
  inv.command = argv[1];
  inv.window_label = "main";
  if (argc == 3) {
    std::string text = argv[2];
    if (text == "-" || text.rfind('@', 0) == 0) {
      std::ifstream file;
      if (text != "-") file.open(text.substr(1), std::ios::binary);
      std::istream& in = text == "-" ? std::cin : file;
      if (!in) {
        std::fprintf(stderr, "quor-invoke: cannot read %s\n", text.substr(1).c_str());
        return 2;
      }
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    shell::ParsedJson parsed = shell::parse_json(text);
    if (!parsed.ok) {
      std::fprintf(stderr, "quor-invoke: the arguments are not JSON: %s\n", parsed.error.c_str());
      return 2;
    }
    inv.payload = std::move(parsed.value);
    inv.duplicates = std::move(parsed.duplicates);
    inv.too_deep = std::move(parsed.too_deep);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  quor::Json result;
  inv.reply = shell::ReplyChannel([&](bool good, quor::Json value) {
    std::lock_guard<std::mutex> lock(mu);
    ok = good;
    result = std::move(value);
    done = true;
    cv.notify_all();
  });
  shell::Builder builder = quor::lib::assemble();
  auto app = builder.build_headless(quor::lib::build_context_on_thread(
      [] { return std::shared_ptr<const shell::AssetSource>(quor::context::embedded_assets()); }));
  if (!app) {
    std::fprintf(stderr, "quor-invoke: %s\n", app.error().c_str());
    return 2;
  }
  app.value()->dispatch(std::move(inv));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  quor::Json line = quor::Json::object();
  line[ok ? "ok" : "err"] = std::move(result);
  std::printf("%s\n", line.dump(-1, ' ', false, quor::Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}
