// The names the service keeps from its history: the stores on users' disks and the clients
// written against earlier versions find their data by these names, so none may change.
#ifndef OSTRIVANE_LEGACY_LEGACY_NAMES_H_
#define OSTRIVANE_LEGACY_LEGACY_NAMES_H_

namespace ostrivane {

// The folder of the store, in the per-user folder or the working directory: every store written
// so far lies in a folder of this name.
inline constexpr char STORE_FOLDER[] = "chroma_db";

// The per-user folder, under the home directory, that holds STORE_FOLDER: where earlier versions
// put the store, on every platform.
inline constexpr char PER_USER_FOLDER[] = "Library/Application Support/Parvell";

// The environment variable that, when set and non-empty, puts STORE_FOLDER in the working
// directory: hosted workspaces set it, and their stores live there.
inline constexpr char WORKSPACE_VARIABLE[] = "REPL_ID";

// The collection that holds the conversations, and the metadata it is created with: stores
// written so far hold their conversations under this name and with this metadata.
inline constexpr char CHAT_COLLECTION[] = "chat_history";
inline constexpr char DISTANCE_METADATA_KEY[] = "hnsw:space";
inline constexpr char DISTANCE_METADATA_VALUE[] = "cosine";

// The file, in STORE_FOLDER, in which earlier versions kept the URLs of deleted conversations;
// a store that still has one is moved out of it on opening (forgotten_url_file.h).
inline constexpr char FORGOTTEN_URL_FILE[] = "forgotten_urls.sqlite3";

}  // namespace ostrivane

#endif  // OSTRIVANE_LEGACY_LEGACY_NAMES_H_
