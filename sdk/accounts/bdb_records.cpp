#include "sdk/accounts/bdb_records.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace tavo::bdb {

void Records::add(std::string_view key, std::string_view data)
{
    constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
    if (text_.size() > kMax - key.size() - data.size())
        throw std::bad_alloc();
    index_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(key.size()),
                      static_cast<uint32_t>(data.size())});
    text_.append(key).append(data);
}

void Records::seal()
{
    // Stable: the first record of a repeated key stays in front of the later ones. The
    // file gives its keys in order already, and then nothing moves.
    const auto less = [this](const Entry &a, const Entry &b) { return key_of(a) < key_of(b); };
    if (!std::is_sorted(index_.begin(), index_.end(), less))
        std::stable_sort(index_.begin(), index_.end(), less);
    text_.shrink_to_fit();
    index_.shrink_to_fit();
}

std::optional<std::string_view> Records::find(std::string_view key) const
{
    const auto it = std::lower_bound(index_.begin(), index_.end(), key,
                                     [this](const Entry &e, std::string_view k) { return key_of(e) < k; });
    if (it == index_.end() || key_of(*it) != key)
        return std::nullopt;
    return std::string_view(text_.data() + it->at + it->key_len, it->data_len);
}

}  // namespace tavo::bdb
