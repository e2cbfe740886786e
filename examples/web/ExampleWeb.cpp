// The example web: what the picture services and company web sites would answer for the invented
// people of examples/inbox.mbox, served from 127.0.0.1 so the demo shows every source at work
// without touching the network.
//
//   example_web [--port N] [--tls CERTIFICATE KEY]
//
// It prints "http://127.0.0.1:PORT" on the first line of standard output once it listens, and
// stops when standard input closes (so it never outlives the script that started it). With
// --tls it also serves the companies' brand logos over https (with that certificate), reached
// through a tunnelling proxy of its own whose address it prints on a second line
// ("http://127.0.0.1:PORT2", for https_proxy); every tunnel ends at its https server.
//   /gravatar/avatar/<md5>             the Gravatar picture service  (MRVGravatarURL = URL/gravatar)
//   /avatarsio/<client id>/<md5>       the AvatarsIo picture service (MRVAvatarsIoURL = URL/avatarsio)
//   POST /avatarsio/v1/token, PUT /avatarsio-storage/<id>, POST /avatarsio/v1/token/<id>/complete
//                                      publishing a picture there (kept while the server runs)
//   /flickr/services/rest/?...find_email=<address>, /flickr/buddyicons/<nsid>.jpg
//                                      Flickr (MRVFlickrAPIURL and MRVFlickrWebURL = URL/flickr)
//   /profiles/<mailbox>                Google profiles, redirecting to /plus/<id> (MRVGoogleProfilesURL)
//   /plus/<id>, /plus/s2/photos/profile/<id>
//                                      Google+ (MRVGooglePlusURL = URL/plus)
//   /facebook/search.php?q=<address>   Facebook's people search (MRVFacebookURL = URL/facebook)
//   /graph/<profile>/picture           Facebook's pictures (MRVFacebookGraphURL = URL/graph)
//   http://<company domain>/...        company web sites, when it is used as the HTTP proxy
//                                      (http_proxy = URL): a home page naming its icons, the icons
//   http://avatars.<domain>/avatar/<sha256>
//                                      a domain's own Libravatar server, also through the proxy
//   https://logo.<company domain>/bimi.svg
//                                      a company's brand logo (SVG Tiny PS), with --tls
// Anything else answers 404; it never connects anywhere itself. Every picture is drawn here.
#include <arpa/inet.h>
#include <cairo.h>
#include <glib.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Colour {
  double r, g, b;
};

enum class Style { Gravatar, AvatarsIo, Flickr, GooglePlus, Facebook, Libravatar };

// A person with a picture published on a picture service.
struct Publication {
  std::string address;
  Style style;
  std::string initials;
  Colour colour;
  std::string account;  // the service's name for the person (Flickr, Google+, Facebook)
};

// A company web site: its domain (also serves www.<domain>) and how its logo is drawn.
struct Company {
  std::string domain;
  std::string name;
  Colour colour;
  int points;  // the logo's star points; 0 draws a ring
};

// Ana and Kenji are also contacts, and Marta publishes on both services, so the page shows the
// sources' ranking as well as each source on its own.
const std::vector<Publication> kPublications = {
    {"tomas.ortega@example.org", Style::Gravatar, "TO", {0.80, 0.45, 0.15}, ""},
    {"ana.lima@example.com", Style::Gravatar, "AL", {0.30, 0.30, 0.30}, ""},
    {"marta.k@example.org", Style::Gravatar, "MK", {0.35, 0.35, 0.35}, ""},
    {"olu@example.com", Style::AvatarsIo, "OA", {0.15, 0.55, 0.45}, ""},
    {"marta.k@example.org", Style::AvatarsIo, "MK", {0.75, 0.25, 0.45}, ""},
    {"kenji@example.net", Style::AvatarsIo, "KW", {0.40, 0.40, 0.40}, ""},
    {"ines.duarte@example.net", Style::Flickr, "ID", {0.85, 0.20, 0.50}, "48213907@N05"},
    {"hana.novak.example@gmail.com", Style::GooglePlus, "HN", {0.80, 0.25, 0.20}, "104729371118"},
    {"femi.bello@example.com", Style::Facebook, "FB", {0.23, 0.35, 0.60}, "femi.bello.example"},
    // Served by example.org's own Libravatar server (its SRV record names avatars.example.org).
    {"me@example.org", Style::Libravatar, "MM", {0.45, 0.20, 0.65}, ""},
};

const std::vector<Company> kCompanies = {
    {"northwind.example", "Northwind Traders", {0.10, 0.30, 0.60}, 4},
    {"bluefin.invalid", "Bluefin Outfitters", {0.05, 0.55, 0.75}, 0},
    {"support.example", "Helpdesk", {0.85, 0.35, 0.10}, 6},
};

