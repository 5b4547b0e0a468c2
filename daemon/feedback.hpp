#pragma once
// Answer ratings: one rating per assistant message of a session's journal, with a version that every
// change must name, kept as records in the journal (feedback_set, feedback_cleared) and read back from it
// after a restart. Ratings are the owner's and never reach the model.

#include <map>
#include <mutex>
#include <string>

#include "http.hpp"
#include "journal.hpp"
#include "service.hpp"

namespace quord {

class Feedback {
 public:
  explicit Feedback(Journal& journal) : journal_(journal) {}

  Response list(const Request& req);    // GET /sessions/{id}/feedback
  Response put(const Request& req);     // PUT /sessions/{id}/feedback/{messageId}
  Response remove(const Request& req);  // DELETE /sessions/{id}/feedback/{messageId}

  static constexpr std::size_t MAX_NOTE_CHARS = 2000;

 private:
  struct Item {
    std::string rating;
    Json category;  // a category id or null
    Json note;      // a text or null
    long long version = 0;
    long long created = 0;
    long long updated = 0;
  };
  using Items = std::map<std::string, Item>;  // by message id

  Items& of(const std::string& session);  // under mu_; replayed from the journal on first use
  bool is_answer(const std::string& session, const std::string& message_id);
  static Json to_json(const std::string& id, const Item& item);
  static Json items_json(const Items& items);

  Journal& journal_;
  std::mutex mu_;
  std::map<std::string, Items> sessions_;
};

}  // namespace quord
