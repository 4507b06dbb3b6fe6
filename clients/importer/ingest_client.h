// Sends conversations to the running service's POST /ingest, so that only the service ever opens
// the store.
#ifndef OSTRIVANE_IMPORTER_INGEST_CLIENT_H_
#define OSTRIVANE_IMPORTER_INGEST_CLIENT_H_

#include <memory>
#include <stdexcept>
#include <string>

#include "importer/conversation.h"

namespace httplib {
class Client;
}

namespace ostrivane::importer {

// What became of one conversation sent.
enum class Outcome {
  IMPORTED,  // stored as a new conversation
  UPDATED,   // replaced the stored copy of its URL
  KEPT,      // the stored copy is newer and was left as it is
  UNCHANGED, // the stored copy is the same conversation: nothing written
  FORGOTTEN, // the user deleted it after this copy was made: not stored, by design
  SKIPPED,   // not stored; see the reason
};

struct IngestResult {
  Outcome outcome;
  std::string reason;  // why, for SKIPPED
};

// No service answers at the address.
class ServiceUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One keep-alive connection to the service. Not thread-safe: use one per sending thread.
class IngestClient {
 public:
  IngestClient(const std::string& host, int port);
  ~IngestClient();

  // Asks GET / and checks that the service that answers is Ostrivane. Throws ServiceUnreachable.
  void check_running();

  // Posts `conversation`, dated now when it has no timestamp, and reads the answer. The service
  // declining a conversation deleted after this copy is FORGOTTEN. A refusal (422), a store error
  // and any other answer that does not say it stored become SKIPPED with the service's reason. Throws
  // ServiceUnreachable when the connection fails.
  IngestResult send(const Conversation& conversation);

 private:
  std::string address_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_INGEST_CLIENT_H_