std::string checksum(GChecksumType type, const std::string& text) {
  gchar* sum = g_compute_checksum_for_string(type, text.c_str(), static_cast<gssize>(text.size()));
  std::string s(sum);
  g_free(sum);
  return s;
}
std::string md5(const std::string& text) { return checksum(G_CHECKSUM_MD5, text); }
std::string sha256(const std::string& text) { return checksum(G_CHECKSUM_SHA256, text); }

std::string pngOf(cairo_surface_t* surface) {
  std::string png;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  return png;
}

void centredText(cairo_t* cr, const std::string& text, double size, double side) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  cairo_move_to(cr, side / 2 - (ext.width / 2 + ext.x_bearing), side / 2 - (ext.height / 2 + ext.y_bearing));
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_show_text(cr, text.c_str());
}

// Gravatar pictures: concentric rings; AvatarsIo: diagonal stripes; Flickr: a grid of dots;
// Google+: a checkerboard; Facebook: horizontal bands; Libravatar: vertical bands. Initials on all.
std::string portrait(const Publication& p) {
  const int side = 200;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
  cairo_t* cr = cairo_create(surface);
  const Colour c = p.colour;
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_paint(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
  if (p.style == Style::Gravatar) {
    cairo_set_line_width(cr, 9);
    for (double r = 18; r < side; r += 26) {
      cairo_arc(cr, side / 2.0, side / 2.0, r, 0, 2 * M_PI);
      cairo_stroke(cr);
    }
  } else if (p.style == Style::AvatarsIo) {
    cairo_set_line_width(cr, 14);
    for (double x = -side; x < side; x += 36) {
      cairo_move_to(cr, x, side);
      cairo_line_to(cr, x + side, 0);
      cairo_stroke(cr);
    }
  } else if (p.style == Style::Flickr) {
    for (double y = 20; y < side; y += 40) {
      for (double x = 20; x < side; x += 40) {
        cairo_arc(cr, x, y, 9, 0, 2 * M_PI);
        cairo_fill(cr);
      }
    }
  } else if (p.style == Style::GooglePlus) {
    for (int row = 0; row < 5; ++row) {
      for (int col = row % 2; col < 5; col += 2) cairo_rectangle(cr, col * 40.0, row * 40.0, 40, 40);
    }
    cairo_fill(cr);
  } else if (p.style == Style::Libravatar) {
    for (double x = 0; x < side; x += 50) cairo_rectangle(cr, x, 0, 25, side);
    cairo_fill(cr);
  } else {
    for (double y = 0; y < side; y += 50) cairo_rectangle(cr, 0, y, side, 25);
    cairo_fill(cr);
  }
  centredText(cr, p.initials, 84, side);
  cairo_destroy(cr);
  std::string png = pngOf(surface);
  cairo_surface_destroy(surface);
  return png;
}

// A company logo: a star (or a ring) on a rounded square in the company's colour.
std::string logo(const Company& co, int side) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t* cr = cairo_create(surface);
  const double s = side, radius = s * 0.18;
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, s - radius, s - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, s - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, co.colour.r, co.colour.g, co.colour.b);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  if (co.points == 0) {
    cairo_set_line_width(cr, s * 0.12);
    cairo_arc(cr, s / 2, s / 2, s * 0.28, 0, 2 * M_PI);
    cairo_stroke(cr);
  } else {
    for (int i = 0; i < 2 * co.points; ++i) {
      const double angle = M_PI * i / co.points - M_PI / 2;
      const double r = (i % 2 == 0 ? 0.36 : 0.14) * s;
      cairo_line_to(cr, s / 2 + r * std::cos(angle), s / 2 + r * std::sin(angle));
    }
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  std::string png = pngOf(surface);
  cairo_surface_destroy(surface);
  return png;
}

std::string homePage(const Company& co) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + co.name +
         "</title>\n<link rel=\"apple-touch-icon\" href=\"/images/touch-icon.png\">\n"
         "<link rel=\"icon\" href=\"/images/icon-32.png\">\n</head>\n<body><h1>" + co.name +
         "</h1><p>An invented company of the Mirovia examples.</p></body></html>\n";
}

