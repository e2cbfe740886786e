#pragma once
// The picture service's side of publishing one's own picture, played by a recording server: the
// token request (answered in the transfer branch, token "tok1"), the storage behind its
// "upload_url", the completion (naming "/pic/new"), and the published pictures under "/pic/"
// and the namespace "/clientA/", which `picture` answers, told whether anything was stored yet.
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "RecordingServer.h"

using PublishedPicture = std::function<void(httplib::Response& res, bool stored)>;

// Answers whether the storage received a picture (shared with the server's thread).
inline std::shared_ptr<std::atomic<bool>> servePictureUploads(RecordingServer& server, PublishedPicture picture) {
  auto stored = std::make_shared<std::atomic<bool>>(false);
  const std::string base = server.baseURL();
  server.on("POST", "/v1/token", [base](const httplib::Request&, httplib::Response& res) {
    nlohmann::json reply = {{"data",
                             {{"id", "tok1"},
                              {"upload_info",
                               {{"upload_url", base + "/storage/key"},
                                {"signature", "sig"},
                                {"date", "Sun, 13 Dec 2026 10:00:00 GMT"},
                                {"content_type", "image/tiff"}}}}}};
    res.set_content(reply.dump(), "application/json");
  });
  server.on("PUT", "/storage/.*", [stored](const httplib::Request&, httplib::Response& res) {
    *stored = true;
    res.set_content("{}", "application/json");
  });
  server.on("POST", "/v1/token/.*/complete", [base](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json{{"data", {{"data", base + "/pic/new"}}}}.dump(), "application/json");
  });
  server.on("GET", "/(pic|clientA)/.*", [stored, picture](const httplib::Request&, httplib::Response& res) {
    picture(res, *stored);
  });
  return stored;
}
