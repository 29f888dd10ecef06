// String lists and hashes for tests: owners that free them, and their contents as maps.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/sz_hash.h"
#include "sdk/core/sz_list.h"

namespace tavo::test {

struct HashDeleter {
    void operator()(PSZHASH h) const { TLIBSzHashFree(h); }
};
using Hash = std::unique_ptr<SZHASH, HashDeleter>;
struct ListDeleter {
    void operator()(PSZLIST l) const { TLIBSzListFree(l); }
};
using List = std::unique_ptr<SZLIST, ListDeleter>;
using Pairs = std::map<std::string, std::string>;

Hash make_hash(const std::vector<std::pair<std::string, std::string>> &pairs);
List make_list(const std::vector<const char *> &items, int mode = SZLIST_UNSORTED);
Pairs pairs_of(const SZHASH *h);

}  // namespace tavo::test
