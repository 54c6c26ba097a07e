// The curl engine: one multi handle owned by one thread. Other threads only queue work for it
// (under `mutex`, followed by curl_multi_wakeup) and receive completions posted to their own
// executors.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine_detail.hpp"
#include "platform/async/completion.hpp"
#include "platform/async/waiters.hpp"
#include "platform/http/client.hpp"

namespace platform::http {

namespace detail {

using Handler = boost::asio::any_completion_handler<void(Outcome)>;

// One request awaited on an execution context, held in the context's waiter set until it is
// completed; when the context shuts down first, its handler is dropped there and its transfer
// cancelled.
struct Pending final : async::HeldWaiter {
  std::shared_ptr<async::WaiterSet> waiters;
  // Guarded by waiters->mutex; taken exactly once, by a completion, the shutdown or the destructor.
  std::optional<Handler> handler;
  boost::asio::any_io_executor work;
  boost::asio::cancellation_slot slot;
  // Set by the canceller; a transfer not started yet is then refused at its start.
  std::atomic<bool> cancelled{false};
  // The engine's transfer, cancelled when the context shuts down first.
  std::weak_ptr<Engine::Core> core;
  std::uint64_t id = 0;

  // Resumes the waiter with `outcome` on its own executor, unless it has been resumed or dropped.
  void complete(Outcome outcome);
  void release(std::vector<std::unique_ptr<async::Released>>& out) override;
  // A request lost on the way (an exception on the engine thread) still resumes its waiter.
  ~Pending() override;
};

// What a request gives up at its context's shutdown: nobody waits for its transfer any more, so
// the transfer is cancelled (its socket freed at once), then the waiter is destroyed.
struct ReleasedRequest final : async::Released {
  std::optional<Handler> handler;
  boost::asio::any_io_executor work;
  std::weak_ptr<Engine::Core> core;
  std::uint64_t id = 0;
  ~ReleasedRequest() override;
};

void Pending::release(std::vector<std::unique_ptr<async::Released>>& out) {
  if (!handler) return;
  auto released = std::make_unique<ReleasedRequest>();
  released->handler.emplace(std::move(*handler));
  released->work = std::move(work);
  released->core = core;
  released->id = id;
  handler.reset();
  cancelled.store(true);
  out.push_back(std::move(released));
}

void Pending::complete(Outcome outcome) {
  std::optional<Handler> taken;
  boost::asio::any_io_executor taken_work;
  std::optional<async::PostingHold> hold;
  {
    if (!waiters) return;
    std::lock_guard lock(waiters->mutex);
    if (!handler) return;
    taken.emplace(std::move(*handler));
    handler.reset();
    taken_work = std::move(work);
    waiters->held.erase(this);
    hold.emplace(async::PostingHold::taken_locked(waiters));
  }
  auto executor = taken_work;
  auto resume = [handler = std::move(*taken), work = std::move(taken_work), slot = slot,
                 outcome = std::move(outcome)]() mutable {
    // The canceller lives in the waiter's slot; it must be gone before the waiter goes on.
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::move(outcome));
  };
  // On the engine thread the completions of one round reach each executor in one go.
  async::post_taken(std::move(executor), std::move(resume), std::move(*hold));
}

Pending::~Pending() {
  try {
    complete(tl::unexpected(HttpError::make(HttpError::Kind::Request, std::nullopt, "the request was abandoned")));
  } catch (...) {
    // Nothing more can be done for this waiter.
  }
}

void complete(const std::shared_ptr<Pending>& pending, Outcome outcome) { pending->complete(std::move(outcome)); }

struct Job {
  std::uint64_t id = 0;
  Request request;
  std::shared_ptr<const ClientSettings> settings;
  std::shared_ptr<Pending> pending;
};

// One running exchange; lives on the engine thread only.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  // The settings `easy` carries its fixed options for.
  std::shared_ptr<const ClientSettings> configured;
  // The list sent: one of the engine's kept lists, or `own_headers`.
  curl_slist* headers = nullptr;
  curl_slist* own_headers = nullptr;
  std::string url;
  std::string request_body;
  std::size_t max_body = kMaxBodyBytes;
  // The body's buffer held in the answer budget (released after the body is freed);
  // over_budget when the budget refused more.
  std::shared_ptr<Budget> budget;
  Lease body_lease;
  bool over_budget = false;
  Response response;
  bool headers_done = false;
  bool too_large = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::shared_ptr<Pending> pending;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (own_headers != nullptr) curl_slist_free_all(own_headers);
  }
};

