// "plugin:secret-store|read {name}", "write {name, value}", "delete {name}": named text entries in the
// default collection of the user's keyring, reached through the Secret Service on the session bus.
//
// Answers: read {status: "ok", value: text | null}, write {status: "ok"}, delete {status: "ok", deleted};
// {status: "unavailable", reason} when no Secret Service answers or its default collection is missing or
// locked. The store never asks the user to unlock: a locked keyring is unavailable and the page keeps its
// keys in memory. Values appear in no message and no log.

#include <libsecret/secret.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

// Counts bytes, not characters, and is inclusive: 65536 bytes pass, 65537 are rejected.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;
// A keyring that does not answer (a hung prompt, a stuck daemon) must not hold the queue for ever.
constexpr std::chrono::seconds kOperationTimeout{15};

enum class Op { Read, Write, Delete };

// One checked request on its way from handle to drain. value and label are filled only for writes;
// reply travels along so that the pool thread can answer later.
struct Job {
  Op op;
  std::string name;
  std::string value;
  std::string label;
  ReplyChannel reply;
};

// An unavailable store is a normal answer: run pairs it with true, so the page's request resolves
// rather than rejects.
Json unavailable(const std::string& reason) {
  Json r = Json::object();
  r["status"] = "unavailable";
  r["reason"] = reason;
  return r;
}

Json ok_answer() {
  Json r = Json::object();
  r["status"] = "ok";
  return r;
}

std::string message_of(const GError* e) { return e != nullptr && e->message != nullptr ? e->message : "unknown error"; }

// Owns a GError across several calls. GLib wants the pointer null when a call starts, so code
// using one holder has to stop at the first error.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
  bool cancelled() const { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
};

// Drops one owned reference on every way out of a scope. Copies would release the same reference
// twice, so pass on p instead.
template <class T>
struct Unref {
  T* p = nullptr;
  ~Unref() {
    if (p != nullptr) g_object_unref(p);
  }
};

const char* verb(Op op) { return op == Op::Read ? "read" : op == Op::Write ? "write" : "delete"; }

// handle checks a request and queues it; drain, on the blocking pool, takes jobs one by one, runs
// them and replies. mu_ guards the queue, the two flags, current_ and the creation of schema_, and
// is not held while the keyring is being called.
class SecretStorePlugin : public Plugin {
 public:
  explicit SecretStorePlugin(std::vector<std::string> names) : allowed_(std::move(names)) {}
  ~SecretStorePlugin() override {
    if (schema_ != nullptr) secret_schema_unref(schema_);
  }

  std::string name() const override { return "secret-store"; }
  Status initialize(App&) override { return ok_status(); }

  // Cancels the running operation; jobs still queued are then rejected by drain instead of being
  // started, until reacquire clears the flag.
  void release(App&) override {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (current_ != nullptr) g_cancellable_cancel(current_);
  }
  void reacquire(App&) override {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }

  bool handle(App& app, const std::string& cmd, Invocation& inv, const CommandScope*) override {
    Op op;
    if (cmd == "read") op = Op::Read;
    else if (cmd == "write") op = Op::Write;
    else if (cmd == "delete") op = Op::Delete;
    else return false;
    const std::string where = "plugin:secret-store|" + cmd;
    if (inv.is_bytes() || !inv.args().is_object()) {
      inv.reply.reject(Json(where + " needs an arguments object"));
      return true;
    }
    const Json& a = inv.args();
    auto name = a.find("name");
    if (name == a.end() || !name->is_string()) {
      inv.reply.reject(Json(where + " needs a text `name`"));
      return true;
    }
    Job job{op, name->get<std::string>(), {}, {}, inv.reply};
    // Names are compared exactly, and an empty list admits none.
    if (std::find(allowed_.begin(), allowed_.end(), job.name) == allowed_.end()) {
      inv.reply.reject(Json(where + ": the entry name `" + job.name + "` is not allowed"));
      return true;
    }
    if (op == Op::Write) {
      auto value = a.find("value");
      if (value == a.end() || !value->is_string()) {
        inv.reply.reject(Json(where + " needs a text `value`"));
        return true;
      }
      job.value = value->get<std::string>();
      if (job.value.size() > kMaxSecretBytes) {
        // Read before wipe, which leaves the string empty.
        std::size_t size = job.value.size();
        wipe(job.value);
        inv.reply.reject(Json(where + ": the value is " + std::to_string(size) + " bytes, above the limit of " +
                              std::to_string(kMaxSecretBytes)));
        return true;
      }
      const std::string& product = app.context().product_name;
      // The label is only for display; entries are looked up by the name attribute.
      job.label = product.empty() ? job.name : product + ": " + job.name;
    }
    enqueue(app, std::move(job));
    return true;
  }

