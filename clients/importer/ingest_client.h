// Sends conversations to the running service's POST /ingest, so that only the service ever opens
// the store.
#ifndef OSTRIVANE_IMPORTER_INGEST_CLIENT_H_
#define OSTRIVANE_IMPORTER_INGEST_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "api/conversation.h"
#include "service_client/service_client.h"

namespace ostrivane::importer {

// What became of one conversation sent.
enum class Outcome {
  IMPORTED,  // stored as a new conversation
  UPDATED,   // replaced the stored copy of its URL
  MERGED,    // merged with the stored copy of its URL by their turns: the store holds both
  KEPT,      // the stored copy is newer and was left as it is
  UNCHANGED, // the stored copy is the same conversation: nothing written
  FORGOTTEN, // the user deleted it after this copy was made: not stored, by design
  SKIPPED,   // not stored; see the reason
  LOST,      // not stored: the connection to the service failed, and nothing more can be sent
};

struct IngestResult {
  Outcome outcome;
  std::string reason;  // why, for SKIPPED and LOST
};

// One keep-alive connection to the service on SERVICE_HOST:`port`. Not thread-safe: use one per
// sending thread.
class IngestClient {
 public:
  explicit IngestClient(std::uint16_t port);

  // Asks GET / and checks that the service that answers is Ostrivane. Returns why the import
  // cannot start (nothing answers, or another program does), or nullopt when it can.
  std::optional<std::string> problem();

  // Posts `conversation`, dated now when it has no timestamp, and reads the answer. The service
  // declining a conversation deleted after this copy is FORGOTTEN. A refusal (422), a store error
  // and any other answer that does not say it stored become SKIPPED with the service's reason; a
  // connection that fails is LOST. Throws nothing but std::bad_alloc.
  IngestResult send(const ChatLog& conversation);

 private:
  std::string address_;
  client::ServiceClient service_;
};

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_INGEST_CLIENT_H_
