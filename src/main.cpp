#include "main.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <cblas.h>
#include <nlohmann/json.hpp>

#include "api/chat_json.h"
#include "api/requests.h"
#include "app/app_page.h"
#include "backup/backup_routes.h"
#include "base/code_points.h"
#include "embedding/embedding_model.h"
#include "routes/chat_routes.h"
#include "routes/ingest.h"
#include "summarizer.h"
#include "userscript/capture_script.h"

namespace ostrivane {
namespace {

using nlohmann::ordered_json;

constexpr int PREFLIGHT_MAX_AGE_SECONDS = 600;
constexpr std::size_t SUGGEST_MIN_CHARS = 5;
constexpr std::int64_t RECENTS_DEFAULT_LIMIT = 5;

MemoryDB& loaded_db(const Backend& backend) {
  if (!backend.db) throw BackendMissing("the memory store is not loaded");
  return *backend.db;
}

Backups& loaded_backups(const Backend& backend) {
  if (!backend.backups) throw BackendMissing("the backups are not running");
  return *backend.backups;
}

Summarizer loaded_summarizer(const Backend& backend) {
  if (!backend.summarize) throw BackendMissing("the summariser is not loaded");
  return backend.summarize;
}

// {"results": [...]}, each result in the form `form` gives it.
ordered_json results_answer(const std::vector<ChatResult>& results,
                            ordered_json (*form)(const ChatResult&)) {
  ordered_json list = ordered_json::array();
  for (const ChatResult& result : results) list.push_back(form(result));
  ordered_json answer;
  answer["results"] = std::move(list);
  return answer;
}

std::string_view outcome_name(StoreOutcome outcome) {
  switch (outcome) {
    case StoreOutcome::ADDED: return "added";
    case StoreOutcome::UPDATED: return "updated";
    case StoreOutcome::KEPT: return "kept";
    case StoreOutcome::UNCHANGED: return "unchanged";
    case StoreOutcome::MERGED: return "merged";
    // store_conversation merges again rather than answer it.
    case StoreOutcome::STALE:
    case StoreOutcome::FORGOTTEN: break;
  }
  return "forgotten";
}

ordered_json read_root() {
  ordered_json answer;
  answer["status"] = "running";
  answer["service"] = "Ostrivane";
  return answer;
}

ordered_json ingest_chat(const ChatLog& log, const Backend& backend, Console& console) {
  // Without its backend an ingest fails after its heading, at the part that is missing.
  if (!backend.summarize || !backend.db) {
    announce_ingest(log, console);
    loaded_summarizer(backend);
    loaded_db(backend);
  }
  ordered_json answer;
  // A failing store is reported to the client in an ordinary answer rather than as a server error.
  try {
    const StoredChat stored = store_conversation(log, backend.summarize, *backend.db, console);
    if (stored.outcome == StoreOutcome::FORGOTTEN) {
      answer["status"] = "skipped";
      answer["reason"] = "the conversation was deleted after this copy was made";
    } else {
      answer["status"] = "stored";
      answer["id"] = stored.id;
      // Only a client that dates its conversations (an importer) learns what became of each; the
      // answer to a plain ingest keeps its two members.
      if (log.timestamp) answer["outcome"] = outcome_name(stored.outcome);
    }
  } catch (const StoringFailed& failure) {
    answer["status"] = "error";
    answer["message"] = failure.what();
  }
  return answer;
}

ordered_json search_memory(const SearchQuery& query, const Backend& backend, Console& console) {
  console.line("--- SEARCHING ---");
  console.line("Query: " + query.query);
  const auto results = loaded_db(backend).search(query.query, query.limit);
  console.line("Found " + std::to_string(results.size()) + " results");
  return results_answer(results, search_result_json);
}

ordered_json get_recents(std::int64_t limit, const Backend& backend) {
  return results_answer(loaded_db(backend).get_recents(limit), recent_result_json);
}

ordered_json suggest_context(const SuggestQuery& query, const Backend& backend, Console& console) {
  const std::size_t chars = count_code_points(query.text);
  if (chars < SUGGEST_MIN_CHARS) return results_answer({}, search_result_json);
  console.line("--- SUGGESTING (" + std::to_string(chars) + " chars) ---");
  return results_answer(loaded_db(backend).search(query.text, query.limit), search_result_json);
}

http::Answer json_answer(const ordered_json& answer, int status = 200) {
  http::Answer reply;
  reply.status = status;
  reply.body = answer.dump();
  reply.content_type = "application/json";
  return reply;
}

http::Answer detail_answer(const ordered_json& detail, int status) {
  ordered_json answer;
  answer["detail"] = detail;
  return json_answer(answer, status);
}

// Answers what `make` returns, or the status of the failure that leaves it: 422 with the problems
// when the request does not fit its record, 404 for an unknown chat, 403 for a caller the access
// policy refuses. The one place where failures become statuses; anything else is a 500.
template <class Make>
http::Answer refusable(Make make) {
  try {
    return make();
  } catch (const RequestRefused& refused) {
    return detail_answer(refused.detail(), 422);
  } catch (const ChatNotFound&) {
    return detail_answer("Chat not found", 404);
  } catch (const AccessRefused& refused) {
    return detail_answer(refused.what(), 403);
  }
}

// The body as the records read it, whatever its media type claims; a multipart form carries no
// JSON body, so it reads as empty.
std::string_view json_body(const http::Request& request) {
  const std::string* type = request.headers.find("Content-Type");
  constexpr std::string_view MULTIPART = "multipart/form-data";
  if (type && http::equal_ignoring_case(std::string_view(*type).substr(0, MULTIPART.size()), MULTIPART)) {
    return {};
  }
  return request.body;
}

// A POST handler: decodes the body into its record (RequestRefused leaves the handler before
// anything is printed) and answers what `handle` returns for it.
template <class Decode, class Handle>
http::Handler body_route(Decode decode, Handle handle) {
  return [decode, handle](const http::Request& request) {
    return refusable([&] { return json_answer(handle(decode(json_body(request)))); });
  };
}

std::string_view reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Client Error" : "Server Error";
  }
}

