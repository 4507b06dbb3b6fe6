// The failures of reading exports: of one conversation, and of a whole file.
#ifndef OSTRIVANE_IMPORTER_EXPORT_ERRORS_H_
#define OSTRIVANE_IMPORTER_EXPORT_ERRORS_H_

#include <stdexcept>

namespace ostrivane::importer {

// One conversation of an export cannot be read; the rest of the export can. what() says why.
class MalformedConversation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record that is no conversation of any format the importer reads (not JSON, or JSON of
// another shape). A file of nothing but such records is not an export at all.
class UnknownRecord : public MalformedConversation {
 public:
  using MalformedConversation::MalformedConversation;
};

// A whole file cannot be read (missing, unreadable, no conversations member, cut off). what()
// names the file and says why.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_EXPORT_ERRORS_H_