// Budget hook, before body bytes are appended: the buffer as it will be with `length` more bytes
// is held in the answer budget first. The growth is made here, so what is held is what is
// allocated: the length announced (when the body is not encoded), else doubling.
bool hold_body(Transfer& t, std::size_t length) {
  std::string& body = t.response.body;
  const std::size_t needed = body.size() + length;
  if (needed <= body.capacity()) return true;
  std::size_t capacity = std::max(needed, 2 * body.capacity());
  if (body.empty() && find_header(t.response.headers, "content-encoding") == nullptr) {
    if (const std::string* announced = find_header(t.response.headers, "content-length")) {
      std::size_t n = 0;
      bool digits = !announced->empty() && announced->size() < 19;
      for (const char c : *announced) {
        if (c < '0' || c > '9')
          digits = false;
        else
          n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (digits && n >= needed && n <= t.max_body) capacity = n;
    }
  }
  capacity = std::min(capacity, std::max(needed, t.max_body));
  if (!t.body_lease.grow_to(capacity)) {
    t.over_budget = true;
    return false;
  }
  body.reserve(capacity);
  return true;
}

}  // namespace detail

struct Engine::Core {
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex mutex;
  std::deque<detail::Job> jobs;
  std::vector<std::uint64_t> cancels;
  bool stopping = false;
  bool stopped = false;

  std::atomic<std::uint64_t> next_id{1};

  // Engine thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<detail::Transfer>> active;
  // Finished easy handles kept for the next transfers, with the options of their settings still
  // set: as many as the transfers in flight now (so a steady load makes none anew, and a burst's
  // go once it has passed), at most as many as the connections kept.
  struct Idle {
    CURL* easy = nullptr;
    std::shared_ptr<const ClientSettings> configured;
  };
  std::vector<Idle> idle_easy;
  static constexpr std::size_t kIdleEasyKept = 64;
  std::size_t connections_kept = kIdleEasyKept;
  // Header lists by their lines, built once per endpoint and kept until the engine ends.
  std::unordered_map<std::string, curl_slist*> header_lists;
  static constexpr std::size_t kHeaderListsKept = 64;
  std::string header_key;

  ~Core() { stop(); }

