// The files a transaction test replaces, and what a test reads back: shared by
// the plain tests and the fault sweeps, which run on the host only.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sdk/core/file_transaction.hpp"
#include "tests/support/fixture.hpp"

namespace tavo::test::txn_files {

// Two folders, so that a crash can fall between them; one target is new.
inline const std::map<std::string, std::string> kOld = {
    {"/etc/alpha", "alpha 1\n"},
    {"/etc/beta", "beta 1\n"},
    {"/var/data/gamma", "gamma 1\n"}};
inline const std::map<std::string, std::string> kNew = {
    {"/etc/alpha", "alpha 2\n"},
    {"/etc/beta", "beta 2\n"},
    {"/var/data/gamma", "gamma 2\n"},
    {"/var/data/delta", "delta 2\n"}};

inline void setup() {
  for (const char *dir : {"/etc", "/var"})
    remove_tree(rooted(dir));
  for (const auto &[path, text] : kOld)
    write_file(rooted(path), text, 0640);
  std::filesystem::create_directories(rooted("/var/data"));
}

inline int replace_all() {
  tavo::FileTransaction txn;
  for (const auto &[path, text] : kNew) {
    FILE *out = txn.add(path.c_str(), 0604);
    if (!out || fputs(text.c_str(), out) == EOF)
      return -1;
  }
  return txn.commit();
}

// "old", "new", or "mixed" with the files' contents.
inline std::string state() {
  std::string seen;
  bool all_old = true, all_new = true;
  for (const auto &[path, text] : kNew) {
    const std::string now =
        file_exists(rooted(path)) ? read_file(rooted(path)) : "<none>";
    const auto old = kOld.find(path);
    all_old = all_old && now == (old == kOld.end() ? "<none>" : old->second);
    all_new = all_new && now == text;
    seen += path + "=" + now;
  }
  return all_old ? "old" : all_new ? "new" : "mixed: " + seen;
}

// Commit records; a record that a crash cut short before it was renamed into
// place
// (".new") is none.
inline std::vector<std::string> records() {
  std::vector<std::string> out;
  for (const std::string &name :
       files_with_prefix(rooted("/etc"), ".tavo_commit."))
    if (!name.ends_with(".new"))
      out.push_back(name);
  return out;
}

inline std::vector<std::string> temporaries() {
  std::vector<std::string> out;
  for (const auto &[path, text] : kNew) {
    const std::filesystem::path p(rooted(path));
    for (const std::string &name :
         files_with_prefix(p.parent_path(), p.filename().string() + "."))
      out.push_back(name);
  }
  return out;
}

} // namespace tavo::test::txn_files