 private:
  // clear alone would leave the bytes in the buffer, and the compiler may drop a plain memset;
  // explicit_bzero is not optimised away.
  static void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
  }

  // One operation at a time, in the order the page asked: a write followed by a read sees the write.
  void enqueue(App& app, Job job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (schema_ == nullptr) {
      // com.example.app gives com.example.app.Secret, an empty identifier shell.Secret. Searches
      // match the schema name too, so changing it would hide entries already stored.
      std::string schema_name = (app.context().identifier.empty() ? std::string("shell") : app.context().identifier) + ".Secret";
      schema_ = secret_schema_new(schema_name.c_str(), SECRET_SCHEMA_NONE, "name", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    }
    queue_.push_back(std::move(job));
    // At most one drain runs. It clears running_ under the same lock in which it sees the queue
    // empty, so a job pushed at that moment is either seen by it or starts a new one.
    if (!running_) {
      running_ = true;
      app.runtime().spawn_blocking([this, &app] { drain(app); });
    }
  }

  void drain(App& app) {
    for (;;) {
      Job job;
      GCancellable* cancellable = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
        // Staying null when stopping tells the code below to reject the job.
        if (!stopping_) cancellable = current_ = g_cancellable_new();
      }
      if (cancellable == nullptr) {
        wipe(job.value);
        job.reply.reject(Json("the application is shutting down"));
        continue;
      }
      // The timer gets its own reference because it may fire long after the job has ended. Each
      // job has its own cancellable, so a late timer cannot cancel the next job.
      g_object_ref(cancellable);
      app.runtime().after(kOperationTimeout, [cancellable] {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
      });
      auto [ok, answer] = run(job, cancellable);
      wipe(job.value);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Cleared under the lock before the reference is dropped, so release never cancels a freed
        // object.
        current_ = nullptr;
      }
      g_object_unref(cancellable);
      if (ok) job.reply.resolve(std::move(answer));
      else job.reply.reject(std::move(answer));
    }
  }

  std::pair<bool, Json> run(const Job& job, GCancellable* cancellable) {
    const std::string timeout_reason =
        "the Secret Service did not answer within " + std::to_string(kOperationTimeout.count()) + " s";
    ErrorHolder err;
    Unref<SecretService> service{
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, err.out())};
    if (service.p == nullptr) {
      if (err.cancelled()) return {true, unavailable(timeout_reason)};
      return {true, unavailable("no Secret Service answers on the session bus: " + message_of(err.error))};
    }
    Unref<SecretCollection> collection{secret_collection_for_alias_sync(service.p, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, cancellable, err.out())};
    if (err.error != nullptr) {
      if (err.cancelled()) return {true, unavailable(timeout_reason)};
      return {true, unavailable("the default keyring could not be opened: " + message_of(err.error))};
    }
    // A missing default alias is reported as null without an error, so it needs a test of its own.
    if (collection.p == nullptr) return {true, unavailable("there is no default keyring")};
    if (secret_collection_get_locked(collection.p)) return {true, unavailable("the default keyring is locked")};

    // The table frees neither key nor value; it borrows job.name, which outlives it.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("name"), const_cast<char*>(job.name.c_str()));
    std::pair<bool, Json> result = perform(job, collection.p, attributes, cancellable, err);
    g_hash_table_unref(attributes);
    // A cancelled call surfaces as a refusal from perform; it is turned into an unavailable answer
    // here.
    if (!result.first && err.cancelled()) return {true, unavailable(timeout_reason)};
    return result;
  }

  std::pair<bool, Json> perform(const Job& job, SecretCollection* collection, GHashTable* attributes,
                                GCancellable* cancellable, ErrorHolder& err) {
    auto failed = [&] {
      return std::pair<bool, Json>{
          false, Json("plugin:secret-store|" + std::string(verb(job.op)) + ": the keyring refused `" + job.name +
                      "`: " + message_of(err.error))};
    };
    if (job.op == Op::Write) {
      SecretValue* value = secret_value_new(job.value.data(), static_cast<gssize>(job.value.size()), "text/plain");
      // REPLACE overwrites the item with the same attributes instead of adding a second one.
      Unref<SecretItem> item{secret_item_create_sync(collection, schema_, attributes, job.label.c_str(), value,
                                                     SECRET_ITEM_CREATE_REPLACE, cancellable, err.out())};
      secret_value_unref(value);
      if (item.p == nullptr) return failed();
      return {true, ok_answer()};
    }
    // Without SEARCH_ALL the search would return at most one item, and delete would leave
    // duplicates behind. Secrets are loaded only for read, so delete does not fetch values.
    int flags = SECRET_SEARCH_ALL | (job.op == Op::Read ? SECRET_SEARCH_LOAD_SECRETS : 0);
    GList* items = secret_collection_search_sync(collection, schema_, attributes, static_cast<SecretSearchFlags>(flags),
                                                 cancellable, err.out());
    if (err.error != nullptr) return failed();
    std::pair<bool, Json> out{true, ok_answer()};
    if (job.op == Op::Read) {
      // Stays null if nothing matches, so a missing entry is a successful read. Otherwise the
      // first item with a loaded secret decides and the rest are ignored.
      out.second["value"] = nullptr;
      for (GList* l = items; l != nullptr; l = l->next) {
        SecretValue* v = secret_item_get_secret(SECRET_ITEM(l->data));
        if (v == nullptr) continue;
        gsize len = 0;
        const gchar* bytes = secret_value_get(v, &len);
        if (!g_utf8_validate(bytes, static_cast<gssize>(len), nullptr) || memchr(bytes, '\0', len) != nullptr) {
          out = {false, Json("plugin:secret-store|read: the stored entry `" + job.name + "` is not text")};
        } else {
          out.second["value"] = std::string(bytes, len);
        }
        secret_value_unref(v);
        break;
      }
    } else {
      bool deleted = false;
      // Stops at the first failure, which also keeps err from being set twice. Items removed
      // before it stay removed although the request is rejected. Nothing to delete is a success
      // with deleted false.
      for (GList* l = items; l != nullptr && out.first; l = l->next) {
        if (secret_item_delete_sync(SECRET_ITEM(l->data), cancellable, err.out())) deleted = true;
        else out = failed();
      }
      if (out.first) out.second["deleted"] = deleted;
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  std::vector<std::string> allowed_;
  std::mutex mu_;
  SecretSchema* schema_ = nullptr;
  std::deque<Job> queue_;
  bool running_ = false;
  bool stopping_ = false;
  GCancellable* current_ = nullptr;
};

}  // namespace

std::unique_ptr<Plugin> secret_store(std::vector<std::string> allowed_names) {
  return std::make_unique<SecretStorePlugin>(std::move(allowed_names));
}

}  // namespace shell::plugins