bool is_preflight(const http::Request& request) {
  return request.method == "OPTIONS" && request.headers.contains("Access-Control-Request-Method");
}

// Admits whatever the preflight of an admitted origin asks for; the answer depends on the headers
// named in Vary.
http::Answer preflight(const http::Request& request) {
  http::Answer answer;
  answer.headers.set("Access-Control-Allow-Methods",
                     *request.headers.find("Access-Control-Request-Method"));
  if (const std::string* headers = request.headers.find("Access-Control-Request-Headers")) {
    answer.headers.set("Access-Control-Allow-Headers", *headers);
  }
  if (const std::string* private_network =
          request.headers.find("Access-Control-Request-Private-Network");
      private_network && *private_network == "true") {
    answer.headers.set("Access-Control-Allow-Private-Network", "true");
  }
  answer.headers.set("Access-Control-Max-Age", std::to_string(PREFLIGHT_MAX_AGE_SECONDS));
  answer.headers.set("Vary",
                     "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
                     "Access-Control-Request-Private-Network");
  return answer;
}

// The page and the routes by chat id hold the whole memory and can delete it: only the user's own
// page may use them. Every other path, unknown ones included, is the chat API's; so is the capture
// script's, which the userscript manager (a browser extension) fetches to install and update it.
Audience audience_of(std::string_view path) {
  if (path == "/app") return Audience::PAGE;
  if (path == "/chats" || path.starts_with("/chats/")) return Audience::OWN_PAGE;
  // The state of the backups names files of this machine; writing one and restoring deletions
  // change the user's data: for this machine's programs and page, as the routes by id.
  if (path == "/status" || path == "/backups" || path == "/tombstones") return Audience::OWN_PAGE;
  return Audience::CLIENTS;
}