// The host a proxied request is for: from the absolute request target, else the Host header.
std::string targetHost(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (req.path.rfind("http://", 0) == 0) host = req.path.substr(7, req.path.find('/', 7) - 7);
  host = host.substr(0, host.find(':'));
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

std::string targetPath(const httplib::Request& req) {
  if (req.path.rfind("http://", 0) != 0) return req.path;
  const auto slash = req.path.find('/', 7);
  return slash == std::string::npos ? "/" : req.path.substr(slash);
}


// A company's brand logo as its BIMI record would name it: SVG Tiny PS, the same star (or ring)
// on a rounded square as its site icon.
std::string brandLogo(const Company& co) {
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", static_cast<int>(co.colour.r * 255),
                static_cast<int>(co.colour.g * 255), static_cast<int>(co.colour.b * 255));
  std::string shape;
  if (co.points == 0) {
    shape = R"(<circle cx="50" cy="50" r="26" fill="none" stroke="#ffffff" stroke-width="10"/>)";
  } else {
    shape = R"(<path fill="#ffffff" d="M)";
    for (int i = 0; i < co.points * 2; ++i) {
      const double radius = i % 2 ? 14 : 34, angle = -M_PI / 2 + i * M_PI / co.points;
      shape += (i ? " L" : "") + std::to_string(50 + radius * std::cos(angle)) + " " +
               std::to_string(50 + radius * std::sin(angle));
    }
    shape += R"( Z"/>)";
  }
  return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny-ps" viewBox="0 0 100 100">)") +
         "<title>" + co.name + "</title>" + R"(<rect width="100" height="100" rx="18" fill=")" + colour + R"("/>)" +
         shape + "</svg>";
}

