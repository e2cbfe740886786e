#include "sources/MRVOpenDirectoryLoader.h"

#include <utility>

MRVOpenDirectoryLoader& MRVOpenDirectoryLoader::sharedLoader() { return sharedLoaderOf<MRVOpenDirectoryLoader>(); }

MRVOpenDirectoryLoader::MRVOpenDirectoryLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(std::move(delegate)) {
  std::shared_ptr<ODSession> session = ODSession::defaultSession();
  (void)session->nodeNamesAndReturnError();
  setSearchNode(ODNode::nodeWithSession(session, kODNodeTypeContacts));
  setUpSource(kPriority, "MRVOpenDirectoryLoaderQueue", "MRVOpenDirectoryCache", "addressbook_overlay");
}

std::shared_ptr<ODNode> MRVOpenDirectoryLoader::searchNode() const {
  std::lock_guard<std::mutex> lock(searchNodeLock_);
  return searchNode_;
}

void MRVOpenDirectoryLoader::setSearchNode(std::shared_ptr<ODNode> node) {
  std::shared_ptr<ODNode> previous;
  {
    std::lock_guard<std::mutex> lock(searchNodeLock_);
    previous = std::exchange(searchNode_, std::move(node));
  }
}

std::optional<std::size_t> MRVOpenDirectoryLoader::runQuery(const MRVOpenDirectoryLoader& loader) {
  NSError error;
  std::shared_ptr<ODQuery> query =
      ODQuery::queryWithNode(loader.searchNode(), {kODRecordTypePeople}, kODAttributeTypeEMailAddress, kMatchType,
                             {kQueryValue}, {kODAttributeTypeStandardOnly}, kMaximumResults, &error);
  if (!query || error.code != 0) return std::nullopt;
  std::optional<std::vector<ODRecord>> results = query->resultsAllowingPartial(false);
  if (!results) return std::nullopt;
  return results->size();
}

bool MRVOpenDirectoryLoader::loadImageForEmail(const std::optional<std::string>& email, std::int64_t size) {
  if (!email) return false;
  return startLookup(email, size, [this] { (void)runQuery(*this); });
}
