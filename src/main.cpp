#include "main.h"

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <utility>

#include <cblas.h>
#include <nlohmann/json.hpp>

#include "app/app_page.h"
#include "chat_routes.h"
#include "code_points.h"
#include "embedding/embedding_model.h"
#include "ingest.h"
#include "local_guard.h"
#include "requests.h"
#include "summarizer.h"

namespace ostrivane {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t MAX_BODY_BYTES = std::size_t{64} << 20;
// Each open keep-alive connection holds a thread until it closes or idles out, and every page
// of a browser may keep a few open: a pool this size leaves room for them and for requests.
constexpr std::size_t HANDLER_THREADS = 64;
constexpr std::size_t SUGGEST_MIN_CHARS = 5;
constexpr std::int64_t RECENTS_DEFAULT_LIMIT = 5;

// A path segment that names a conversation: "/chats/{id}".
constexpr std::string_view CHAT_ID_SEGMENT = "/{id}";
// httplib's pattern for it; "search" is the path of its own route.
constexpr char CHAT_BY_ID_PATTERN[] = R"(/chats/((?!search$)[^/]+))";

// The routes by path, for telling a wrong method (405) from an unknown path (404), and for
// the guard: local-only routes answer only the user's own page (local_guard.h) and are closed
// to cross-origin requests.
struct Route {
  std::string_view path;  // a path, or a prefix followed by CHAT_ID_SEGMENT
  std::string_view allow;
  bool local_only;
};
constexpr std::array<Route, 9> ROUTES{{
    {"/", "GET, HEAD", false},
    {"/ingest", "POST", false},
    {"/search", "POST", false},
    {"/recents", "GET, HEAD", false},
    {"/suggest", "POST", false},
    {"/app", "GET, HEAD", true},
    {"/chats", "GET, HEAD", true},
    {"/chats/search", "POST", true},
    {"/chats/{id}", "GET, HEAD, DELETE", true},
}};

bool matches(const Route& route, std::string_view path) {
  if (!route.path.ends_with(CHAT_ID_SEGMENT)) return path == route.path;
  const std::string_view prefix = route.path.substr(0, route.path.size() - CHAT_ID_SEGMENT.size() + 1);
  return path.starts_with(prefix) && path.size() > prefix.size() &&
         path.find('/', prefix.size()) == std::string_view::npos;
}

const Route* find_route(std::string_view path) {
  // Exact paths first, so that "/chats/search" is not taken for a chat id.
  for (const Route& route : ROUTES) {
    if (path == route.path) return &route;
  }
  for (const Route& route : ROUTES) {
    if (matches(route, path)) return &route;
  }
  return nullptr;
}

bool is_local_only(std::string_view path) {
  const Route* route = find_route(path);
  return route && route->local_only;
}

MemoryDB& loaded_db(const Backend& backend) {
  if (!backend.db) throw BackendMissing("the memory store is not loaded");
  return *backend.db;
}

Summarizer loaded_summarizer(const Backend& backend) {
  if (!backend.summarize) throw BackendMissing("the summariser is not loaded");
  return backend.summarize;
}

ordered_json result_json(const ChatResult& result, bool with_distance) {
  ordered_json object;
  object["content"] = result.content;
  object["platform"] = result.platform;
  object["title"] = result.title;
  object["timestamp"] = result.timestamp;
  object["url"] = result.url;
  object["summary"] = result.summary;
  if (with_distance) {
    object["distance"] = result.distance ? ordered_json(*result.distance) : ordered_json(nullptr);
  }
  return object;
}

ordered_json results_answer(const std::vector<ChatResult>& results, bool with_distance) {
  ordered_json list = ordered_json::array();
  for (const ChatResult& result : results) list.push_back(result_json(result, with_distance));
  ordered_json answer;
  answer["results"] = std::move(list);
  return answer;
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
    const std::string id = store_conversation(log, backend.summarize, *backend.db, console);
    answer["status"] = "stored";
    answer["id"] = id;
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
  return results_answer(results, true);
}

ordered_json get_recents(std::int64_t limit, const Backend& backend) {
  return results_answer(loaded_db(backend).get_recents(limit), false);
}

ordered_json suggest_context(const SuggestQuery& query, const Backend& backend, Console& console) {
  const std::size_t chars = count_code_points(query.text);
  if (chars < SUGGEST_MIN_CHARS) return results_answer({}, true);
  console.line("--- SUGGESTING (" + std::to_string(chars) + " chars) ---");
  return results_answer(loaded_db(backend).search(query.text, query.limit), true);
}

void send_json(httplib::Response& res, const ordered_json& answer) {
  res.set_content(answer.dump(), "application/json");
}

// Reads the whole body whatever its media type claims; multipart parts are skipped, leaving an
// empty body that the decoder refuses. Returns false, with the status set, when the body could not
// be read (too large, or the connection failed).
bool read_body(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader, std::string& body) {
  const auto append = [&body](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  };
  const bool complete =
      req.is_multipart_form_data()
          ? reader([](const httplib::MultipartFormData&) { return true; },
                   [](const char*, std::size_t) { return true; })
          : reader(append);
  if (!complete && res.status == -1) res.status = 400;
  return complete;
}

// A POST handler: reads the body, decodes it into its record (RequestRefused leaves the handler
// before anything is printed) and answers what `handle` returns for it.
template <class Decode, class Handle>
httplib::Server::HandlerWithContentReader body_route(Decode decode, Handle handle) {
  return [decode, handle](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    std::string body;
    if (!read_body(req, res, reader, body)) return;
    send_json(res, handle(decode(body)));
  };
}

std::string_view reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return status < 500 ? "Client Error" : "Server Error";
  }
}