  void submit(detail::Job job) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        wake_locked();
        jobs.push_back(std::move(job));
        return;
      }
    }
    detail::complete(job.pending, tl::unexpected(HttpError::make(HttpError::Kind::Request, job.request.url,
                                                                 "the HTTP client was shut down")));
  }

  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    wake_locked();
    cancels.push_back(id);
  }

  // Only the first job or cancellation since the thread last took them wakes it: the wake-up stays
  // pending until its next poll, which then takes everything queued meanwhile.
  void wake_locked() {
    if (jobs.empty() && cancels.empty()) curl_multi_wakeup(multi);
  }

  // Ends the thread; transfers still running complete with an error. Idempotent.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      stopping = true;
      if (multi != nullptr) curl_multi_wakeup(multi);
    }
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // never wait for ourselves
        return;
      }
      thread.join();
    }
    for (Idle& i : idle_easy) curl_easy_cleanup(i.easy);
    idle_easy.clear();
    for (auto& [key, list] : header_lists) curl_slist_free_all(list);
    header_lists.clear();
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
  }

  void run() {
    for (;;) {
      std::deque<detail::Job> new_jobs;
      std::vector<std::uint64_t> new_cancels;
      bool stop_now = false;
      {
        std::lock_guard lock(mutex);
        new_jobs.swap(jobs);
        new_cancels.swap(cancels);
        stop_now = stopping;
      }
      async::CompletionBatch batch;
      for (auto& job : new_jobs) {
        try {
          start(std::move(job));
        } catch (...) {
          // The job's waiter is resumed by its Pending going away.
        }
      }
      for (const std::uint64_t id : new_cancels) {
        auto it = active.find(id);
        if (it == active.end()) continue;
        auto t = std::move(it->second);
        active.erase(it);
        fail(std::move(t), HttpError::Kind::Request, "the request was cancelled");
      }
      if (stop_now) break;

      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        detail::Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        const CURLcode code = msg->data.result;
        if (raw == nullptr) continue;
        auto it = active.find(raw->id);
        if (it == active.end()) continue;
        auto t = std::move(it->second);
        active.erase(it);
        finish(std::move(t), code);
      }
      batch.flush();
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    while (!active.empty()) {
      auto it = active.begin();
      auto t = std::move(it->second);
      active.erase(it);
      fail(std::move(t), HttpError::Kind::Request, "the HTTP client was shut down");
    }
  }

  void release(detail::Transfer& t) {
    if (t.easy != nullptr) {
      curl_multi_remove_handle(multi, t.easy);
    }
  }

  // Takes the transfer's easy handle back for reuse (after `release`). Its options stay: the next
  // transfer of the same settings sets only its own.
  void recycle(detail::Transfer& t) {
    const std::size_t keep = std::min(std::max(kIdleEasyKept, active.size()), connections_kept);
    while (idle_easy.size() > keep) {
      curl_easy_cleanup(idle_easy.back().easy);
      idle_easy.pop_back();
    }
    if (t.easy != nullptr && t.configured != nullptr && idle_easy.size() < keep) {
      try {
        idle_easy.push_back(Idle{t.easy, std::move(t.configured)});
        t.easy = nullptr;
      } catch (...) {
        // Out of memory: the transfer cleans its handle up itself.
      }
    }
    detail::idle_counts().store(idle_easy.size(), std::memory_order_relaxed);
  }

  // A kept handle, preferably one set up for `settings`; else a new one. None when out of memory.
  Idle take_easy(const std::shared_ptr<const ClientSettings>& settings) {
    for (std::size_t i = idle_easy.size(); i-- > 0;) {
      if (idle_easy[i].configured == settings) {
        Idle found = std::move(idle_easy[i]);
        if (i + 1 != idle_easy.size()) idle_easy[i] = std::move(idle_easy.back());
        idle_easy.pop_back();
        return found;
      }
    }
    if (!idle_easy.empty()) {
      Idle other = std::move(idle_easy.back());
      idle_easy.pop_back();
      curl_easy_reset(other.easy);
      other.configured.reset();
      return other;
    }
    return Idle{curl_easy_init(), nullptr};
  }

  // The fixed options of a handle for `settings`, set once while it is kept.
  static CURLcode configure(CURL* e, const ClientSettings& settings) {
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); };
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NOPROGRESS, 1L);
    set(CURLOPT_TIMEOUT_MS, ms(settings.timeout));
    set(CURLOPT_CONNECTTIMEOUT_MS, ms(settings.timeout));
    set(CURLOPT_MAXAGE_CONN,
        static_cast<long>(std::max<std::int64_t>((settings.pool_idle_timeout.count() + 999) / 1000, 1)));
    set(CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (settings.ca_file) set(CURLOPT_CAINFO, settings.ca_file->c_str());
    if (settings.ca_path) set(CURLOPT_CAPATH, settings.ca_path->c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_WRITEFUNCTION, &Core::on_body);
    set(CURLOPT_HEADERFUNCTION, &Core::on_header);
    return rc;
  }

  // The header list of `headers` (all sound), from those kept when it was built before.
  // None when out of memory.
  curl_slist* header_list(detail::Transfer& t, const std::vector<const Header*>& headers) {
    header_key.clear();
    // Sound names hold no ':' and sound values no line break, so the lines tell the lists apart.
    for (const Header* h : headers) header_key.append(h->name).append(":").append(h->value).append("\r\n");
    if (auto it = header_lists.find(header_key); it != header_lists.end()) return it->second;
    curl_slist* list = nullptr;
    const auto append = [&](const char* line) {
      curl_slist* next = curl_slist_append(list, line);
      if (next == nullptr) {
        curl_slist_free_all(list);
        list = nullptr;
        return false;
      }
      list = next;
      return true;
    };
    for (const Header* h : headers) {
      if (!append((h->name + ": " + h->value).c_str())) return nullptr;
    }
    // No "Expect: 100-continue" round trip for large bodies.
    if (!append("Expect:")) return nullptr;
    if (header_lists.size() < kHeaderListsKept) {
      try {
        header_lists.emplace(header_key, list);
        return list;
      } catch (...) {
        // Not kept: the transfer owns it.
      }
    }
    t.own_headers = list;
    return list;
  }

  void fail(std::unique_ptr<detail::Transfer> t, HttpError::Kind kind, std::string cause) {
    release(*t);
    recycle(*t);
    auto pending = std::move(t->pending);
    std::string url = std::move(t->url);
    t.reset();
    detail::complete(pending, tl::unexpected(HttpError::make(kind, url, std::move(cause))));
  }

  void finish(std::unique_ptr<detail::Transfer> t, CURLcode code) {
    release(*t);
    Outcome outcome;
    if (t->over_budget) {
      outcome = tl::unexpected(
          HttpError::make(HttpError::Kind::Body, t->url, "response body refused: " + t->budget->refusal()));
    } else if (t->too_large || code == CURLE_FILESIZE_EXCEEDED) {
      outcome = tl::unexpected(HttpError::make(
          HttpError::Kind::Body, t->url, fmt::format("response body exceeds the limit of {} bytes", t->max_body)));
    } else if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
      t->response.url = t->url;
      t->response.lease = std::make_shared<Lease>(std::move(t->body_lease));
      outcome = std::move(t->response);
    } else {
      std::string cause = t->error_buffer[0] != '\0' ? std::string(t->error_buffer) : curl_easy_strerror(code);
      HttpError::Kind kind = HttpError::Kind::Request;
      switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: kind = HttpError::Kind::Builder; break;
        case CURLE_BAD_CONTENT_ENCODING: kind = HttpError::Kind::Decode; break;
        case CURLE_TOO_MANY_REDIRECTS: kind = HttpError::Kind::Redirect; break;
        default: kind = t->headers_done ? HttpError::Kind::Body : HttpError::Kind::Request; break;
      }
      HttpError error = HttpError::make(kind, t->url, std::move(cause));
      if (code == CURLE_OPERATION_TIMEDOUT) error.mark_timeout();
      outcome = tl::unexpected(std::move(error));
    }
    recycle(*t);
    auto pending = std::move(t->pending);
    t.reset();
    detail::complete(pending, std::move(outcome));
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<detail::Transfer*>(user);
    const std::size_t length = size * count;
    if (length > t->max_body - std::min(t->max_body, t->response.body.size())) {
      t->too_large = true;
#ifdef CURL_WRITEFUNC_ERROR
      return CURL_WRITEFUNC_ERROR;
#else
      return 0;
#endif
    }
    try {
      if (!detail::hold_body(*t, length)) {
#ifdef CURL_WRITEFUNC_ERROR
        return CURL_WRITEFUNC_ERROR;
#else
        return 0;
#endif
      }
      t->response.body.append(data, length);
    } catch (...) {
      t->too_large = true;  // out of memory: no exception may cross libcurl
#ifdef CURL_WRITEFUNC_ERROR
      return CURL_WRITEFUNC_ERROR;
#else
      return 0;
#endif
    }
    return length;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    try {
      return take_header(static_cast<detail::Transfer*>(user), std::string_view(data, size * count));
    } catch (...) {
      return 0;  // no exception may cross libcurl
    }
  }

  static std::size_t take_header(detail::Transfer* t, std::string_view line) {
    const std::size_t length = line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: interim (1xx) answers and their headers are forgotten.
      t->response.headers.clear();
      t->headers_done = false;
      const std::size_t space = line.find(' ');
      long status = 0;
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          status = status * 10 + (line[i] - '0');
        }
      }
      t->response.status = static_cast<std::uint16_t>(status);
    } else if (line.empty()) {
      if (t->response.status >= 200) t->headers_done = true;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->response.headers.push_back(Header{std::move(name), std::string(value)});
    }
    return length;
  }

  static bool header_is_sound(const Header& h) {
    if (h.name.empty() || h.name.find_first_of(":\r\n \t") != std::string::npos) return false;
    return h.value.find_first_of("\r\n") == std::string::npos;
  }

  void start(detail::Job job) {
    if (job.pending->cancelled.load()) {
      detail::complete(job.pending, tl::unexpected(HttpError::make(HttpError::Kind::Request, job.request.url,
                                                                   "the request was cancelled")));
      return;
    }
    auto t = std::make_unique<detail::Transfer>();
    t->id = job.id;
    t->pending = std::move(job.pending);
    t->url = std::move(job.request.url);
    t->request_body = std::move(job.request.body);
    const ClientSettings& settings = *job.settings;
    t->max_body = job.request.max_body_bytes != 0 ? std::min(job.request.max_body_bytes, settings.max_body_bytes)
                                                  : settings.max_body_bytes;
    t->budget = settings.budget ? settings.budget : Budget::process();
    t->body_lease = t->budget->lease();

    auto refuse = [&](std::string cause) {
      auto pending = std::move(t->pending);
      std::string url = std::move(t->url);
      t.reset();
      detail::complete(pending, tl::unexpected(HttpError::make(HttpError::Kind::Builder, url, std::move(cause))));
    };

    std::vector<const Header*> headers;
    headers.reserve(settings.default_headers.size() + job.request.headers.size());
    for (const auto& h : settings.default_headers) headers.push_back(&h);
    for (const auto& h : job.request.headers) headers.push_back(&h);
    for (const Header* h : headers) {
      if (!header_is_sound(*h)) return refuse(fmt::format("invalid header {:?}", h->name));
    }
    t->headers = header_list(*t, headers);
    if (t->headers == nullptr) return refuse("out of memory");

    Idle kept = take_easy(job.settings);
    t->easy = kept.easy;
    if (t->easy == nullptr) return refuse("cannot create a transfer");
    CURL* e = t->easy;
    CURLcode rc = CURLE_OK;
    if (kept.configured == nullptr) {
      rc = configure(e, settings);
      if (rc == CURLE_OK) kept.configured = job.settings;
    }
    t->configured = std::move(kept.configured);
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
    set(CURLOPT_ERRORBUFFER, t->error_buffer);
    set(CURLOPT_URL, t->url.c_str());
    set(CURLOPT_HTTPHEADER, t->headers);
    set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
    set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->max_body));
    if (job.request.method == Method::Post) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      set(CURLOPT_POSTFIELDS, t->request_body.c_str());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    if (rc != CURLE_OK) return refuse(curl_easy_strerror(rc));
    if (const CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      return refuse(curl_multi_strerror(mc));
    }
    active.emplace(t->id, std::move(t));
  }
};

