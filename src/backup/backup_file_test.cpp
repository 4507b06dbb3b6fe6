#include "backup/backup_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backup_rotation.h"
#include "backup/backups.h"
#include "support/fixed_environment.h"
#include "support/temp_dir.h"

namespace ostrivane {
namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  read_backup_lines(file, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What zlib itself makes of the file: the independent reading of the gzip written.
std::string gunzipped(const std::filesystem::path& file) {
  gzFile in = gzopen(file.c_str(), "rb");
  std::string out;
  char buffer[4096];
  for (int got; (got = gzread(in, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  gzclose(in);
  return out;
}

TEST(BackupWriter, AppearsUnderItsNameOnlyWhenCommitted) {
  testing::TempDir folder;
  const std::string name = "ostrivane-backup-20270103T040506Z.jsonl.gz";
  std::string long_line(200000, 'x');
  {
    BackupWriter writer(folder.path(), name);
    writer.write("{\"a\":1}\n");
    writer.write(long_line + "\n");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{partial_file_name(name)});
    const std::uint64_t size = writer.commit();
    EXPECT_EQ(size, std::filesystem::file_size(folder.path() / name));
  }
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{name});
  EXPECT_EQ(gunzipped(folder.path() / name), "{\"a\":1}\n" + long_line + "\n");
  EXPECT_EQ(lines_of(folder.path() / name), (std::vector<std::string>{"{\"a\":1}", long_line}));
}

TEST(BackupWriter, LeavesNothingAndTheOldFileWhenAbandoned) {
  testing::TempDir folder;
  const std::string name = "ostrivane-backup-20270103T040506Z.jsonl.gz";
  {
    BackupWriter writer(folder.path(), name);
    writer.write("old\n");
    writer.commit();
  }
  {
    BackupWriter writer(folder.path(), name);
    writer.write("new\n");
  }
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{name});
  EXPECT_EQ(lines_of(folder.path() / name), std::vector<std::string>{"old"});
}

TEST(ReadBackupLines, ReadsPlainFilesAndRefusesACutOffOne) {
  testing::TempDir folder;
  const auto plain = folder.path() / "plain.jsonl";
  std::ofstream(plain) << "one\ntwo\n\nthree";
  EXPECT_EQ(lines_of(plain), (std::vector<std::string>{"one", "two", "", "three"}));

  const std::string name = "ostrivane-backup-20270103T040506Z.jsonl.gz";
  {
    BackupWriter writer(folder.path(), name);
    for (int i = 0; i < 20000; ++i) writer.write("line " + std::to_string(i * 7919) + "\n");
    writer.commit();
  }
  const auto whole = folder.path() / name;
  std::filesystem::resize_file(whole, std::filesystem::file_size(whole) / 2);
  EXPECT_THROW(lines_of(whole), BackupFailed);
  EXPECT_THROW(lines_of(folder.path() / "missing.jsonl.gz"), BackupFailed);
}

TEST(DefaultBackupFolder, FollowsTheDataHomeElseHomeElseTheWorkspace) {
  const struct {
    std::map<std::string, std::string> variables;
    std::string expected;
  } cases[] = {
      {{{"HOME", "/home/u/"}}, "/home/u/.local/share/ostrivane/backups"},
      {{}, "/account/.local/share/ostrivane/backups"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}, "/data/ostrivane/backups"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}}, "/home/u/.local/share/ostrivane/backups"},
      {{{"HOME", "/home/u"}, {"REPL_ID", "x"}, {"XDG_DATA_HOME", "/data"}}, "/work/ostrivane-backups"},
      {{{"HOME", "/home/u"}, {"REPL_ID", ""}}, "/home/u/.local/share/ostrivane/backups"},
  };
  for (const auto& c : cases) {
    testing::FixedEnvironment environment;
    environment.variables = c.variables;
    environment.working = "/work";
    environment.home = "/account";
    EXPECT_EQ(default_backup_folder(environment), c.expected);
  }
}

}  // namespace
}  // namespace ostrivane