// A listening socket on 127.0.0.1 (any port); -1 on failure.
int listenOnLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// One tunnel: reads the CONNECT request (whatever host it names), answers 200 and copies bytes
// both ways between the client and the https server on `tlsPort` until either side closes.
void tunnel(int client, int tlsPort) {
  std::string head;
  char buffer[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    const ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) return (void)close(client);
    head.append(buffer, static_cast<std::size_t>(n));
  }
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(tlsPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connectRequest = head.rfind("CONNECT ", 0) == 0;
  if (!connectRequest || server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const char* answer = connectRequest ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
    (void)!write(client, answer, std::strlen(answer));
    if (server >= 0) close(server);
    return (void)close(client);
  }
  const char* established = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)!write(client, established, std::strlen(established));
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  for (bool open = true; open && poll(fds, 2, -1) > 0;) {
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      open = n > 0 && write(fds[1 - i].fd, buffer, static_cast<std::size_t>(n)) == n;
    }
  }
  close(server);
  close(client);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string tlsCertificate, tlsKey;
  bool usage = false;
  for (int i = 1; i < argc && !usage; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const std::string text = argv[++i];
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      usage = ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535;
    } else if (arg == "--tls" && i + 2 < argc) {
      tlsCertificate = argv[++i];
      tlsKey = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: example_web [--port N] [--tls CERTIFICATE KEY]\n");
    return 2;
  }

  std::map<std::string, std::string> gravatar, avatarsIo;  // md5 of the address -> PNG
  std::map<std::string, std::string> libravatar;          // sha256 of the address -> PNG
  std::map<std::string, const Publication*> flickr, googlePlus, facebook;  // address -> person
  std::map<std::string, std::string> accountPictures;  // "<style>/<account>" -> PNG
  for (const auto& p : kPublications) {
    if (p.style == Style::Gravatar || p.style == Style::AvatarsIo) {
      (p.style == Style::Gravatar ? gravatar : avatarsIo)[md5(p.address)] = portrait(p);
      continue;
    }
    if (p.style == Style::Libravatar) {
      libravatar[sha256(p.address)] = portrait(p);
      continue;
    }
    auto& people = p.style == Style::Flickr ? flickr : p.style == Style::GooglePlus ? googlePlus : facebook;
    people[p.style == Style::GooglePlus ? p.address.substr(0, p.address.find('@')) : p.address] = &p;
    accountPictures[std::to_string(static_cast<int>(p.style)) + "/" + p.account] = portrait(p);
  }
  auto accountPicture = [&](Style style, const std::string& account, httplib::Response& res) {
    auto found = accountPictures.find(std::to_string(static_cast<int>(style)) + "/" + account);
    if (found == accountPictures.end()) return;
    res.status = 200;
    res.set_content(found->second, "image/png");
  };
  auto startsWith = [](const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; };
  auto endsWith = [](const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::string base;  // http://127.0.0.1:PORT, for redirects
  std::map<std::string, std::map<std::string, std::string>> sites;  // host -> path -> PNG
  for (const auto& co : kCompanies) {
    std::map<std::string, std::string> files = {{"/images/touch-icon.png", logo(co, 180)},
                                                {"/images/icon-32.png", logo(co, 32)}};
    sites[co.domain] = files;
    sites["www." + co.domain] = files;
  }

  // Publishing at AvatarsIo: the announcement answers a token and a storage address, the bytes
  // go there, and completing the token publishes them; a file already published for the address
  // is answered with its picture's address at once.
  struct Upload {
    std::string path, md5, bytes;
  };
  std::mutex avatarsIoLock;  // guards avatarsIo, uploads, nextUpload and publishedFiles
  std::map<int, Upload> uploads;
  int nextUpload = 1;
  std::map<std::string, std::string> publishedFiles;  // md5 of the address -> md5 of the file
  auto publishedAt = [&](const httplib::Request& req, const std::string& path) {
    return base + "/avatarsio/" + req.get_header_value("x-client_id") + "/" + path;
  };
  auto answerJSON = [](httplib::Response& res, const nlohmann::json& body) {
    res.set_content(body.dump(), "application/json");
  };

  httplib::Server server;
  server.Post("/avatarsio/v1/token", [&](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    const nlohmann::json* data = body.is_object() && body.contains("data") ? &body["data"] : nullptr;
    if (!data || !data->is_object() || !data->value("path", nlohmann::json()).is_string() ||
        !data->value("md5", nlohmann::json()).is_string()) {
      res.status = 400;
      return answerJSON(res, {{"error", "bad request"}});
    }
    const std::string path = (*data)["path"], md5 = (*data)["md5"];
    std::lock_guard<std::mutex> g(avatarsIoLock);
    if (auto known = publishedFiles.find(path); known != publishedFiles.end() && known->second == md5)
      return answerJSON(res, {{"data", {{"url", publishedAt(req, path)}}}});
    const int id = nextUpload++;
    uploads[id] = Upload{path, md5, {}};
    answerJSON(res, {{"data",
                      {{"id", id},
                       {"upload_info",
                        {{"upload_url", base + "/avatarsio-storage/" + std::to_string(id)},
                         {"signature", "EXAMPLE-SIGNATURE"},
                         {"date", "Thu, 01 Jan 2026 00:00:00 GMT"},
                         {"content_type", "application/octet-stream"}}}}}});
  });
  server.Put(R"(/avatarsio-storage/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(avatarsIoLock);
    auto upload = uploads.find(std::atoi(req.matches[1].str().c_str()));
    if (upload == uploads.end()) {
      res.status = 404;
      return;
    }
    upload->second.bytes = req.body;
  });
  server.Post(R"(/avatarsio/v1/token/(\d+)/complete)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(avatarsIoLock);
    auto upload = uploads.find(std::atoi(req.matches[1].str().c_str()));
    if (upload == uploads.end() || upload->second.bytes.empty()) {
      res.status = 404;
      return answerJSON(res, {{"error", "no such upload"}});
    }
    const Upload done = std::move(upload->second);
    uploads.erase(upload);
    avatarsIo[done.path] = done.bytes;
    publishedFiles[done.path] = done.md5;
    answerJSON(res, {{"data", {{"data", publishedAt(req, done.path)}}}});
  });
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    const std::string host = targetHost(req);
    const std::string path = targetPath(req);
    if (host != "127.0.0.1" && host != "localhost") {
      // A domain's own Libravatar server: avatars.<domain>/avatar/<sha256>.
      if (startsWith(host, "avatars.") && startsWith(path, "/avatar/")) {
        auto found = libravatar.find(path.substr(8, path.find('?') == std::string::npos ? std::string::npos : path.find('?') - 8));
        if (found == libravatar.end()) return;
        res.status = 200;
        res.set_content(found->second, "image/png");
        return;
      }
      auto site = sites.find(host);
      if (site == sites.end()) return;
      for (const auto& co : kCompanies) {
        if (path == "/" && (host == co.domain || host == "www." + co.domain)) {
          res.status = 200;
          res.set_content(homePage(co), "text/html; charset=utf-8");
          return;
        }
      }
      if (auto file = site->second.find(path); file != site->second.end()) {
        res.status = 200;
        res.set_content(file->second, "image/png");
      }
      return;
    }
    // Flickr: the REST lookup by address answers the account, the icon is at /buddyicons/.
    if (path == "/flickr/services/rest/" && req.get_param_value("method") == "flickr.people.findByEmail") {
      res.status = 200;
      auto found = flickr.find(req.get_param_value("find_email"));
      res.set_content(found == flickr.end()
                          ? std::string("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<rsp stat=\"fail\">\n"
                                        "<err code=\"1\" msg=\"User not found\" />\n</rsp>\n")
                          : "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<rsp stat=\"ok\">\n<user id=\"" +
                                found->second->account + "\" nsid=\"" + found->second->account +
                                "\">\n\t<username>" + found->second->initials + "</username>\n</user>\n</rsp>\n",
                      "text/xml; charset=utf-8");
      return;
    }
    if (startsWith(path, "/flickr/buddyicons/") && endsWith(path, ".jpg")) {
      const std::string nsid = path.substr(19, path.size() - 19 - 4);
      return accountPicture(Style::Flickr, nsid, res);
    }
    // Google: the profile of a mailbox redirects to its Google+ page, whose photo is served apart.
    if (startsWith(path, "/profiles/")) {
      auto found = googlePlus.find(path.substr(10));
      if (found != googlePlus.end()) res.set_redirect(base + "/plus/" + found->second->account);
      return;
    }
    if (startsWith(path, "/plus/s2/photos/profile/")) return accountPicture(Style::GooglePlus, path.substr(24), res);
    if (startsWith(path, "/plus/")) {
      for (const auto& [mailbox, p] : googlePlus) {
        if (path.substr(6) != p->account) continue;
        res.status = 200;
        res.set_content("<!DOCTYPE html>\n<html><body><h1>" + p->initials + "</h1></body></html>\n",
                        "text/html; charset=utf-8");
      }
      return;
    }
    // Facebook: the people search links the profile by its picture; the graph serves the picture.
    if (path == "/facebook/search.php") {
      res.status = 200;
      auto found = facebook.find(req.get_param_value("q"));
      std::string results = found == facebook.end()
                                ? std::string("<p>No results.</p>")
                                : "<div class=\"result\"><a href=\"/" + found->second->account +
                                      "\"><img class=\"img\" src=\"/graph/" + found->second->account +
                                      "/picture\" alt=\"\"></a></div>";
      res.set_content("<!DOCTYPE html>\n<html><body>" + results + "</body></html>\n", "text/html; charset=utf-8");
      return;
    }
    if (startsWith(path, "/graph/") && endsWith(path, "/picture")) {
      return accountPicture(Style::Facebook, path.substr(7, path.size() - 7 - 8), res);
    }
    // The services: /gravatar/avatar/<md5> and /avatarsio/<client id>/<md5>.
    const std::string hash = path.substr(path.rfind('/') + 1);
    const auto& table = path.rfind("/gravatar/avatar/", 0) == 0 ? gravatar : avatarsIo;
    const bool service = path.rfind("/gravatar/avatar/", 0) == 0 || path.rfind("/avatarsio/", 0) == 0;
    std::lock_guard<std::mutex> g(avatarsIoLock);
    if (auto found = table.find(hash); service && found != table.end()) {
      res.status = 200;
      res.set_content(found->second, "image/png");
    }
  });

  const int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                             : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::fprintf(stderr, "example_web: cannot listen on 127.0.0.1%s\n",
                 port > 0 ? (":" + std::to_string(port)).c_str() : "");
    return 1;
  }
  base = "http://127.0.0.1:" + std::to_string(bound);
  std::printf("%s\n", base.c_str());

  // The brand logos over https, and the tunnel that reaches them.
  std::unique_ptr<httplib::SSLServer> tls;
  if (!tlsCertificate.empty()) {
    tls = std::make_unique<httplib::SSLServer>(tlsCertificate.c_str(), tlsKey.c_str());
    tls->Get("/bimi.svg", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 404;
      for (const auto& co : kCompanies) {
        if (targetHost(req) != "logo." + co.domain) continue;
        res.status = 200;
        res.set_content(brandLogo(co), "image/svg+xml");
      }
    });
    const int tlsPort = tls->is_valid() ? tls->bind_to_any_port("127.0.0.1") : -1;
    int tunnelPort = 0;
    const int tunnelFd = tlsPort > 0 ? listenOnLoopback(&tunnelPort) : -1;
    if (tunnelFd < 0) {
      std::fprintf(stderr, "example_web: cannot serve https with %s\n", tlsCertificate.c_str());
      return 1;
    }
    std::thread([&tls] { tls->listen_after_bind(); }).detach();
    std::thread([tunnelFd, tlsPort] {
      for (int client; (client = accept(tunnelFd, nullptr, nullptr)) >= 0;) std::thread(tunnel, client, tlsPort).detach();
    }).detach();
    std::printf("http://127.0.0.1:%d\n", tunnelPort);
  }
  std::fflush(stdout);

  std::thread([&server, &tls] {
    char buffer[256];
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    }
    server.stop();
    if (tls) tls->stop();
  }).detach();
  return server.listen_after_bind() ? 0 : 1;
}
