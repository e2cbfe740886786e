/*
 * Keeps a directory search node in one locked holder shared by the loader and its source, so
 * setSearchNode on the loader changes the node that the next lookup uses. Each lookUp runs
 * runQuery on the current node, drops the count and returns no picture. openSearchNode installs
 * the plug-in's directory configuration once per process and then opens the contacts node on the
 * default session.
 */
#include "sources/MRVOpenDirectoryLoader.h"

#include <mutex>
#include <utility>

#include "host/MRVSourceTable.h"
#include "sources/MRVDirectorySource.h"

// The search node, shared by the loader (its property) and its source (the query operation).
struct MRVOpenDirectorySearchNode {
  // The lock guards only node and is held just for a copy or a swap.
  mutable std::mutex lock;  // leaf lock: the property's atomic access
  std::shared_ptr<ODNode> node;

  std::shared_ptr<ODNode> get() const {
    std::lock_guard<std::mutex> guard(lock);
    return node;
  }
  void set(std::shared_ptr<ODNode> replacement) {
    std::shared_ptr<ODNode> previous;
    {
      std::lock_guard<std::mutex> guard(lock);
      // The old node is moved into previous under the lock and released when previous leaves scope
      // after the guard, so its destructor runs outside the lock.
      previous = std::exchange(node, std::move(replacement));
    }
  }
};

namespace {

class OpenDirectorySource : public MRVAvatarSource {
 public:
  explicit OpenDirectorySource(std::shared_ptr<MRVOpenDirectorySearchNode> searchNode)
      : searchNode_(std::move(searchNode)) {}
  // The query operation: the address is not used, the count is dropped, nothing is found.
  std::optional<MRVFoundPicture> lookUp(MRVLookupContext&, std::size_t) const override {
    (void)MRVOpenDirectoryLoader::runQuery(searchNode_->get());
    // Always nullopt, whatever runQuery returned.
    return std::nullopt;
  }

 private:
  std::shared_ptr<MRVOpenDirectorySearchNode> searchNode_;
};

std::shared_ptr<MRVOpenDirectorySearchNode> openSearchNode() {
  auto holder = std::make_shared<MRVOpenDirectorySearchNode>();
  // The platform's default session asks the plug-in which directory that is.
  static std::once_flag configured;
  // call_once stops a second loader from installing the default configuration again.
  std::call_once(configured,
                 [] { ODSession::setDefaultConfiguration([] { return MRVDirectoryConfiguration(MRVSettings()); }); });
  std::shared_ptr<ODSession> session = ODSession::defaultSession();
  (void)session->nodeNamesAndReturnError();  // asked, and dropped
  // Whatever nodeWithSession returns is stored, including an empty pointer.
  holder->set(ODNode::nodeWithSession(session, kODNodeTypeContacts));
  return holder;
}

}  // namespace

MRVOpenDirectoryLoader& MRVOpenDirectoryLoader::sharedLoader() { return sharedLoaderOf<MRVOpenDirectoryLoader>(); }

MRVOpenDirectoryLoader::MRVOpenDirectoryLoader(std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVOpenDirectoryLoader(openSearchNode(), std::move(delegate)) {}

MRVOpenDirectoryLoader::MRVOpenDirectoryLoader(std::shared_ptr<MRVOpenDirectorySearchNode> searchNode,
                                               std::shared_ptr<MRVAvatarLoaderDelegate> delegate)
    : MRVAvatarLoader(MRVSourceRowNamed("Open Directory"), std::make_shared<OpenDirectorySource>(searchNode), std::move(delegate)),
      searchNode_(std::move(searchNode)) {}

std::shared_ptr<ODNode> MRVOpenDirectoryLoader::searchNode() const { return searchNode_->get(); }

void MRVOpenDirectoryLoader::setSearchNode(std::shared_ptr<ODNode> node) { searchNode_->set(std::move(node)); }

std::optional<std::size_t> MRVOpenDirectoryLoader::runQuery(const std::shared_ptr<ODNode>& searchNode) {
  NSError error;
  std::shared_ptr<ODQuery> query =
      ODQuery::queryWithNode(searchNode, {kODRecordTypePeople}, kODAttributeTypeEMailAddress, kMatchType,
                             {kQueryValue}, {kODAttributeTypeStandardOnly}, kMaximumResults, &error);
  // A query that could not be built, or any error code, gives nullopt.
  if (!query || error.code != 0) return std::nullopt;
  // false: partial results are not accepted, and having no result set gives nullopt.
  std::optional<std::vector<ODRecord>> results = query->resultsAllowingPartial(false);
  if (!results) return std::nullopt;
  // Only the number of records is kept; the records themselves are dropped.
  return results->size();
}