namespace detail {

std::atomic<std::size_t>& idle_counts() noexcept {
  static std::atomic<std::size_t> count{0};
  return count;
}

ReleasedRequest::~ReleasedRequest() {
  if (auto c = core.lock()) c->cancel(id);
}

// Asks the engine to end one transfer when the waiter's cancellation slot is signalled.
struct Canceller {
  std::weak_ptr<Engine::Core> core;
  std::weak_ptr<Pending> pending;
  std::uint64_t id = 0;
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto p = pending.lock()) p->cancelled.store(true);
    if (auto c = core.lock()) c->cancel(id);
  }
};

struct Initiation {
  std::shared_ptr<Engine::Core> core;
  std::shared_ptr<const ClientSettings> settings;

  template <typename H>
  void operator()(H&& handler, Request request) const {
    auto executor = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
    auto waiters = async::WaiterSet::of(context);

    auto pending = std::make_shared<Pending>();
    pending->waiters = waiters;
    pending->work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    pending->slot = slot;
    pending->handler.emplace(std::forward<H>(handler));
    const std::uint64_t id = core->next_id.fetch_add(1);
    pending->core = core;
    pending->id = id;
    if (!waiters->enter(pending.get())) {
      // The context is going away, and the waiter with it.
      pending->handler.reset();
      pending->work = boost::asio::any_io_executor();
      return;
    }
    // Before the submission: a completion may clear the slot as soon as the job is queued.
    if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{core, pending, id});
    core->submit(Job{id, std::move(request), settings, std::move(pending)});
  }
};