std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  const auto range = req.headers.equal_range(name);
  return std::string_view(range.first->second);
}

void refuse_with(httplib::Response& res, std::string_view why) {
  res.status = 403;
  ordered_json answer;
  answer["detail"] = why;
  send_json(res, answer);
}

// Local-only routes: refused unless the guard admits the request; a preflight is refused too,
// since the page never needs one (its requests are same-origin).
bool refused_by_guard(const httplib::Request& req, httplib::Response& res) {
  if (!is_local_only(req.path)) return false;
  const auto why = refuse_foreign(RequestSource{req.remote_addr, header(req, "Host"),
                                                header(req, "Origin"), req.local_port});
  if (why) {
    refuse_with(res, *why);
  } else if (req.method == "OPTIONS") {
    refuse_with(res, "This route admits no cross-origin requests.");
  } else {
    return false;
  }
  return true;
}

void install_cross_origin_policy(httplib::Server& server) {
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (refused_by_guard(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (req.method != "OPTIONS" || !req.has_header("Access-Control-Request-Method")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 200;
    res.set_header("Access-Control-Allow-Methods",
                   req.get_header_value("Access-Control-Request-Method"));
    if (req.has_header("Access-Control-Request-Headers")) {
      res.set_header("Access-Control-Allow-Headers",
                     req.get_header_value("Access-Control-Request-Headers"));
    }
    if (req.get_header_value("Access-Control-Request-Private-Network") == "true") {
      res.set_header("Access-Control-Allow-Private-Network", "true");
    }
    res.set_header("Access-Control-Max-Age", "600");
    res.set_header("Vary", "Access-Control-Request-Method, Access-Control-Request-Headers");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Runs for every answer the server writes, refusals and errors included.
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!is_local_only(req.path)) res.set_header("Access-Control-Allow-Origin", "*");
  });
}

// One whole line on standard error for a failure that escaped a handler.
void report_failure(std::string_view what) {
  std::cerr << (std::string("Internal Server Error: ") + std::string(what) + "\n") << std::flush;
}

