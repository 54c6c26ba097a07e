#include "testing/fake_node.hpp"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace poller_testing {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps tolower away from negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  // A window of 15 + 16 makes zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  // deflateBound gives the largest possible output, so a single Z_FINISH call completes the
  // stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

// Stored header names are lowercased in handle, and lowering the wanted name makes the lookup
// case-insensitive; the first match wins, and nullptr means absent.
const std::string* RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == wanted) return &v;
  }
  return nullptr;
}

Reply Reply::with_result(nlohmann::ordered_json value) {
  Reply r;
  r.result = std::move(value);
  return r;
}

Reply Reply::with_error(std::int64_t code, std::string message, std::optional<nlohmann::ordered_json> data) {
  Reply r;
  nlohmann::ordered_json e = {{"code", code}, {"message", std::move(message)}};
  if (data) e["data"] = std::move(*data);
  r.error = std::move(e);
  return r;
}

// Setting an empty body makes handle send it as is, with no JSON-RPC envelope.
Reply Reply::with_status(int status) {
  Reply r;
  r.status = status;
  r.body = "";
  return r;
}

Reply Reply::raw(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::streamed(std::size_t bytes, bool chunked) {
  Reply r;
  r.stream_bytes = bytes;
  r.chunked = chunked;
  r.content_type = "application/octet-stream";
  return r;
}

FakeNode::FakeNode() { start(std::make_unique<httplib::Server>(), false); }

FakeNode::FakeNode(const TestCerts& certs) {
  auto server = std::make_unique<httplib::SSLServer>(certs.cert_file().c_str(), certs.key_file().c_str());
  if (!server->is_valid()) throw std::runtime_error("the HTTPS fake node cannot load its certificate");
  start(std::move(server), true);
}

void FakeNode::start(std::unique_ptr<httplib::Server> server, bool tls) {
  server_ = std::move(server);
  tls_ = tls;
  // A worker serves one connection at a time; pooled client connections keep theirs.
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  // One request per connection: a kept-alive connection would hold its worker (and stop()) for
  // the whole keep-alive time.
  server_->set_keep_alive_max_count(1);
  // Headers and body go out in separate writes; Nagle would hold the body for the peer's delayed ACK.
  server_->set_tcp_nodelay(true);
  // 256 MiB, as 256 << 20 bytes.
  server_->set_payload_max_length(std::size_t{256} << 20);
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(lower(k), v);
    rec.body = req.body;
    // Parsing without exceptions turns a body that is not JSON into null, so rpc_method stays
    // empty.
    rec.json = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (rec.json.is_discarded()) rec.json = nullptr;
    if (rec.json.is_object() && rec.json.contains("method") && rec.json["method"].is_string()) {
      rec.rpc_method = rec.json["method"].get<std::string>();
    }
    // choose runs before the request is stored, so a handler that calls requests() does not see
    // the current request.
    Reply reply = choose(rec);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(rec);
    }
    // The delay ends early once the destructor sets stopping_.
    if (reply.delay.count() > 0) pause(reply.delay);

    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.stream_bytes) {
      const std::size_t total = *reply.stream_bytes;
      // Writes 64 KiB blocks of 'x'; for example, a total of 100000 gives 65536 bytes, then 34464,
      // then done.
      auto provider = [total](std::size_t offset, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        if (offset >= total) {
          sink.done();
          return true;
        }
        const std::size_t n = std::min(block.size(), total - offset);
        return sink.write(block.data(), n);
      };
      if (reply.chunked) {
        res.set_chunked_content_provider(reply.content_type, [provider](std::size_t offset, httplib::DataSink& sink) {
          return provider(offset, sink);
        });
      } else {
        res.set_content_provider(total, reply.content_type,
                                 [provider, total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= total) return true;
                                   return provider(offset, sink);
                                 });
      }
      return;
    }
    std::string body;
    if (reply.body) {
      body = *reply.body;
    } else {
      nlohmann::ordered_json answer = {{"jsonrpc", "2.0"}};
      if (reply.result) answer["result"] = *reply.result;
      if (reply.error) answer["error"] = *reply.error;
      // The id echoes the request's id, or null when there is none.
      answer["id"] = rec.json.is_object() && rec.json.contains("id") ? rec.json["id"] : nlohmann::ordered_json();
      body = answer.dump();
    }
    // Gzip applies to raw bodies and envelopes alike.
    if (reply.gzip) {
      body = gzip(body);
      res.set_header("Content-Encoding", "gzip");
    }
    res.set_content(body, reply.content_type);
  };
  server_->Post(".*", handle);
  server_->Get(".*", handle);
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the fake node cannot bind to 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  httplib::Server* raw = server_.get();
  // The thread holds a raw pointer; the destructor joins it before server_ is destroyed.
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // stop() before the accept loop runs would be lost.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeNode::~FakeNode() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under mutex_ and then notified, so workers in pause return instead of
    // keeping stop() and the join waiting through their delays.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeNode::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

void FakeNode::push(const std::string& rpc_method, Reply reply) {
  std::lock_guard lock(mutex_);
  queued_[rpc_method].push_back(std::move(reply));
}

void FakeNode::on(const std::string& rpc_method, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[rpc_method] = std::move(handler);
}

void FakeNode::fallback(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> FakeNode::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeNode::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Each queued reply is used once, in order. The handler is copied out and called after the lock is
// released, so it may call push, on or requests() without deadlock.
Reply FakeNode::choose(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto take = [this](const std::string& key) -> std::optional<Reply> {
      auto it = queued_.find(key);
      if (it == queued_.end() || it->second.empty()) return std::nullopt;
      Reply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    };
    if (!request.rpc_method.empty()) {
      if (auto r = take(request.rpc_method)) return std::move(*r);
      // A matching handler skips the queued replies under the empty key.
      if (auto it = handlers_.find(request.rpc_method); it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      if (auto r = take("")) return std::move(*r);
      handler = fallback_;
    }
  }
  if (handler) return handler(request);
  return Reply::with_error(-32601, "Method not found");
}

void FakeNode::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // Returns when the time runs out or when stopping_ becomes true.
  stopping_cv_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace poller_testing