boost::asio::awaitable<Outcome> run(std::shared_ptr<Engine::Core> core, std::shared_ptr<const ClientSettings> settings,
                                    Request request) {
  Initiation initiation{std::move(core), std::move(settings)};
  auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(request));
  co_return co_await std::move(operation);
}

}  // namespace detail

namespace {
Status init_curl() {
  static std::once_flag curl_ready;
  static CURLcode init_code = CURLE_OK;
  std::call_once(curl_ready, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_code != CURLE_OK) return failf("cannot initialise libcurl: {}", curl_easy_strerror(init_code));
  return ok();
}
}  // namespace

std::size_t Engine::descriptor_limit() noexcept {
  static const std::size_t limit = [] {
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(nofile.rlim_cur);
  }();
  return limit;
}

std::size_t Engine::kept_connections(std::size_t descriptor_limit) noexcept {
  return std::min<std::size_t>(descriptor_limit / 2, 8192);
}

Result<std::shared_ptr<Engine>> Engine::create() {
  if (auto s = init_curl(); !s) return fail(std::move(s.error()));

  auto core = std::make_shared<Core>();
  core->multi = curl_multi_init();
  if (core->multi == nullptr) return fail("cannot create a curl multi handle");
  // curl sizes its connection cache from the transfers added at the moment; between bursts that
  // is a handful, and the keep-alive connections beyond it were closed and opened again.
  core->connections_kept = kept_connections(descriptor_limit());
  curl_multi_setopt(core->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(core->connections_kept));
  try {
    core->thread = std::thread([raw = core.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return failf("cannot start the HTTP engine thread: {}", e.what());
  }
  return std::shared_ptr<Engine>(new Engine(std::move(core)));
}

Result<std::shared_ptr<Engine>> Engine::shared() {
  // TLS libraries register their exit-time cleanup when libcurl initialises them; the shared
  // engine, made after that, is therefore stopped at exit before they are torn down.
  if (auto s = init_curl(); !s) return fail(std::move(s.error()));
  static std::mutex mutex;
  static std::shared_ptr<Engine> engine;
  std::lock_guard lock(mutex);
  if (!engine) {
    auto made = create();
    if (!made) return fail(std::move(made.error()));
    engine = std::move(*made);
  }
  return engine;
}

Engine::~Engine() {
  if (core_) core_->stop();
}

}  // namespace platform::http
