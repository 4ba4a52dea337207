// What the window shows of the web panel: the news feed, and the server
// status (ServerStatus, made by the panel client).
#pragma once
#include <vector>

#include "fetch/panel.h"

namespace ov {

struct NewsFeed {
  enum class Kind : std::uint8_t {
    Loading,      // no answer yet: the window's starting value
    Unavailable,  // the fetch failed or timed out, or there is no manifest
    Posts,        // the fetched posts in the panel's order (maybe none)
  };
  Kind kind = Kind::Loading;
  std::vector<NewsPost> posts;  // Posts

  static NewsFeed loading() { return {}; }
  static NewsFeed unavailable() { return {Kind::Unavailable, {}}; }
  static NewsFeed of_posts(std::vector<NewsPost> posts) { return {Kind::Posts, std::move(posts)}; }
  bool operator==(const NewsFeed&) const = default;
};

}  // namespace ov
