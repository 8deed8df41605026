// jemalloc reads its settings from this symbol before the first allocation; MALLOC_CONF in the
// environment still overrides them.
//
// Huge pages are asked for with madvise, so a kernel whose transparent huge pages are off
// simply gives ordinary pages. Two arenas: every arena holds huge pages of its own, and with
// one per core a server whose many connection threads each touched an arena grew by about
// 2 MiB per arena (120 MiB under a flood of connections); the per-thread caches keep the
// decoding threads off the arenas' locks.
extern "C" {
// The name and type are jemalloc's: a global pointer it finds by its weak reference.
const char* malloc_conf = "thp:always,metadata_thp:always,narenas:2";
}