http::Answer app_page() {
  http::Answer answer;
  answer.headers.set("Content-Security-Policy", std::string(APP_CONTENT_SECURITY_POLICY));
  answer.headers.set("X-Frame-Options", "DENY");
  answer.headers.set("X-Content-Type-Options", "nosniff");
  answer.headers.set("Referrer-Policy", "no-referrer");
  answer.body = std::string(APP_PAGE_HTML);
  answer.content_type = "text/html; charset=utf-8";
  return answer;
}

// The capture script, calling and updating from the service on `port`, the one the request came
// in on.
http::Answer capture_script(std::uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::string script;
  std::size_t done = 0;
  for (std::size_t at = CAPTURE_SCRIPT.find(CAPTURE_SCRIPT_ADDRESS); at != std::string_view::npos;
       at = CAPTURE_SCRIPT.find(CAPTURE_SCRIPT_ADDRESS, done)) {
    script.append(CAPTURE_SCRIPT.substr(done, at - done)).append(address);
    done = at + CAPTURE_SCRIPT_ADDRESS.size();
  }
  script.append(CAPTURE_SCRIPT.substr(done));
  http::Answer answer;
  answer.headers.set("X-Content-Type-Options", "nosniff");
  answer.body = std::move(script);
  answer.content_type = "text/javascript; charset=utf-8";
  return answer;
}

std::string_view chat_id(const http::Request& request) {
  return request.path_parameter("id").value_or(std::string_view());
}

}  // namespace

std::vector<std::filesystem::path> model_directory_candidates() {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path dir = exe.parent_path();
    candidates = {dir / ".." / "share" / "ostrivane" / "models" / "all-MiniLM-L6-v2",
                  dir / ".." / ".." / "models" / "all-MiniLM-L6-v2"};
  }
  // A user's install puts the programs in ~/.local/bin but the model in their data folder,
  // which XDG_DATA_HOME may move away from ~/.local/share.
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && data_home[0] == '/') {
    candidates.push_back(std::filesystem::path(data_home) / "ostrivane" / "models" /
                         "all-MiniLM-L6-v2");
  }
  return candidates;
}

Backend load_backend(const std::vector<std::filesystem::path>& model_candidates,
                     Console& console, const Environment& environment) {
  // Requests embed on their own handler threads: each runs its matrix products on its own
  // thread rather than all of them contending for one OpenBLAS pool.
  openblas_set_num_threads(1);
  Backend backend;
  try {
    std::shared_ptr<const EmbeddingModel> model;
    for (const auto& candidate : model_candidates) {
      std::error_code error;
      if (std::filesystem::is_directory(candidate, error)) {
        model = std::make_shared<const EmbeddingModel>(candidate);
        break;
      }
    }
    if (!model) {
      std::string looked;
      for (const auto& candidate : model_candidates) {
        looked += (looked.empty() ? "" : ", ") + candidate.string();
      }
      throw ModelLoadError("embedding model all-MiniLM-L6-v2 not found; looked in: " +
                           (looked.empty() ? std::string("(nowhere)") : looked));
    }
    std::cerr << "Embedding kernel: " << model->kernel_name() << std::endl;
    backend.db = std::make_unique<MemoryDB>(std::move(model), console,
                                            vectorstore::StoreOptions::Check::later, environment);
    backend.summarize = &summarize;
  } catch (const ModelLoadError& failure) {
    console.line(std::string("CRITICAL ERROR: Failed to import backend modules: ") +
                 failure.what());
  }
  return backend;
}

