#pragma once
// A source for the platform's directory service that is deliberately unfinished: it opens the
// contacts search node and, per lookup, runs one fixed people query (never the address),
// counts the results and drops them. It never reports a picture, never writes its cache, and
// nothing starts it. Its cache is its own, so it never shows a picture. The working directory
// source is sources/MRVDirectorySource.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/MRVAvatarLoader.h"
#include "directory/ODDirectory.h"

class MRVOpenDirectoryLoader : public MRVAvatarLoader {
 public:
  // The query's one value: the same for every lookup, unrelated to the address.
  static constexpr const char* kQueryValue = "mirovia-directory-probe";
  static constexpr ODMatchType kMatchType = kODMatchInsensitiveContains;
  static constexpr std::int64_t kMaximumResults = 1;

  static MRVOpenDirectoryLoader& sharedLoader();
  // Opens the contacts search node on the default session (absent when it cannot be opened).
  explicit MRVOpenDirectoryLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate = nullptr);

  std::shared_ptr<ODNode> searchNode() const;
  void setSearchNode(std::shared_ptr<ODNode> node);

  // The query operation: builds the fixed query on the search node and, when that worked,
  // fetches its results and answers their count (which the operation drops). The operation
  // is given the loader's node, never the address.
  static std::optional<std::size_t> runQuery(const std::shared_ptr<ODNode>& searchNode);

 private:
  MRVOpenDirectoryLoader(std::shared_ptr<struct MRVOpenDirectorySearchNode> searchNode,
                         std::shared_ptr<MRVAvatarLoaderDelegate> delegate);
  std::shared_ptr<struct MRVOpenDirectorySearchNode> searchNode_;
};
