// Start-up of the service: loading the backend and building the HTTP application with its access
// policy, GET / and the chat routes. Serving belongs to the program's entry.
// The layout fixes the name `main` for start-up and routes; main() itself is in entry.cpp so that
// tests link the application without the entry.
#ifndef OSTRIVANE_MAIN_H_
#define OSTRIVANE_MAIN_H_

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/access_policy.h"
#include "backup/backups.h"
#include "base/console.h"
#include "base/environment.h"
#include "db.h"
#include "http/answer.h"
#include "http/request.h"
#include "http/router.h"
#include "routes/ingest.h"

namespace ostrivane {

inline constexpr std::string_view APP_TITLE = "Ostrivane Server";

// What start-up loaded. Whole: the store and the summariser present. Store missing: both absent
// (the summariser is not tried after the store failed). The backups, made by the program's entry
// over the store once loaded, come last so that they stop before the store closes. Movable, not
// copyable; never changed once serving starts.
struct Backend {
  std::unique_ptr<MemoryDB> db;     // absent when the store failed to load
  Summarizer summarize = nullptr;   // absent when not loaded
  std::unique_ptr<Backups> backups;  // absent without the store, and in tests that need none
};

// A request reached a step that needs a part of the backend that start-up did not load.
class BackendMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the embedding model is looked for, in order: relative to this executable
// (/proc/self/exe), "<exe dir>/../share/ostrivane/models/all-MiniLM-L6-v2" (installed) and
// "<exe dir>/../../models/all-MiniLM-L6-v2" (build tree), left out when the executable's path
// cannot be read; then "$XDG_DATA_HOME/ostrivane/models/all-MiniLM-L6-v2" when XDG_DATA_HOME is an
// absolute path.
std::vector<std::filesystem::path> model_directory_candidates();

// Sets OpenBLAS to one thread for the process (each request's embedding then runs on its handler
// thread) and loads the backend, in order: the store (the embedding model from the first of
// `model_candidates` that is a directory, then the one MemoryDB, which prints its DEBUG line on
// `console` and reads its directory and clock from `environment`, which must outlive the
// backend), then the summariser. When the model cannot be found or loaded (ModelLoadError,
// whose text says where it looked or which file failed), prints
// "CRITICAL ERROR: Failed to import backend modules: <text>" on `console` and returns the
// store-missing backend. Every other failure propagates: vectorstore::StoreError when the store
// directory or collection cannot be opened, std::filesystem::filesystem_error.
Backend load_backend(const std::vector<std::filesystem::path>& model_candidates, Console& console,
                     const Environment& environment = Environment::system());

// The HTTP application: the route table of GET / and the four chat routes (POST /ingest,
// POST /search, GET /recents, POST /suggest), and the additions for the user's own page (GET /app,
// GET /chats, POST /chats/search, GET and DELETE /chats/{id}, GET /chats/{id}/replaced;
// chat_routes.h) and for this machine's programs (GET /status, POST /backups, POST /tombstones;
// backup_routes.h), all under `policy`. A DELETE hands the deleted conversation to the backups
// (Backups::forget).
// Built once over a backend and a console that must outlive it; then read-only, and handle() is
// thread-safe.
class Application {
 public:
  Application(const Backend& backend, Console& console, AccessPolicy policy);

  // Answers one request; never throws. Every answer is JSON (a preflight's is empty) and carries
  // "Cache-Control: no-store". A request that the policy refuses (access_policy.h: the page and
  // the routes by id, /status, /backups and /tombstones for Audience::OWN_PAGE and PAGE, every other path for CLIENTS) is answered
  // 403 {"detail": "..."} without Access-Control-Allow-* headers, before anything else. An
  // admitted request with an Origin on the chat API's paths gets it back in
  // Access-Control-Allow-Origin, never credentials, and every answer on those paths carries
  // "Vary: Origin". A preflight there (OPTIONS with Access-Control-Request-Method) is answered 200,
  // admitting the method and headers asked for, for 600 seconds, and private-network access when
  // asked; its Vary names Origin and the three request headers it depends on. A body that does
  // not fit its record: 422 {"detail": [...]} before the handler prints anything. Unknown path:
  // 404; known path with another method: 405 with Allow. A failure escaping a handler: 500
  // {"detail": "Internal Server Error"} and one line on standard error; serving goes on.
  //
  // GET /app answers the page (app/app_page.h) with its Content-Security-Policy and
  // X-Frame-Options: DENY. GET /ostrivane.user.js answers the capture script
  // (clients/userscript/ostrivane.user.js) as text/javascript, for the CLIENTS audience, with the
  // service address it names, its base URL and update URLs, on the port the request came in on.
  // An unknown chat id: 404. A route whose part of the backend is missing (the backups among
  // them): 500.
  http::Answer handle(http::Request& request) const;

  // The answer for a refusal of the HTTP layer or the router: `status` with
  // {"detail": "<reason phrase>"}. Thread-safe; never throws.
  static http::Answer refusal(int status);

 private:
  AccessPolicy policy_;
  http::Router router_;
};

}  // namespace ostrivane

#endif  // OSTRIVANE_MAIN_H_
