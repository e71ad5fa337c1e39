// A stand-in for the hosted backend with a demo account, for running the app
// against (scripts/run --demo) and for end-to-end tests.
//
//   talvo-demo-backend [--port N] [--url-file FILE] [--log FILE] [--events N] [--assets DIR]
//                      [--prompt-seconds N] [--pair-polls N] [--pair-failures N] [--manual-pairing]
//                      [--state FILE] [--poll-stale-ms N]
//
//   --port N        listen on 127.0.0.1:N (default 0: a free port)
//   --url-file FILE write "http://127.0.0.1:<port>" and a line feed to FILE once listening
//   --log FILE      append one JSON line per request: method, path, query,
//                   whether it is an account call, whether both auth headers came
//                   (and the text fields of a posted form, the size and SHA-256
//                   of its files, a JSON body of up to 64 KiB)
//   --events N      serve a generated conversation of N events instead of the demo's own
//   --assets DIR    the clip and the images made at build time
//   --prompt-seconds N  the second permission prompt times out N seconds
//                   after the start (default 180); the first one after a day
//   --pair-polls N  the phone approves a pair code at its Nth poll (default 2)
//   --pair-failures N  the first N requests for a pair code answer 503 (default 0)
//   --manual-pairing  a pair code completes only once approved (the phone's
//                   approve call, or POST /demo/pairing/approve), not on its second poll
//   --state FILE    keep the contexts the app reported started in FILE, and
//                   list them again when started anew with the same FILE
//   --poll-stale-ms N  a context this computer hosts is offline once its
//                   channel has not polled for N milliseconds (default 20000)
//
// The seeded conversation has the same event IDs on every start; every later
// event's ID holds the start's time, so a restarted backend hands out new ones. A typed "hold my messages" holds replies (away mode, with an
// "away_mode_changed" event) and "catch me up" releases them. A context the
// app reports started ("mac_context_start") joins the list. Such a context's
// channel keeps it live by polling GET /api/v1/contexts/<name>/channel/poll
// (?instance=RUN); POST /api/v1/contexts/<name>/channel/stop {"instance": RUN}
// from the run that polled last, or no poll for --poll-stale-ms, takes it
// offline ("poll_stale" in the health report) until it polls again.
//
// POST /demo/push?count=N&per_second=R[&context=C] (no account) appends N
// typed turns in context C (default "talvo"), R a second, for load runs.
// POST /demo/attach?kind=video&bytes=N[&context=C] or
// POST /demo/attach?kind=image&file=PNG&width=W&height=H[&context=C] (no
// account) appends a reply carrying one large attachment, for the stall bench.
//
// What the world does to the account, for the app's walk (no account):
// POST /demo/contexts?add=NAME, ?remove=NAME or ?rename=NAME&to=NEW changes
// the context list ("talvo" stays); POST /demo/revoke answers every account
// call with 401 (and ends the open streams) until a pairing is approved;
// POST /demo/pairing/approve approves every pending pair code.
//
// The demo account is user "demo-user" with the token "demo-token"; account
// calls without both headers get 401. Ends on SIGTERM or SIGINT.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "DemoBackend.h"

#ifndef TALVO_DEMO_ASSETS
#define TALVO_DEMO_ASSETS ""
#endif

namespace {

namespace fs = std::filesystem;

int usage(const std::string& problem) {
  std::cerr << "talvo-demo-backend: " << problem << "\n"
            << "Usage: talvo-demo-backend [--port N] [--url-file FILE] [--log FILE] [--events N] [--assets DIR]"
               " [--prompt-seconds N] [--pair-polls N] [--pair-failures N] [--manual-pairing] [--state FILE]"
               " [--poll-stale-ms N]\n";
  return 2;
}

bool number(std::string_view text, long maximum, long& value) {
  try {
    std::size_t used = 0;
    value = std::stol(std::string(text), &used);
    return used == text.size() && value >= 0 && value <= maximum;
  } catch (const std::exception&) {
    return false;
  }
}

/// Written whole under a temporary name and renamed, so a reader never sees half a URL.
void writeURL(const fs::path& file, const std::string& url) {
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << url << '\n';
    if (!out.flush()) throw std::runtime_error("Cannot write " + temporary.string() + ".");
  }
  fs::rename(temporary, file);
}

}  // namespace

int main(int argc, char** argv) {
  talvo::testing::demo::DemoBackend::Options options;
  options.assets = TALVO_DEMO_ASSETS;
  fs::path urlFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--manual-pairing") {
      options.manualPairing = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value after " + std::string(flag));
    const std::string_view value = argv[++i];
    long parsed = 0;
    if (flag == "--port") {
      if (!number(value, 65535, parsed)) return usage("bad port " + std::string(value));
      options.port = static_cast<int>(parsed);
    } else if (flag == "--url-file") {
      urlFile = value;
    } else if (flag == "--log") {
      options.log = value;
    } else if (flag == "--events") {
      if (!number(value, 10'000'000, parsed)) return usage("bad event count " + std::string(value));
      options.events = static_cast<std::size_t>(parsed);
    } else if (flag == "--assets") {
      options.assets = value;
    } else if (flag == "--poll-stale-ms") {
      if (!number(value, 86'400'000, parsed) || parsed == 0) return usage("bad poll time " + std::string(value));
      options.pollStaleAfter = std::chrono::milliseconds(parsed);
    } else if (flag == "--state") {
      options.state = value;
    } else if (flag == "--prompt-seconds") {
      if (!number(value, 86'400, parsed)) return usage("bad prompt time " + std::string(value));
      options.promptLifetime = std::chrono::seconds(parsed);
    } else if (flag == "--pair-polls") {
      if (!number(value, 1000, parsed) || parsed < 1) return usage("bad poll count " + std::string(value));
      options.pairPolls = static_cast<int>(parsed);
    } else if (flag == "--pair-failures") {
      if (!number(value, 1000, parsed)) return usage("bad failure count " + std::string(value));
      options.pairFailures = static_cast<int>(parsed);
    } else {
      return usage("unknown option " + std::string(flag));
    }
  }

  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    talvo::testing::demo::DemoBackend backend(options);
    if (!urlFile.empty()) writeURL(urlFile, backend.url());
    std::cerr << "talvo-demo-backend: listening on " << backend.url() << std::endl;
    int received = 0;
    sigwait(&stop, &received);
  } catch (const std::exception& error) {
    std::cerr << "talvo-demo-backend: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
