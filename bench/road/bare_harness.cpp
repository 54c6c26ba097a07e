/*
 * Runs a single-threaded request processor for the road benchmark against a broker and JSON-RPC
 * nodes. Harness consumes poller messages with rabbitmq-c and moves each Request through three
 * stages: a getAccountInfo call to every Orvane node, a sui_getTransactionBlock call to the Sui
 * node, then a submission to every Orvane node. Span records are published between stages, and the
 * message is acknowledged at the end. Transfers run on a curl multi handle through curl's socket
 * interface, sharing one epoll set with the broker socket, and run() loops until the set number of
 * requests is acknowledged. run_bare starts a harness, while bare_arguments and
 * read_bare_arguments carry its settings as a command line.
 */
#include "bare_harness.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bare_amqp.hpp"
#include "common/shared_struct.hpp"
#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "orvane_version/version.hpp"
#include "platform/codec/random.hpp"

namespace road_bench {
namespace {

namespace ss = common::shared_struct;
namespace ces = common::shared_structs::checkpoint_event_struct;

// Monotonic nanoseconds, printed with the final count as the time of the last acknowledgement.
std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall-clock milliseconds, used for span start and end times.
std::int64_t utc_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reports on stdout with an "error" prefix, like the "ready" and "done" lines, and exits with
// status 1.
[[noreturn]] void fail(const std::string& what) {
  std::printf("error %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// A span as the service's event wrapper makes it: a copy of the parent with a fresh id.
ces::GenericOtelEventPayload child_of(const ces::GenericOtelEventPayload& parent, ces::EventName name) {
  ces::GenericOtelEventPayload child = parent;
  // The parent's id becomes the child's parent id before the child gets a fresh one; every other
  // field, attributes included, is copied from the parent.
  child.parent_span_id = parent.span_id;
  child.span_id = platform::codec::uuid_v4();
  child.name = ces::to_string(name);
  child.started_at_ms = utc_ms();
  return child;
}

enum class Stage { ReadAccount, CheckSui, Submit };

// One message in progress. It is heap-allocated in start, reached by its transfers through a raw
// pointer, and deleted after its acknowledgement.
struct Request {
  std::uint64_t delivery_tag = 0;
  ss::PollerMessage message;
  Stage stage = Stage::ReadAccount;
  // Transfers of the current stage that have not yet ended; the stage advances only when this
  // reaches zero.
  int pending = 0;
  // Set by any failed or unexpected answer in the stage, and checked once the stage's last
  // transfer ends.
  bool failed = false;
  ces::GenericOtelEventPayload root, check_and_complete, get_request, check_status, getting_tx;
};

// A reusable curl easy handle with its request body and collected response. body must stay alive
// while the transfer runs, because curl sends CURLOPT_POSTFIELDS data from it without copying.
struct Transfer {
  CURL* easy = nullptr;
  Request* request = nullptr;
  std::string body;
  std::string response;
};

// Appends each chunk to the response; returning the full size tells curl the chunk was taken.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->response.append(data, size * count);
  return size * count;
}

class Harness {
 public:
  // Members are initialised in declaration order, so address_ is parsed before both connections
  // use it; requests are consumed on one connection and spans are published on the other.
  explicit Harness(const BareSettings& s)
      : s_(s),
        address_(parse_broker_url(s.amqp_url)),
        requests_conn_(address_),
        events_conn_(address_),
        multi_(curl_multi_init()),
        epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    const std::string client = "orvane-client: cpp/" + orvane_version::Version::default_version().to_string();
    // In the service's order, curl's "Expect" suppressed as the service does.
    for (const char* h : {client.c_str(), "Content-Type: application/json", "Expect:"}) {
      orvane_headers_ = curl_slist_append(orvane_headers_, h);
    }
    for (const char* h : {"client-target-api-version: 1.61.2", "client-sdk-version: 1.61.2", "client-sdk-type: cpp",
                          "Content-Type: application/json", "Expect:"}) {
      sui_headers_ = curl_slist_append(sui_headers_, h);
    }
    // kSuiNode is 15, so at most 14 Orvane nodes fit; the Sui node's ids use index 15 of next_id_.
    if (s.orvane_urls.empty() || s.orvane_urls.size() >= kSuiNode) fail("between 1 and 14 Orvane nodes");
    // Curl reports the sockets to watch and the time-out it wants through these callbacks, which
    // update the epoll set and curl_timeout_ms_.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Harness::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Harness::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    // Keep-alive connections kept between bursts, as the service keeps them.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L);
    // The prefetch count bounds how many unacknowledged requests the broker sends, and so how many
    // are in progress at once.
    requests_conn_.qos(s.prefetch);
    requests_conn_.consume(s.request_queue, false);
  }
  ~Harness() {
    for (Transfer* t : idle_) {
      curl_easy_cleanup(t->easy);
      delete t;
    }
    curl_multi_cleanup(multi_);
    ::close(epoll_fd_);
    curl_slist_free_all(orvane_headers_);
    curl_slist_free_all(sui_headers_);
  }

  // One epoll set for the broker's socket and curl's sockets (curl's socket interface), so a
  // wake-up costs the same whatever the number of transfers in flight.
  int run() {
    std::printf("ready\n");
    std::fflush(stdout);
    amqp_connection_state_t conn = requests_conn_.state();
    const int amqp_fd = requests_conn_.fd();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = amqp_fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, amqp_fd, &ev);
    std::vector<epoll_event> events(512);
    // Starts true so that the first pass drains any deliveries already waiting.
    bool readable = true;
    while (acked_ < s_.requests) {
      // rabbitmq-c may already hold read frames in its own buffer, which epoll will not report, so
      // its buffers are checked as well as socket readability.
      if (readable || amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn)) take_deliveries();
      readable = false;
      // A zero time-out means curl wants its timer handled now, before any wait.
      if (curl_timeout_ms_ == 0) {
        curl_timeout_ms_ = -1;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running_);
      }
      const bool started = settle_transfers();
      // New transfers or a timer that is due are handled on the next pass without waiting.
      if (started || curl_timeout_ms_ == 0) continue;
      const bool buffered = amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn);
      // The wait is 0 while the broker has buffered data; otherwise it is curl's time-out capped
      // at 100 ms, or 100 ms when no time-out is set.
      const long wait = buffered ? 0 : (curl_timeout_ms_ < 0 ? 100 : std::min(curl_timeout_ms_, 100L));
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), static_cast<int>(wait));
      // A wait that returns no events while a time-out is pending hands curl its timer event.
      if (n == 0 && curl_timeout_ms_ >= 0) {
        curl_timeout_ms_ = -1;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running_);
      }
      for (int i = 0; i < n; ++i) {
        const epoll_event& e = events[static_cast<std::size_t>(i)];
        if (e.data.fd == amqp_fd) {
          // Broker readiness is only noted here; deliveries are read at the top of the next pass.
          readable = true;
          continue;
        }
        int mask = 0;
        // A hang-up is passed to curl as readable, so that curl reads the close.
        if (e.events & (EPOLLIN | EPOLLHUP)) mask |= CURL_CSELECT_IN;
        if (e.events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (e.events & EPOLLERR) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, e.data.fd, mask, &running_);
      }
      // Transfers ended by these socket events are settled in the same pass.
      settle_transfers();
    }
    // "done" gives the acknowledged count and the monotonic time of the last acknowledgement.
    std::printf("done %llu %lld\n", static_cast<unsigned long long>(acked_), static_cast<long long>(last_ack_ns_));
    std::fflush(stdout);
    return 0;
  }

 private:
  // Hands every ended transfer to its request; true when that started new transfers.
  bool settle_transfers() {
    bool started = false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      // CURLINFO_PRIVATE gives back the Transfer that send stored on the handle.
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      // Success needs a completed transfer and HTTP 200; the content of the answer is checked in
      // finished.
      const bool ok = m->data.result == CURLE_OK && status == 200;
      // The handle is removed before finished, which may add it again for the next call.
      curl_multi_remove_handle(multi_, t->easy);
      started = finished(*t, ok) || started;
    }
    return started;
  }

  // The socket pointer curl passes back is null until curl_multi_assign has set it. The first
  // event for a socket therefore adds it to epoll, and later events modify it.
  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void* known) {
    auto* self = static_cast<Harness*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = socket;
    if (known == nullptr) {
      ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, socket, &ev);
      curl_multi_assign(self->multi_, socket, self);
    } else {
      ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, socket, &ev);
    }
    return 0;
  }

  // Only records the time-out; run() acts on it.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Harness*>(user)->curl_timeout_ms_ = timeout_ms;
    return 0;
  }

  void take_deliveries() {
    amqp_connection_state_t conn = requests_conn_.state();
    for (;;) {
      // Frees memory held for earlier frames before the next one is read.
      amqp_maybe_release_buffers(conn);
      timeval zero{0, 0};
      amqp_envelope_t envelope;
      // A zero time-out makes this return at once; a time-out status means no delivery is left to
      // read.
      const amqp_rpc_reply_t reply = amqp_consume_message(conn, &envelope, &zero, 0);
      if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) return;
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) fail("consuming failed");
      const std::string body(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len);
      const std::uint64_t tag = envelope.delivery_tag;
      // The body and tag are copied out first, because destroying the envelope frees its memory.
      amqp_destroy_envelope(&envelope);
      start(tag, body);
    }
  }

  // Parses the message, builds the root span and its first two children, then sends getAccountInfo
  // to every Orvane node; a message that does not parse ends the process.
  void start(std::uint64_t tag, const std::string& body) {
    auto message = ss::PollerMessage::from_json(body);
    if (!message) fail("unreadable request: " + message.error().text());
    auto request = std::make_unique<Request>();
    request->delivery_tag = tag;
    request->message = std::move(*message);
    // The request type's byte value is reused as the event intent.
    const ces::MinimalDuvuziZedodiEventAttributes attributes{
        .request_account_address = request->message.request_account_address,
        .intent = static_cast<ces::EventIntent>(static_cast<std::uint8_t>(request->message.type)),
        .done_by = ces::to_string(ces::MicroserviceName::SuiPollerService),
        .employee_id = 1,
        .orvane_tx_hash = request->message.orvane_transaction_hash,
        .external_chain_tx_hash = request->message.transaction_hash,
        .external_chain_id = kChainId,
    };
    // The root span's id is the request account address followed by the request type's name, and
    // the span starts at the message's own start time.
    request->root = ces::GenericOtelEventPayload{
        .event_payload_publishing_source = ces::EventPayloadPublishingSource::DuvuziZedodi,
        .span_id = request->message.request_account_address +
                   common::transaction_execution_struct::to_string(request->message.type),
        .parent_span_id = std::nullopt,
        .started_at_ms = request->message.absolute_start_time_ms,
        .ended_at_ms = 0,
        .name = ces::to_string(request->message.type == ss::TransactionExecutionRequestType::Claim
                                   ? ces::EventName::ClaimRequested
                                   : ces::EventName::SwapRequested),
        .error = std::nullopt,
        .is_trace_terminating = true,
        .attributes = attributes.to_json(),
    };
    request->check_and_complete = child_of(request->root, ces::EventName::CheckAndCompleteRequest);
    request->get_request = child_of(request->check_and_complete, ces::EventName::GetRequestDataFromOrvane);
    // From here on, the request is reached only through the raw pointers held by its transfers,
    // until the Submit stage deletes it.
    Request* r = request.release();
    const std::string params =
        "[\"" + r->message.request_account_address +
        R"(",{"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed","minContextSlot":null}])";
    for (std::size_t i = 0; i < s_.orvane_urls.size(); ++i) {
      send(r, s_.orvane_urls[i], orvane_headers_, rpc_body(i, "getAccountInfo", params));
    }
  }

  // A JSON-RPC request as the service's clients write it; ids count per node.
  std::string rpc_body(std::size_t node, std::string_view method, const std::string& params) {
    std::string body = R"({"jsonrpc":"2.0","id":)";
    // On a first call to node 0 the body reads
    // {"jsonrpc":"2.0","id":0,"method":"getAccountInfo","params":[...]}, after which that node's
    // next id is 1.
    body += std::to_string(next_id_[node]++);
    body += R"(,"method":")";
    body += method;
    body += R"(","params":)";
    body += params;
    body += '}';
    return body;
  }

  void send(Request* r, const std::string& url, curl_slist* headers, std::string body) {
    Transfer* t = nullptr;
    // An idle transfer keeps its handle's fixed options and is reused; a new one gets those
    // options once, here.
    if (!idle_.empty()) {
      t = idle_.back();
      idle_.pop_back();
    } else {
      t = new Transfer;
      t->easy = curl_easy_init();
      curl_easy_setopt(t->easy, CURLOPT_PRIVATE, static_cast<void*>(t));
      curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(t->easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
      curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &on_body);
      curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, static_cast<void*>(t));
      curl_easy_setopt(t->easy, CURLOPT_POST, 1L);
      // Each transfer times out after 30 s, which ends it as a failed answer.
      curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, 30000L);
    }
    t->request = r;
    t->body = std::move(body);
    t->response.clear();
    curl_easy_setopt(t->easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(t->easy, CURLOPT_POSTFIELDS, t->body.c_str());
    curl_multi_add_handle(multi_, t->easy);
    // Counts the transfer toward its stage, so a stage sent to n nodes advances after n transfers
    // end.
    ++r->pending;
  }

  void publish_span(ces::GenericOtelEventPayload span, bool terminating) {
    // The end time, error and terminating flag are set at publication, and the shared json_ buffer
    // is reused for each span.
    span.ended_at_ms = utc_ms();
    span.error = std::nullopt;
    span.is_trace_terminating = terminating;
    json_.clear();
    span.write_json(json_);
    // Published to the event exchange with an empty routing key and the mandatory flag set.
    events_conn_.publish(s_.event_exchange, "", json_, true);
  }

  // A transfer ended; true when it started new ones.
  bool finished(Transfer& t, bool ok) {
    Request* r = t.request;
    if (!ok) r->failed = true;
    // The answer is checked by substring only: "Submitted" after a submission, "success" after the
    // Sui check and "base64+zstd" after the read.
    const bool answered = t.response.find(r->stage == Stage::Submit     ? "\"Submitted\""
                                          : r->stage == Stage::CheckSui ? "\"success\""
                                                                        : "\"base64+zstd\"") != std::string::npos;
    if (!answered) r->failed = true;
    // The transfer can be reused as soon as it ends, whether or not its request goes on.
    idle_.push_back(&t);
    if (--r->pending > 0) return false;
    // Any failed answer in the stage ends the process once the stage's last transfer has ended,
    // printing that transfer's response.
    if (r->failed) fail("a node did not answer as expected: " + t.response);

    switch (r->stage) {
      case Stage::ReadAccount: {
        // Read done: the read span is published, and the Sui check goes to the single Sui node.
        publish_span(r->get_request, false);
        r->check_status = child_of(r->check_and_complete, ces::EventName::CheckTransactionStatus);
        r->getting_tx = child_of(r->check_status, ces::EventName::GettingTransactionFromExternalChain);
        r->stage = Stage::CheckSui;
        const std::string params = "[\"" + r->message.transaction_hash +
                                   R"(",{"showInput":true,"showRawInput":true,"showEffects":true,"showEvents":true,)"
                                   R"("showObjectChanges":true,"showBalanceChanges":true,"showRawEffects":true}])";
        send(r, s_.sui_url, sui_headers_, rpc_body(kSuiNode, "sui_getTransactionBlock", params));
        return true;
      }
      case Stage::CheckSui: {
        // Sui check done: four spans are published, then the submission goes to every Orvane node.
        publish_span(r->getting_tx, false);
        publish_span(child_of(r->check_status, ces::EventName::CheckingTransactionStatusOnExternalChain), false);
        publish_span(r->check_status, false);
        publish_span(child_of(r->check_and_complete, ces::EventName::FillCompleteData), false);
        r->stage = Stage::Submit;
        std::string method, params;
        if (r->message.type == ss::TransactionExecutionRequestType::Claim) {
          method = "submitCrossChainClaim";
          // A claim submission carries the transaction hash and the request account address.
          params = "[\"101\",\"" + r->message.transaction_hash + "\",\"" + r->message.request_account_address + "\"]";
        } else {
          method = "submitCrossChainCompleteSwap";
          params = swap_params(*r);
        }
        for (std::size_t i = 0; i < s_.orvane_urls.size(); ++i) {
          send(r, s_.orvane_urls[i], orvane_headers_, rpc_body(i, method, params));
        }
        return true;
      }
      case Stage::Submit: {
        // Submission done: the remaining spans close the trace, with the root marked as
        // terminating. The delivery is then acknowledged on channel 1 by its own tag alone, not
        // together with earlier tags.
        publish_span(child_of(r->check_and_complete, ces::EventName::SendCompleteDataToOrvane), false);
        publish_span(r->check_and_complete, false);
        publish_span(r->root, true);
        if (amqp_basic_ack(requests_conn_.state(), 1, r->delivery_tag, 0) != AMQP_STATUS_OK) fail("ack failed");
        ++acked_;
        last_ack_ns_ = mono_ns();
        delete r;
        // Returns false because no new transfer started.
        return false;
      }
    }
    return false;
  }

  // The swap completion as the service fills it from the request account.
  static std::string swap_params(const Request& r) {
    // Decodes the request account's data as a swap; a failed decode ends the process.
    const auto data = ss::decode_request_data(r.message.request_account_data);
    if (!data) fail("the swap account does not decode");
    const auto& swap = std::get<ss::SwapRequest>(*data);
    const std::string usdc = "0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC";
    std::string mint;
    // The mint is the token mint's bytes taken as characters, with zero bytes dropped.
    for (std::uint8_t b : swap.token_mint()) {
      if (b != 0) mint += static_cast<char>(b);
    }
    const auto id = swap.swap_request_id();
    // The input token comes before the output token, and usdc_is_input decides which of the two is
    // USDC.
    return "[\"101\",\"" + r.message.transaction_hash + "\",\"" + std::string(id.begin(), id.end()) + "\",\"" +
           swap.user().to_string() + "\",\"" + (swap.usdc_is_input() ? usdc : mint) + "\",\"" +
           (swap.usdc_is_input() ? mint : usdc) + "\",\"1234567\"]";
  }

  BareSettings s_;
  BrokerAddress address_;
  BareConnection requests_conn_;
  BareConnection events_conn_;
  CURLM* multi_;
  int epoll_fd_;
  long curl_timeout_ms_ = -1;  // from curl's timer callback: -1 none, 0 now
  int running_ = 0;
  curl_slist* orvane_headers_ = nullptr;
  curl_slist* sui_headers_ = nullptr;
  // Transfers not in use; send takes them from the back.
  std::vector<Transfer*> idle_;
  std::string json_;
  // Index of the Sui node in next_id_, one past the largest Orvane index.
  static constexpr std::size_t kSuiNode = 15;
  // Per-node JSON-RPC ids, indexed by Orvane node position or by kSuiNode.
  std::uint64_t next_id_[16] = {};
  std::uint64_t acked_ = 0;
  std::int64_t last_ack_ns_ = 0;
};

}  // namespace

