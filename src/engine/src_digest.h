// The source-digest stage between the reader and the writer: each request
// of a file's data is hashed in order as it passes (the ring's digest-in
// queue, ReqQueueConfig::digestFirst), and the file's digest is stored in
// the record carried by its last request (the zero value for an empty
// file), where the writer picks it up for the read-back. The holes of a
// sparse source, which no request carries, are hashed as the zeros they
// read as. Requests of other kinds pass untouched, in order.
//
// Ownership and threads: one SrcDigest runs on the engine's source-digest
// thread, from Run to its return; the run context outlives it.
#pragma once

#include "engine/run_context.h"

namespace engine {

class SrcDigest {
 public:
  explicit SrcDigest(RunContext* ctx) : ctx_(ctx) {}
  SrcDigest(const SrcDigest&) = delete;
  SrcDigest& operator=(const SrcDigest&) = delete;

  // Hashes requests until ReqEnd or an abort. A chunk that does not follow
  // its file's earlier ones (an offset that goes back or past the size) is
  // an internal error, reported as fatal.
  void Run();

 private:
  RunContext* ctx_;
};

}  // namespace engine
