// The file in which earlier versions kept the URLs of deleted conversations, in plain text,
// beside the vector store's database; the store keeps them as tombstones now.
#ifndef OSTRIVANE_LEGACY_FORGOTTEN_URL_FILE_H_
#define OSTRIVANE_LEGACY_FORGOTTEN_URL_FILE_H_

#include <filesystem>

#include "legacy/legacy_names.h"
#include "vectorstore/vector_store.h"

namespace ostrivane {

// When `directory` holds FORGOTTEN_URL_FILE (one row per URL: the URL and when it was
// forgotten), records its rows in `collection` as tombstones keyed by URL, in one transaction,
// then deletes the file with its write-ahead log and shared-memory file. Killed before the
// deletion, the next call records the same rows again, which changes nothing (a tombstone keeps
// its latest time), and deletes the file then. Does nothing when there is no such file. Not
// thread-safe: the caller must be the only user of `directory`. Throws vectorstore::StoreError
// when the file cannot be read or the tombstones written, and std::filesystem::filesystem_error
// when the file cannot be deleted. O(rows).
void move_forgotten_url_file(const std::filesystem::path& directory,
                             vectorstore::Collection& collection);

}  // namespace ostrivane

#endif  // OSTRIVANE_LEGACY_FORGOTTEN_URL_FILE_H_