Application::Application(const Backend& backend, Console& console, AccessPolicy policy)
    : policy_(std::move(policy)), router_(&refusal) {
  const Backend* b = &backend;
  Console* out = &console;
  router_.add("GET", "/", [](const http::Request&) { return json_answer(read_root()); });
  router_.add("POST", "/ingest", body_route(decode_chat_log, [b, out](const ChatLog& log) {
                return ingest_chat(log, *b, *out);
              }));
  router_.add("POST", "/search", body_route(decode_search_query, [b, out](const SearchQuery& query) {
                return search_memory(query, *b, *out);
              }));
  router_.add("GET", "/recents", [b](const http::Request& request) {
    return refusable([&] {
      return json_answer(get_recents(
          decode_limit_parameter(request.query_value("limit"), RECENTS_DEFAULT_LIMIT), *b));
    });
  });
  router_.add("POST", "/suggest", body_route(decode_suggest_query, [b, out](const SuggestQuery& query) {
                return suggest_context(query, *b, *out);
              }));
  router_.add("GET", "/app", [](const http::Request&) { return app_page(); });
  router_.add("GET", "/ostrivane.user.js",
              [](const http::Request& request) { return capture_script(request.local_port); });
  router_.add("GET", "/chats", [b](const http::Request& request) {
    return refusable([&] {
      return json_answer(list_chats(request.query_value("limit"), request.query_value("before"),
                                    loaded_db(*b)));
    });
  });
  router_.add("POST", "/chats/search",
              body_route(decode_chat_search_query, [b](const ChatSearchQuery& query) {
                return search_chats(query, loaded_db(*b));
              }));
  router_.add("GET", "/chats/export", [b](const http::Request&) {
    return refusable([&] {
      http::Answer answer;
      answer.stream = export_chats(loaded_db(*b));
      answer.content_type = "application/x-ndjson";
      const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      answer.headers.set("Content-Disposition",
                         "attachment; filename=\"" + export_file_name(now) + "\"");
      return answer;
    });
  });
  router_.add("GET", "/chats/{id}", [b](const http::Request& request) {
    return refusable([&] { return json_answer(get_chat(chat_id(request), loaded_db(*b))); });
  });
  router_.add("GET", "/chats/{id}/replaced", [b](const http::Request& request) {
    return refusable([&] { return json_answer(replaced_chats(chat_id(request), loaded_db(*b))); });
  });
  router_.add("DELETE", "/chats/{id}", [b, out](const http::Request& request) {
    return refusable([&] {
      MemoryDB& db = loaded_db(*b);
      // Read before it goes, so that the backups can be rewritten without it.
      const std::optional<ChatResult> chat =
          b->backups ? db.get_chat(decode_chat_id(chat_id(request))) : std::nullopt;
      const ordered_json answer = delete_chat(chat_id(request), db, *out);
      if (chat) {
        b->backups->forget(*chat, std::chrono::duration<double>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
      }
      return json_answer(answer);
    });
  });
  router_.add("GET", "/status", [b](const http::Request&) {
    return refusable([&] { return json_answer(backup_status(loaded_backups(*b))); });
  });
  router_.add("POST", "/backups", [b](const http::Request&) {
    return refusable([&] { return json_answer(write_backup_now(loaded_backups(*b))); });
  });
  router_.add("POST", "/tombstones",
              body_route(decode_tombstones, [b](const std::vector<ChatDeletion>& deletions) {
                return restore_tombstones(deletions, loaded_db(*b));
              }));
}

http::Answer Application::handle(http::Request& request) const {
  const Audience audience = audience_of(request.path);
  std::optional<std::string> allowed_origin;
  http::Answer answer = http::answer_or_refuse(
      [&] {
        return refusable([&] {
          allowed_origin = policy_.admit(request, audience);
          return audience == Audience::CLIENTS && is_preflight(request) ? preflight(request)
                                                                        : router_.dispatch(request);
        });
      },
      &refusal);
  if (allowed_origin) answer.headers.set("Access-Control-Allow-Origin", std::move(*allowed_origin));
  // Whether an answer may be read cross-origin depends on the Origin of its request.
  if (audience == Audience::CLIENTS && !answer.headers.contains("Vary")) {
    answer.headers.set("Vary", "Origin");
  }
  // Answers carry conversations: none may stay in a browser's or a proxy's cache.
  answer.headers.set("Cache-Control", "no-store");
  return answer;
}

http::Answer Application::refusal(int status) { return detail_answer(reason(status), status); }

}  // namespace ostrivane
