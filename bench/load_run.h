// The load run of front_driver: the HTTP API in a child process on an ephemeral 127.0.0.1
// port (testkit/server_child.h, default settings), four client threads with keep-alive
// connections (TCP_NODELAY, as editor clients) sending a mix of POST /analyze, /highlight,
// /codelens and /dead-code for a bounded time, then a report: requests/s, latency percentiles
// overall and per route, errors, the server's peak resident memory and CPU time.
//
// Inputs are texts of 10-100 KB cut from the Python standard library (request_texts.h) at
// top-level `def`/`class` lines, read at run time. Most requests repeat one of those texts, so
// the result cache answers while a record is fresh and analyses again once it has expired; one
// in five sends a fresh text (the text plus a comment line "# <n>": an edit, a new digest). Half
// of the analyze, codelens and dead-code requests name a file_id per text, so that edits reach the
// incremental reparse. Every answer must be 200 with the route's JSON; anything else, a
// transport failure included, is an error.
//
// The server child is forked before the run's threads exist, so that its peak resident size
// (VmHWM of /proc/<pid>/status, read when the load ends) holds the server alone, not the
// clients' texts.
//
// Not thread-safe: run_load starts and joins its own threads; call it from one thread while this
// process runs no other.
#pragma once

namespace zorbel::bench {

// Runs the load for `seconds` and prints its figures. True when every answer was right, some
// request was made and the server exited with status 0.
bool run_load(double seconds);

}  // namespace zorbel::bench