void install_error_answers(httplib::Server& server) {
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
        ordered_json answer;
        try {
          std::rethrow_exception(failure);
        } catch (const RequestRefused& refused) {
          res.status = 422;
          answer["detail"] = refused.detail();
          send_json(res, answer);
          return;
        } catch (const ChatNotFound&) {
          res.status = 404;
          answer["detail"] = "Chat not found";
          send_json(res, answer);
          return;
        } catch (const std::exception& error) {
          report_failure(error.what());
        } catch (...) {
          report_failure("a failure that is not a std::exception");
        }
        res.status = 500;
        answer["detail"] = reason(500);
        send_json(res, answer);
      });
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      if (const Route* route = find_route(req.path)) {
        res.status = 405;
        res.set_header("Allow", std::string(route->allow));
      }
    }
    if (res.body.empty()) {
      ordered_json answer;
      answer["detail"] = reason(res.status);
      send_json(res, answer);
    }
  });
}

std::optional<std::string_view> query_parameter(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return std::string_view(req.params.find(name)->second);
}

// The page and the routes by chat id; refused_by_guard keeps them to the user's own page.
void install_local_routes(httplib::Server& server, const Backend& backend, Console& console) {
  const Backend* b = &backend;
  Console* out = &console;
  server.Get("/app", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", std::string(APP_CONTENT_SECURITY_POLICY));
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_content(APP_PAGE_HTML.data(), APP_PAGE_HTML.size(), "text/html; charset=utf-8");
  });
  server.Get("/chats", [b](const httplib::Request& req, httplib::Response& res) {
    send_json(res, list_chats(query_parameter(req, "limit"), query_parameter(req, "before"),
                              loaded_db(*b)));
  });
  server.Post("/chats/search", body_route(decode_search_query, [b](const SearchQuery& query) {
                return search_chats(query, loaded_db(*b));
              }));
  server.Get(CHAT_BY_ID_PATTERN, [b](const httplib::Request& req, httplib::Response& res) {
    send_json(res, get_chat(req.matches[1].str(), loaded_db(*b)));
  });
  server.Delete(CHAT_BY_ID_PATTERN, [b, out](const httplib::Request& req, httplib::Response& res) {
    send_json(res, delete_chat(req.matches[1].str(), loaded_db(*b), *out));
  });
}

}  // namespace

std::vector<std::filesystem::path> model_directory_candidates() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const std::filesystem::path dir = exe.parent_path();
  return {dir / ".." / "share" / "ostrivane" / "models" / "all-MiniLM-L6-v2",
          dir / ".." / ".." / "models" / "all-MiniLM-L6-v2"};
}

Backend load_backend(const std::vector<std::filesystem::path>& model_candidates,
                     Console& console) {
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
    backend.db = std::make_unique<MemoryDB>(std::move(model), console);
    backend.summarize = &summarize;
  } catch (const ModelLoadError& failure) {
    console.line(std::string("CRITICAL ERROR: Failed to import backend modules: ") +
                 failure.what());
  }
  return backend;
}

std::unique_ptr<httplib::Server> build_application(const Backend& backend, Console& console) {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new httplib::ThreadPool(HANDLER_THREADS); };
  server->set_payload_max_length(MAX_BODY_BYTES);
  server->set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes; without this, Nagle's algorithm holds the body
  // back until the client's delayed acknowledgement, some 40 ms per answer.
  server->set_tcp_nodelay(true);
  // Plain SO_REUSEADDR: the library's default SO_REUSEPORT would let a second process share the
  // port instead of failing to bind.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  install_cross_origin_policy(*server);
  install_error_answers(*server);

  const Backend* b = &backend;
  Console* out = &console;
  server->Get("/", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, read_root());
  });
  server->Post("/ingest", body_route(decode_chat_log, [b, out](const ChatLog& log) {
                 return ingest_chat(log, *b, *out);
               }));
  server->Post("/search", body_route(decode_search_query, [b, out](const SearchQuery& query) {
                 return search_memory(query, *b, *out);
               }));
  server->Get("/recents", [b](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> limit;
    if (req.has_param("limit")) limit = req.get_param_value("limit");
    send_json(res, get_recents(decode_limit_parameter(limit, RECENTS_DEFAULT_LIMIT), *b));
  });
  server->Post("/suggest", body_route(decode_suggest_query, [b, out](const SuggestQuery& query) {
                 return suggest_context(query, *b, *out);
               }));
  install_local_routes(*server, backend, console);
  return server;
}

}  // namespace ostrivane
