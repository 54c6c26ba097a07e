/*
 * Reads each RPC response record here from a JSON value and renders it as a named record for
 * diagnostics. Each reader default-builds the record and lists its keys, by their camelCase JSON
 * names, on a RecordReader as required or optional. It returns the record only when finish()
 * succeeds, and otherwise passes on the reader's error. The version reader takes a JSON string and
 * leaves every semver rule to RpcApiVersion::parse.
 */
#include "orvane_rpc_client_api/response.hpp"

namespace orvane_rpc_client_api::response {

using platform::json::Context;
using platform::json::RecordReader;
using platform::json::Tag;
using platform::json::Value;

std::string debug_form(const RpcApiVersion& version) {
  // Shows the version as its semver text from to_string, inside a one-element tuple named
  // RpcApiVersion.
  return platform::DebugTuple("RpcApiVersion").value(version.to_string()).finish();
}

platform::Result<RpcApiVersion> read_json(Tag<RpcApiVersion>, const Value& v, const Context& ctx) {
  auto text = platform::json::read<std::string>(v, ctx);
  // A value that is not a string fails here with the string reader's error, before any semver
  // parsing runs.
  if (!text) return platform::fail(std::move(text.error()));
  return RpcApiVersion::parse(*text);
}

std::string debug_form(const RpcResponseContext& context) {
  return platform::DebugRecord("RpcResponseContext")
      .field("slot", context.slot)
      .field("api_version", context.api_version)
      .finish();
}

platform::Result<RpcResponseContext> read_json(Tag<RpcResponseContext>, const Value& v, const Context& ctx) {
  RpcResponseContext c;
  // The second text is the expected shape quoted when the value's element count does not fit, as
  // in the array-length messages the tests check for other records.
  RecordReader r(v, ctx, "struct RpcResponseContext", "struct RpcResponseContext with 2 elements");
  // Only slot must be present; without apiVersion, api_version keeps its default.
  r.required("slot", c.slot).optional("apiVersion", c.api_version);
  // When any chained read failed, finish() carries the error and the partly filled record is
  // dropped.
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return c;
}

std::string debug_form(const RpcBlockhash& blockhash) {
  return platform::DebugRecord("RpcBlockhash")
      .field("blockhash", blockhash.blockhash)
      .field("last_valid_block_height", blockhash.last_valid_block_height)
      .finish();
}

platform::Result<RpcBlockhash> read_json(Tag<RpcBlockhash>, const Value& v, const Context& ctx) {
  RpcBlockhash b;
  RecordReader r(v, ctx, "struct RpcBlockhash", "struct RpcBlockhash with 2 elements");
  // Both keys are required, so a record without lastValidBlockHeight fails, even when it is nested
  // in a simulation result.
  r.required("blockhash", b.blockhash).required("lastValidBlockHeight", b.last_valid_block_height);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return b;
}

std::string debug_form(const RpcContactInfo& info) {
  return platform::DebugRecord("RpcContactInfo")
      .field("pubkey", info.pubkey)
      .field("gossip", info.gossip)
      .field("tvu", info.tvu)
      .field("tpu", info.tpu)
      .field("tpu_quic", info.tpu_quic)
      .field("tpu_forwards", info.tpu_forwards)
      .field("tpu_forwards_quic", info.tpu_forwards_quic)
      .field("tpu_vote", info.tpu_vote)
      .field("serve_repair", info.serve_repair)
      .field("rpc", info.rpc)
      .field("pubsub", info.pubsub)
      .field("version", info.version)
      .field("feature_set", info.feature_set)
      .field("shred_version", info.shred_version)
      .field("batched_tpu_quic", info.batched_tpu_quic)
      .finish();
}

platform::Result<RpcContactInfo> read_json(Tag<RpcContactInfo>, const Value& v, const Context& ctx) {
  RpcContactInfo n;
  RecordReader r(v, ctx, "struct RpcContactInfo", "struct RpcContactInfo with 15 elements");
  // Only pubkey is required; every address, version and feature field may be absent, so a node
  // advertising few services still reads.
  r.required("pubkey", n.pubkey)
      .optional("gossip", n.gossip)
      .optional("tvu", n.tvu)
      .optional("tpu", n.tpu)
      .optional("tpuQuic", n.tpu_quic)
      .optional("tpuForwards", n.tpu_forwards)
      .optional("tpuForwardsQuic", n.tpu_forwards_quic)
      .optional("tpuVote", n.tpu_vote)
      .optional("serveRepair", n.serve_repair)
      .optional("rpc", n.rpc)
      .optional("pubsub", n.pubsub)
      .optional("version", n.version)
      .optional("featureSet", n.feature_set)
      .optional("shredVersion", n.shred_version)
      .optional("batchedTpuQuic", n.batched_tpu_quic);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return n;
}

}  // namespace orvane_rpc_client_api::response