int run_bare(const BareSettings& settings) {
  // curl's global setup comes first. Any exception from the harness, such as a broker that cannot
  // be reached, goes to fail.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    Harness harness(settings);
    return harness.run();
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

// Builds the command line that read_bare_arguments takes, with "bare" first and the Orvane URLs
// joined by commas.
std::vector<std::string> bare_arguments(const BareSettings& s) {
  std::string orvane;
  for (const auto& u : s.orvane_urls) orvane += (orvane.empty() ? "" : ",") + u;
  return {"bare",
          s.amqp_url,
          s.request_queue,
          s.event_exchange,
          orvane,
          s.sui_url,
          std::to_string(s.prefetch),
          std::to_string(s.requests)};
}

BareSettings read_bare_arguments(int argc, char** argv) {
  // Expects exactly that command line, argv[0] included; the URL list is split back on commas, and
  // prefetch is cut to 16 bits.
  if (argc != 8) fail("usage: road_bench bare URL QUEUE EVENT_EXCHANGE ORVANE_URLS SUI_URL PREFETCH REQUESTS");
  BareSettings s;
  s.amqp_url = argv[1];
  s.request_queue = argv[2];
  s.event_exchange = argv[3];
  std::stringstream in(argv[4]);
  for (std::string u; std::getline(in, u, ',');) s.orvane_urls.push_back(u);
  s.sui_url = argv[5];
  s.prefetch = static_cast<std::uint16_t>(std::strtoul(argv[6], nullptr, 10));
  s.requests = std::strtoull(argv[7], nullptr, 10);
  return s;
}

}  // namespace road_bench
