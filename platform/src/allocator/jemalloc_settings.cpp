// Linked into each program that links jemalloc, which reads it before the first allocation
// (MALLOC_CONF in the environment still overrides it).
//
// One arena: every arena keeps freed pages of its own for the decay time, so with an arena per
// thread the road held ~60 MiB resident for ~13 MiB allocated; the per-thread caches already keep
// the workers off the arena's locks.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:1";
}
