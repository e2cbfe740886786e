#pragma once
// Reading a program's accessibility tree over AT-SPI, as a screen reader walks it: shared by
// the window tests and the reader that keeps reading beside them (screen_reader_loop.cpp).
// Call atspi_init() first.
//
// Threads: libatspi's, i.e. one thread.
#include <atspi/atspi.h>

#include <algorithm>
#include <string>
#include <vector>

namespace screenreader {

struct Node {
  std::string role;
  std::string name;
  AtspiAccessible* object;  // owned by the tree read (Tree)
};

// One reading of an application's whole tree: every object's role and name. A thorough
// reading also asks each object's states and place among its siblings, all of the program
// itself (libatspi's cache is not asked), as the tight-loop reader does.
class Tree {
 public:
  explicit Tree(AtspiAccessible* root, bool thorough = false) : thorough_(thorough) {
    if (thorough_) atspi_accessible_set_cache_mask(root, ATSPI_CACHE_NONE);
    walk(root, 0);
  }
  ~Tree() {
    for (auto& n : nodes_) g_object_unref(n.object);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  const std::vector<Node>& nodes() const { return nodes_; }
  const Node* find(const std::string& role, const std::string& name) const {
    for (const auto& n : nodes_)
      if (n.role == role && n.name == name) return &n;
    return nullptr;
  }
  const Node* findStartingWith(const std::string& prefix) const {
    for (const auto& n : nodes_)
      if (n.name.rfind(prefix, 0) == 0) return &n;
    return nullptr;
  }
  bool hasNameStartingWith(const std::string& role, const std::string& prefix) const {
    return std::any_of(nodes_.begin(), nodes_.end(),
                       [&](const Node& n) { return n.role == role && n.name.rfind(prefix, 0) == 0; });
  }
  // Every node as "role:name", one a line, for failure messages.
  std::string text() const {
    std::string out;
    for (const auto& n : nodes_) out += n.role + ":" + n.name + "\n";
    return out;
  }

 private:
  void walk(AtspiAccessible* a, int depth) {
    if (!a || depth > 60) return;
    GError* error = nullptr;
    char* role = atspi_accessible_get_role_name(a, &error);
    g_clear_error(&error);
    char* name = atspi_accessible_get_name(a, &error);
    g_clear_error(&error);
    if (thorough_) {
      if (AtspiStateSet* states = atspi_accessible_get_state_set(a)) g_object_unref(states);
      atspi_accessible_get_index_in_parent(a, &error);
      g_clear_error(&error);
    }
    nodes_.push_back({role ? role : "", name ? name : "", ATSPI_ACCESSIBLE(g_object_ref(a))});
    g_free(role);
    g_free(name);
    gint count = atspi_accessible_get_child_count(a, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
      g_clear_error(&error);
      walk(child, depth + 1);
      if (child) g_object_unref(child);
    }
  }
  bool thorough_;
  std::vector<Node> nodes_;
};

// The application named `name` on the accessibility bus (a new reference), or null.
inline AtspiAccessible* findApplication(const std::string& name) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  GError* error = nullptr;
  gint count = atspi_accessible_get_child_count(desktop, &error);
  g_clear_error(&error);
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    char* appName = atspi_accessible_get_name(app, &error);
    g_clear_error(&error);
    if (appName && name == appName) found = app;
    else g_object_unref(app);
    g_free(appName);
  }
  g_object_unref(desktop);
  return found;
}

}  // namespace screenreader
